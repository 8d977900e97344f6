/*
 * Prints the version, commit and date held by Build() to the command's output and reports success.
 */
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/root.h"

namespace ostrel::cmd {

Result<> VersionAction(platform::cli::Command& c) {
  const auto& b = Build();
  fmt::print(c.Out(), "Ostrel Agent\n\nVersion: {}\nBuild: {}\nBuild date: {}\n", b.Version,
             b.BuildCommit, b.BuildDate);
  return {};
}

}  // namespace ostrel::cmd
