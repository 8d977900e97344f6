/*
 * Describes the agent to the service manager and installs it there. ServiceSettings gives the base
 * description, ServiceCommandSettings adds the account and the "run" argument, and serviceCmd
 * installs the result through the given environment, which lets tests use a scratch root.
 */
#include "cmd/service.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "cmd/commands.h"

namespace ostrel::cmd {

namespace {

// The absolute path of the running executable, as the service manager must start it.
std::string ExecutablePath() {
  // With an error code the call does not throw on a failed read; the path is then empty.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace

platform::ServiceConfig ServiceSettings() {
  return {.Name = "ostrel-agent",
          .DisplayName = "Ostrel Agent",
          .Description =
              "The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform",
          .Executable = ExecutablePath()};
}

platform::ServiceConfig ServiceCommandSettings(const std::string& user) {
  auto settings = ServiceSettings();
  settings.UserName = user;
  settings.Arguments = {"run"};
  return settings;
}

Result<> serviceCmd(const std::string& user, bool force, const platform::ServiceEnv& env,
                    std::FILE* out) {
  auto service = platform::NewService(ServiceCommandSettings(user), env);
  if (!service) return std::unexpected(service.error());
  // A failed uninstall ends the command before Install, so force on a systemd host where disabling
  // the unit fails installs nothing.
  if (force) {
    if (auto r = service->Uninstall(); !r) return r;
  }
  if (auto r = service->Install(); !r) return r;
  fmt::print(out, "The service is installed\n");
  return {};
}

Result<> ServiceAction(platform::cli::Command& c) {
  return serviceCmd(c.GetString("user"), c.GetBool("force"), platform::ServiceEnv{}, c.Out());
}

}  // namespace ostrel::cmd
