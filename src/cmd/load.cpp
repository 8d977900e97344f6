#include "cmd/load.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/tracer.h"
#include "configurator/validate.h"
#include "platform/quote.h"
#include "utils/helpers.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd {

namespace {

// Reads everything again from scratch and, only when the result is valid, makes it the running
// configuration; otherwise the agent goes on with the old one, untouched.
void Reload(const std::string& file, const std::vector<std::string>& directories,
            program::Reloadable& program, configurator::Loader& loader, std::FILE* out) {
  auto config = loader.Load(file, directories, true, [](const platform::FileEvent&) {});
  if (!config) {
    fmt::print(out, "Error reading the new configuration\nThe agent is not reloaded\n");
    // Said now, not when the buffer fills: under a service manager the output is no terminal.
    std::fflush(out);
    return;
  }
  const auto valid = configurator::Validate(*config, out);
  if (!valid) fmt::print(out, "The agent is not reloaded\n");
  std::fflush(out);
  if (!valid) return;
  program.SetConfiguration(*config);
  auto logging = logger::initLogger(config->Logger);
  program.SetLogging(logging.logger, logging.backend);
  initTracer(config->Tracer, *logging.logger);
  program.Autoreload(*config);
}

}  // namespace

Result<configurator::Configurator> loadConfiguration(const std::string& file,
                                                     const std::vector<std::string>& directories,
                                                     program::Reloadable* program,
                                                     configurator::Loader& loader, std::FILE* out) {
  if (!utils::FileExists(file)) {
    return Failf("The configuration file {} doesn't exists", platform::Quote(file));
  }
  auto callback = [file, directories, program, &loader, out](const platform::FileEvent& event) {
    // Only a write in place reloads: a file replaced by renaming shows as a create.
    if (event.op != platform::FileOp::Write || program == nullptr) return;
    Reload(file, directories, *program, loader, out);
  };
  auto config = loader.Load(file, directories, false, callback);
  if (!config) return config;
  if (auto r = configurator::Validate(*config, out); !r) return std::unexpected(r.error());
  return config;
}

}  // namespace ostrel::cmd
