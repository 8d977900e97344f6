// The `self-update` command: replaces the executable with the newest build in the signed update
// repository, or with --test only says which version is available.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/load.h"
#include "cmd/root.h"
#include "cmd/tracer.h"
#include "updater/updater.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd {

Result<> SelfUpdateAction(platform::cli::Command& c) {
  auto config = loadConfiguration(c.GetString("config"), c.GetStringList("config-dir"), nullptr);
  if (!config) return std::unexpected(config.error());
  auto log = logger::initConsoleLogger(c.GetBool("verbose"), c.Out());
  initTracer(config->Tracer, *log);

  updater::Updater updater(config->Output.Updater, log, Build().Version);
  if (auto init = updater.Init(); !init) {
    log->Debug(init.error().message);
    return Fail("Cannot initialize the updater");
  }
  if (c.GetBool("test")) {
    auto version = updater.HasUpdate();
    if (!version) {
      log->Debug(version.error().message);
      return Fail("Cannot get the information for last version available");
    }
    fmt::print(c.Out(), "The version {} is available\n", *version);
    std::fflush(c.Out());
    return {};
  }
  if (!updater.Update()) return Fail("Cannot update the Ostrel Agent");
  return {};
}

}  // namespace ostrel::cmd
