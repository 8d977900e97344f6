// Loading and validating the configuration for a command, and reloading the running agent when
// a watched configuration file is written.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/program/reloadable.h"
#include "configurator/configurator.h"
#include "configurator/load.h"
#include "platform/error.h"

namespace ostrel::cmd {

// Loads file and directories through `loader` and validates the result. `program` is what a
// later automatic reload updates; without one (ping, sample, self-update) changes are ignored.
Result<configurator::Configurator> loadConfiguration(const std::string& file,
                                                     const std::vector<std::string>& directories,
                                                     program::Reloadable* program,
                                                     configurator::Loader& loader,
                                                     std::FILE* out = stdout);

inline Result<configurator::Configurator> loadConfiguration(
    const std::string& file, const std::vector<std::string>& directories,
    program::Reloadable* program) {
  return loadConfiguration(file, directories, program, configurator::SharedLoader());
}

}  // namespace ostrel::cmd
