// The host's service manager: which one runs the machine (systemd, upstart or System V), how to
// install and uninstall the agent as a service of it, and the run loop that starts the agent,
// waits for SIGTERM or SIGINT and stops it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

// What the service definition says about the program it runs.
struct ServiceConfig {
  std::string Name;         // file name of the unit, job or init script; required
  std::string DisplayName;  // short human name (upstart description, LSB Short-Description)
  std::string Description;  // one sentence about the service
  std::string UserName;     // account the service runs as; empty means the manager's default
  std::string Executable;   // absolute path of the program
  std::vector<std::string> Arguments;
};

// How one run of an external program ended.
struct CommandResult {
  // Set when the program could not be started at all; holds the reason.
  std::optional<std::string> StartError;
  int ExitCode = 0;    // meaningful when Signal is 0
  int Signal = 0;      // the signal that ended the program, 0 when it exited
  std::string Output;  // standard output and standard error, as they came

  bool Succeeded() const { return !StartError && Signal == 0 && ExitCode == 0; }
};

// "exit status 3" or "signal: killed": how a finished program ended, worded the way users of
// the command line are used to. Empty for a success or a program that never started.
std::string ExitText(const CommandResult& result);

// Runs a program (searched in PATH when the name has no slash) with the arguments, standard input
// from /dev/null, and waits for it, collecting what it prints.
CommandResult RunProgram(const std::string& name, const std::vector<std::string>& args);

// Everything the installer touches on the host, replaceable so that an installation can be
// rehearsed in a scratch directory without running any manager command.
struct ServiceEnv {
  // Prefix of every path read or written: /run/systemd/system, /proc/1/comm, /sbin/..., /etc/...
  // The files written still name host paths inside (links, the script's own paths).
  std::string Root = "/";
  // Runs a manager command; when empty, RunProgram is used.
  std::function<CommandResult(const std::string& name, const std::vector<std::string>& args)>
      RunCommand;
};

enum class InitSystem { kSystemd, kUpstart, kSystemV };

// The text of the systemd unit that Install writes for the configuration.
std::string SystemdUnit(const ServiceConfig& config);

// The first manager that matches, in the order systemd, upstart, System V. System V is the
// fallback, so on Linux there is always an answer.
std::optional<InitSystem> DetectInitSystem(const ServiceEnv& env);

class Service {
 public:
  InitSystem System() const { return system_; }
  const ServiceConfig& Config() const { return config_; }

  // Writes the service definition and registers it with the manager. Refuses with
  // "Init already exists: <path>" when the definition is already there.
  Result<void> Install();

  // Unregisters the service and deletes its definition.
  Result<void> Uninstall();

  // Calls start(); when it fails, returns its error at once. Otherwise waits until the process
  // receives SIGTERM or SIGINT, calls stop() and returns what stop() returns. The two signals are
  // blocked for the calling thread from before start() until the loop returns, so that threads
  // which start() creates inherit the block and the signal always reaches this wait instead of
  // killing the process. A repeated signal that arrives while stop() runs is swallowed: the stop
  // in progress is already the orderly end. The previous signal mask is restored on return.
  // Threads that exist before Run and leave the signals unblocked could take a signal sent to
  // the process instead of this wait; start the workers from start() or block the signals
  // before creating them.
  Result<void> Run(const std::function<Result<void>()>& start,
                   const std::function<Result<void>()>& stop);

 private:
  friend Result<Service> NewService(ServiceConfig config, ServiceEnv env);
  Service(ServiceConfig config, ServiceEnv env, InitSystem system)
      : config_(std::move(config)), env_(std::move(env)), system_(system) {}

  std::string OnDisk(const std::string& host_path) const;
  Result<void> RunManagerCommand(const std::string& name, const std::vector<std::string>& args);
  bool UpstartSupportsSetuid();

  Result<void> InstallSystemd();
  Result<void> InstallUpstart();
  Result<void> InstallSystemV();
  Result<void> UninstallSystemd();
  Result<void> UninstallSystemV();

  ServiceConfig config_;
  ServiceEnv env_;
  InitSystem system_;
};

// Detects the service manager and binds the configuration to it. Fails with
// "Config.Name field is required." when the name is empty.
Result<Service> NewService(ServiceConfig config, ServiceEnv env = {});

}  // namespace ostrel::platform
