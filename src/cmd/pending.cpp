// Commands whose work is not part of this build yet. They fail with a clear message instead of
// pretending to work, so an operator never mistakes them for a running agent.
#include "cmd/commands.h"

namespace ostrel::cmd {

namespace {
Result<> NotAvailable(const platform::cli::Command& c) {
  return Failf("The {} command is not available in this version of the agent", c.Name());
}
}  // namespace

Result<> SelfUpdateAction(platform::cli::Command& c) {
  return NotAvailable(c);
}

}  // namespace ostrel::cmd
