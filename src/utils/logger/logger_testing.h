// Fakes and capture helpers shared by the logger's tests.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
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

}  // namespace ostrel::logger::testing
