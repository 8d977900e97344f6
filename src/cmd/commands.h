// The actions of the commands; each reads its flags from the command it is attached to.
#pragma once

#include <memory>

#include "platform/cli.h"
#include "platform/error.h"

namespace ostrel::cmd {

// The whole command tree, ready to execute.
std::unique_ptr<platform::cli::Command> NewRootCommand();

Result<> ConfigAction(platform::cli::Command& c);
Result<> PingAction(platform::cli::Command& c);
Result<> RunAction(platform::cli::Command& c);
Result<> SampleAction(platform::cli::Command& c);
Result<> ServiceAction(platform::cli::Command& c);
Result<> SelfUpdateAction(platform::cli::Command& c);
Result<> VersionAction(platform::cli::Command& c);

}  // namespace ostrel::cmd
