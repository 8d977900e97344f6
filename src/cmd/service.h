// The agent as a system service: its settings for the service manager and the `service` command.
#pragma once

#include <cstdio>
#include <string>

#include "platform/error.h"
#include "platform/service.h"

namespace ostrel::cmd {

// Name, display name and description of the service; `run` uses them with no user and no
// arguments, `service` adds the user and the argument "run".
platform::ServiceConfig ServiceSettings();

// The account the `service` command names when `--user` is not given.
inline constexpr const char* kServiceDefaultUser = "ostrel-agent";

// What the `service` command installs: the service settings with the user and the argument "run".
// A distribution package builds its unit from the same settings, so that a packaged agent and one
// installed by the command are started alike.
platform::ServiceConfig ServiceCommandSettings(const std::string& user);

// The `service` command: installs the agent (after uninstalling it when force is set) into the
// service manager that env describes, then prints "The service is installed".
Result<> serviceCmd(const std::string& user, bool force, const platform::ServiceEnv& env,
                    std::FILE* out);

}  // namespace ostrel::cmd
