/*
 * Turns the logger configuration into a working logger: it picks the output stream, shares one
 * formatter between the local and cloud backends, gives each backend its own level filter and
 * joins them in a fan-out behind a MultiLoggerBackend. Problems met on the way are held back until
 * that backend is in place. The console logger is built the same way, with a fixed format and no
 * cloud.
 */
#include "utils/logger/setup.h"

#include <optional>
#include <string>
#include <vector>

#include "utils/logger/backends.h"
#include "utils/logger/cloud.h"
#include "utils/logger/formatter.h"

namespace ostrel::logger {

LoggerSetup initLogger(const configurator::LoggerConfig& config, std::FILE* standardOutput) {
  auto logger = std::make_shared<Logger>();

  std::shared_ptr<std::FILE> output = BorrowStream(standardOutput);
  std::optional<Error> openError;
  if (!config.Filename.empty()) {
    if (auto file = OpenLogFile(config.Filename)) {
      output = std::move(*file);
    } else {
      openError = std::move(file.error());
    }
  }

  auto formatter = std::make_shared<const Formatter>(
      config.Format.empty() ? std::string_view(configurator::kDefaultLogFormat)
                            : std::string_view(config.Format));

  const std::optional<Level> level = ParseLevel(config.Level);
  std::vector<std::shared_ptr<LeveledBackend>> backends;
  backends.push_back(std::make_shared<ModuleLeveled>(
      std::make_shared<LocalBackend>(output, formatter), level.value_or(Level::Error)));

  std::shared_ptr<EventManagerBackend> cloud;
  if (config.SendToCloud) {
    cloud = std::make_shared<EventManagerBackend>(formatter);
    // The fallback takes the text of Level, not its parsed result: with Level "verbose" and no
    // LevelCloud, the local filter ends at Error and the cloud filter at Debug.
    const std::string& cloudLevel = config.LevelCloud.empty() ? config.Level : config.LevelCloud;
    backends.push_back(
        std::make_shared<ModuleLeveled>(cloud, ParseLevel(cloudLevel).value_or(Level::Debug)));
  }

  // The cloud backend is shared by the fan-out and this object, so an event manager set here
  // reaches the records fanned out there.
  auto backend = std::make_shared<MultiLoggerBackend>(
      std::make_shared<FanOutBackend>(std::move(backends)), std::move(cloud), standardOutput);
  logger->SetBackend(backend);

  // Both are logged after SetBackend so that they reach the chosen output. The cause is a Debug
  // record: at level Error only the first line shows.
  if (openError) {
    logger->Error("Failed to open log file");
    logger->Debug(openError->message);
  }
  if (!level) logger->Errorf("Unaccepted log level code: {}", config.Level);
  return {std::move(logger), std::move(backend)};
}

std::shared_ptr<Logger> initConsoleLogger(bool verbose, std::FILE* standardOutput) {
  auto formatter = std::make_shared<const Formatter>("%{message}");
  std::vector<std::shared_ptr<LeveledBackend>> backends;
  backends.push_back(std::make_shared<ModuleLeveled>(
      std::make_shared<LocalBackend>(BorrowStream(standardOutput), formatter),
      verbose ? Level::Debug : Level::Critical));
  auto backend = std::make_shared<MultiLoggerBackend>(
      std::make_shared<FanOutBackend>(std::move(backends)), nullptr, standardOutput);
  return std::make_shared<Logger>(std::move(backend));
}

}  // namespace ostrel::logger
