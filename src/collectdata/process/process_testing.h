// A logger that keeps every record, for the tests of the process counters and of the metrics
// they lead to.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "utils/logger/logger.h"

namespace ostrel::collectdata::testing {

struct LogLine {
  logger::Level level;
  std::string text;

  bool operator==(const LogLine&) const = default;
  friend void PrintTo(const LogLine& line, std::ostream* os) {
    *os << logger::LevelName(line.level) << " " << ::testing::PrintToString(line.text);
  }
};

class RecordingBackend final : public logger::LeveledBackend {
 public:
  Result<> Log(logger::Level level, int, const logger::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, record.message});
    return {};
  }
  logger::Level GetLevel(std::string_view) const override { return logger::Level::Debug; }
  void SetLevel(logger::Level, std::string_view) override {}
  bool IsEnabledFor(logger::Level, std::string_view) const override { return true; }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

// A logger at DEBUG level and the backend that keeps what it writes.
struct CapturedLog {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);

  std::vector<LogLine> Lines() const { return backend->Lines(); }
};

}  // namespace ostrel::collectdata::testing
