// The shared leveled logger of the module "agent". Components log through one operation per
// level; every record goes to the logger's backend, which decides by level what to write.
//
// Messages use {fmt} formatting: log.Errorf("Failed to get disk usage for {}", Quote(path)).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.h"

namespace ostrel::logger {

// From most to least severe; a backend set to a level passes that level and every lower number.
enum class Level : int { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// "CRITICAL", "ERROR", ... as written in log lines.
std::string_view LevelName(Level level);
// "critical", "error", ... as put in the `level` tag of cloud log events.
std::string_view LevelTag(Level level);
// Accepts the six names in any case; anything else gives nothing.
std::optional<Level> ParseLevel(std::string_view name);

inline constexpr std::string_view kModule = "agent";

struct Record {
  uint64_t id = 0;  // sequence number, process-wide
  std::chrono::system_clock::time_point time;
  std::string_view module = kModule;
  Level level = Level::Debug;
  std::string message;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<> Log(Level level, int depth, const Record& record) = 0;
};

// A backend that also has a level per module.
class LeveledBackend : public Backend {
 public:
  virtual Level GetLevel(std::string_view module) const = 0;
  virtual void SetLevel(Level level, std::string_view module) = 0;
  virtual bool IsEnabledFor(Level level, std::string_view module) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<LeveledBackend> backend = nullptr);

  // Replaces the backend; records in flight see either the old or the new one.
  void SetBackend(std::shared_ptr<LeveledBackend> backend);
  std::shared_ptr<LeveledBackend> GetBackend() const;

  bool IsEnabledFor(Level level) const;
  void Log(Level level, std::string message);

  void Critical(std::string message) { Log(Level::Critical, std::move(message)); }
  void Error(std::string message) { Log(Level::Error, std::move(message)); }
  void Warning(std::string message) { Log(Level::Warning, std::move(message)); }
  void Notice(std::string message) { Log(Level::Notice, std::move(message)); }
  void Info(std::string message) { Log(Level::Info, std::move(message)); }
  void Debug(std::string message) { Log(Level::Debug, std::move(message)); }

  // A failed step as two records: the fixed message for the operator at `level`, then the
  // underlying error's text at DEBUG for whoever turns the level up.
  void Failure(std::string message, const ostrel::Error& error, Level level = Level::Error) {
    Log(level, std::move(message));
    Debug(error.message);
  }

  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (IsEnabledFor(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Criticalf(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Critical, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Error, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Warning, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Noticef(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Notice, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Info, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) {
    Logf(Level::Debug, f, std::forward<Args>(a)...);
  }

 private:
  std::atomic<std::shared_ptr<LeveledBackend>> backend_;
};

// A logger that drops everything: for components built without one, and for tests.
std::shared_ptr<Logger> Discard();

}  // namespace ostrel::logger
