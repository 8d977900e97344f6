// Building the shared logger from the `logger` block of the configuration, and the bare console
// logger of the short-lived commands.
#pragma once

#include <cstdio>
#include <memory>

#include "configurator/configurator.h"
#include "utils/logger/logger.h"
#include "utils/logger/multi.h"

namespace ostrel::logger {

struct LoggerSetup {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<MultiLoggerBackend> backend;  // the logger's backend
};

// Builds the logger and its backend. Never fails: a log file that cannot be opened gives
// standard output, an unknown level gives ERROR (DEBUG for the cloud backend), and the first
// records say so. standardOutput stands for standard output (lines and registration notices);
// it must outlive the returned objects.
LoggerSetup initLogger(const configurator::LoggerConfig& config,
                       std::FILE* standardOutput = stdout);

// Bare messages ("%{message}") on standardOutput, at DEBUG when verbose and CRITICAL otherwise.
std::shared_ptr<Logger> initConsoleLogger(bool verbose, std::FILE* standardOutput = stdout);

}  // namespace ostrel::logger
