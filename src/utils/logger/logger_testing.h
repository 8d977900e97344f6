// Fakes and capture helpers shared by the tests that check what is logged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "utils/logger/cloud.h"
#include "utils/logger/logger.h"

namespace ostrel::logger::testing {

// A stream backed by a temporary file, standing in for standard output or a log file.
class CapturedStream {
 public:
  CapturedStream() : path_(dir_ / "out"), stream_(std::fopen(path_.c_str(), "w")) {
    if (stream_ == nullptr) throw std::runtime_error("cannot open " + path_);
  }
  ~CapturedStream() { std::fclose(stream_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return stream_; }
  std::string Text() const {
    std::fflush(stream_);
    return ostrel::testing::ReadFile(path_);
  }

 private:
  ostrel::testing::TempDir dir_;
  std::string path_;
  std::FILE* stream_;
};

// An event manager that remembers every log event; onAddLog runs inside AddLog.
class RecordingSink final : public LogEventSink {
 public:
  struct Event {
    std::string name;
    std::string message;
    utils::Tags tags;
  };

  Result<> AddLog(std::string_view name, std::string message, utils::Tags tags) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), std::move(message), std::move(tags)});
    }
    if (onAddLog) onAddLog();
    return result;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::function<void()> onAddLog;
  Result<> result;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// One record as a test sees it. Two lines are equal when their level and message are.
struct LogLine {
  Level level = Level::Debug;
  std::string message;
  std::chrono::steady_clock::time_point at{};  // when it was logged

  bool operator==(const LogLine& other) const {
    return level == other.level && message == other.message;
  }
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << LevelName(line.level) << " \"" << line.message << "\"";
}

// Keeps every record, at every level, from any thread, in order.
class RecordingBackend final : public LeveledBackend {
 public:
  Result<> Log(Level level, int, const Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, record.message, std::chrono::steady_clock::now()});
    return {};
  }
  Level GetLevel(std::string_view) const override { return Level::Debug; }
  void SetLevel(Level, std::string_view) override {}
  bool IsEnabledFor(Level, std::string_view) const override { return true; }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) out.push_back(l.message);
    return out;
  }
  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const LogLine& l : Lines()) n += l.message == message;
    return n;
  }
  size_t Count(const LogLine& line) const {
    const std::vector<LogLine> lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  bool Has(Level level, std::string_view message) const {
    return Count({level, std::string(message)}) > 0;
  }
  // Whether `want` appears in the log in this order, each line right after the previous one.
  bool HasRun(const std::vector<LogLine>& want) const {
    const std::vector<LogLine> lines = Lines();
    return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace ostrel::logger::testing
