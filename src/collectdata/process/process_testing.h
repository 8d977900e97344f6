// A logger at DEBUG level that keeps every record, for the tests of the process counters and of
// the metrics they lead to.
#pragma once

#include <memory>
#include <vector>

#include "utils/logger/logger.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::testing {

using LogLine = logger::testing::LogLine;

struct CapturedLog {
  std::shared_ptr<logger::testing::RecordingBackend> backend =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);

  std::vector<LogLine> Lines() const { return backend->Lines(); }
};

}  // namespace ostrel::collectdata::testing
