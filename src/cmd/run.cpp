#include "cmd/commands.h"
#include "cmd/load.h"
#include "cmd/tracer.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd {

Result<> RunAction(platform::cli::Command& c) {
  auto config = loadConfiguration(c.GetString("config"), c.GetStringList("config-dir"), nullptr);
  if (!config) return std::unexpected(config.error());
  auto logging = logger::initLogger(config->Logger);
  initTracer(config->Tracer, *logging.logger);
  // The long-running program (collector, event manager, sender, retention) is not part of this
  // version yet: say so rather than pretend to run.
  return Fail("The agent program is not available in this version of the agent");
}

}  // namespace ostrel::cmd
