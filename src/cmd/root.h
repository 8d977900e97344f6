// The command tree of the executable and its entry.
#pragma once

#include <string>

namespace ostrel::cmd {

// The build's identity, injected by the build system and copied here before any command runs.
struct BuildInfo {
  std::string Version;
  std::string BuildCommit;
  std::string BuildDate;
};

// The build information stored by Run, for the commands that report or compare it.
const BuildInfo& Build();

// Parses the arguments, runs the chosen command and returns the process's exit status: 0 on
// success, 1 after printing the command's error on standard error.
int Run(const BuildInfo& build, int argc, char** argv);

}  // namespace ostrel::cmd
