// What a configuration reload needs from the running agent: it takes the new configuration and
// logging, then hands the configuration to every worker.
#pragma once

#include <memory>

#include "configurator/configurator.h"
#include "utils/logger/logger.h"
#include "utils/logger/multi.h"

namespace ostrel::cmd::program {

class Reloadable {
 public:
  virtual ~Reloadable() = default;

  virtual void SetConfiguration(const configurator::Configurator& config) = 0;
  virtual void SetLogging(std::shared_ptr<logger::Logger> logger,
                          std::shared_ptr<logger::MultiLoggerBackend> backend) = 0;
  // Hands a copy of the configuration to each worker's reload queue in turn; returns when every
  // running worker has taken it.
  virtual void Autoreload(const configurator::Configurator& config) = 0;
};

}  // namespace ostrel::cmd::program
