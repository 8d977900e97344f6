/*
 * Builds the tree of subcommands and runs the one that the process's arguments name. Run stores
 * the build information, builds the tree, then executes it with the arguments that follow the
 * program's name. Each subcommand pairs its flags with an action function, which reads the values
 * back by flag name from the Command it receives. The build information lives in one static object
 * that Run writes and Build exposes read-only, so it has to be stored before an action runs.
 */
#include "cmd/root.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/service.h"
#include "deployment.h"
#include "platform/cli.h"

namespace ostrel::cmd {

namespace {

using platform::cli::Command;

// A function-local static is constructed on first use, so it depends on no initialization order
// between source files. Its strings are empty until Run assigns them.
BuildInfo& StoredBuild() {
  static BuildInfo build;
  return build;
}

constexpr const char* kDefaultConfigFile = "/etc/ostrel-agent/ostrel-agent.yml";
constexpr const char* kDefaultConfigDir = "/etc/ostrel-agent/conf.d";
constexpr const char* kConfigHelp = "The configuration file";
constexpr const char* kConfigDirHelp = "The additionnal configuration directory files";

// Shared by ping, run, sample and self-update, so that they agree on names and defaults. The
// actions look the values up as "config" and "config-dir", so a flag renamed here must be renamed
// in those calls too.
void AddConfigFlags(Command& c) {
  c.StringFlag("config", 'c', kDefaultConfigFile, kConfigHelp);
  c.StringListFlag("config-dir", 0, {kDefaultConfigDir}, kConfigDirHelp);
}

}  // namespace

const BuildInfo& Build() {
  return StoredBuild();
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "ostrel-agent", "An agent to collect and send metrics to Ostrel Cloud Platform",
      fmt::format("The ostrel-agent collects and sends metrics and logs to Ostrel Cloud Platform.\n"
                  "Information collected by this agent improves the observability of your "
                  "infrastructure and you business services.\n\nSee {}",
                  deployment::kWebsite));
  // With no subcommand chosen, the usage text goes to the error stream but the action still
  // succeeds, so Run returns 0.
  root->SetAction([](Command& c) -> Result<> {
    fmt::print(c.Err(), "{}", c.UsageString());
    return {};
  });

  // The tree takes ownership through the unique_ptr, and the returned reference lets the flags and
  // the action be set on the command once it is in place.
  auto& config = root->AddCommand(std::make_unique<Command>(
      "config", "Generates an example of configuration",
      "Generates an example of configuration\n\n\tExample:\n\tostrel-agent config --token "
      "my-token --tag environment=prod --tag datacenter=dc1 --type system"));
  config.StringFlag("type", 0, "",
                    "The type of configuration template desired (system, central, remote, "
                    "poller, map)");
  config.StringFlag("token", 0, "", "The Ostrel Cloud Platform token");
  config.StringFlag("gateway", 0, "", "The gateway for access to the Ostrel Cloud Platform");
  config.StringFlag("output", 0, "", "The output path to write the configuration");
  config.StringFlag("hostname", 0, "", "The hostname to use instead of system's");
  config.StringListFlag(
      "tag", 0, {}, "Add tags on configuration, the format is key=value. Can add multiple tag.");
  config.SetAction(ConfigAction);

  auto& ping = root->AddCommand(std::make_unique<Command>(
      "ping", "Test the network and authentication access to Ostrel Cloud Platform"));
  AddConfigFlags(ping);
  ping.StringFlag("token", 0, "", "The Ostrel Cloud Platform token");
  ping.StringFlag("proxy", 0, "", "The proxy URL. example: localhost:3128");
  ping.BoolFlag("proxy-insecure", 0, false,
                "If the proxy has SSL protocol but certificate authenticity whould not be checked "
                "(useful for auto-signed certificates)");
  ping.StringFlag("gateway", 0, "", "The gateway URL server");
  ping.StringFlag("auth", 0, "", "The gateway auth token configured on server");
  ping.StringFlag("certca", 0, "", "The gateway root ca if server use https");
  ping.SetAction(PingAction);

  auto& run = root->AddCommand(std::make_unique<Command>("run", "Execute service Ostrel Agent"));
  AddConfigFlags(run);
  run.SetAction(RunAction);

  auto& sample = root->AddCommand(
      std::make_unique<Command>("sample", "Take a snapshot of all collected informations"));
  AddConfigFlags(sample);
  sample.BoolFlag("verbose", 'v', false, "Display verbose information");
  sample.BoolFlag("send", 's', false, "Send the sample to the Ostrel Cloud Platform");
  sample.SetAction(SampleAction);

  auto& service = root->AddCommand(
      std::make_unique<Command>("service", "Install the service into the service manager"));
  service.BoolFlag("force", 0, false, "Force the update of the service manager");
  // An explicitly empty user is passed on as it is, and the systemd unit then has no User line.
  service.StringFlag("user", 0, kServiceDefaultUser, "The user that will run the service");
  service.SetAction(ServiceAction);

  auto& update =
      root->AddCommand(std::make_unique<Command>("self-update", "Self update the Ostrel Agent"));
  update.BoolFlag("test", 't', false, "Test if there are an update available");
  AddConfigFlags(update);
  update.BoolFlag("verbose", 'v', false, "Display verbose information");
  update.SetAction(SelfUpdateAction);

  auto& version =
      root->AddCommand(std::make_unique<Command>("version", "Display the ostrel-agent version"));
  version.SetAction(VersionAction);

  return root;
}

int Run(const BuildInfo& build, int argc, char** argv) {
  // This must precede Execute, because run, sample and self-update read the version through
  // Build() while their actions run.
  StoredBuild() = build;
  auto root = NewRootCommand();
  // Drops the program's name: for "ostrel-agent run -c a.yml", argc is 4 and args holds "run",
  // "-c" and "a.yml". When argc is 0 both ends of the range are argv, which gives an empty list;
  // skipping one element there would put the start past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto r = root->Execute(args); !r) {
    fmt::print(stderr, "{}\n", r.error().message);
    return 1;
  }
  return 0;
}

}  // namespace ostrel::cmd
