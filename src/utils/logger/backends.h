// The building blocks behind the shared logger: the local backend that writes lines to a file
// or to standard output, the per-module level filter, and the leveled fan-out.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "utils/logger/formatter.h"
#include "utils/logger/logger.h"

namespace ostrel::logger {

// A stream the backend does not close (standard output, a stream a test owns).
std::shared_ptr<std::FILE> BorrowStream(std::FILE* stream);

// Opens path for appending, creating it with permissions 0640 (less the umask) when missing.
// The stream is closed when the last holder lets go. The error is the system's reason, e.g.
// "open /var/log/x/agent.log: No such file or directory".
Result<std::shared_ptr<std::FILE>> OpenLogFile(const std::string& path);

// Writes each record as one formatted line, with no prefix of its own; a line break is added
// when the text does not end with one. One mutex (the backend's) serialises the writes, and
// every line is flushed at once, so concurrent records never interleave inside a line and a
// crash loses at most the record being written.
class LocalBackend final : public Backend {
 public:
  LocalBackend(std::shared_ptr<std::FILE> out, std::shared_ptr<const Formatter> formatter);

  Result<> Log(Level level, int depth, const Record& record) override;

 private:
  const std::shared_ptr<const Formatter> formatter_;
  std::mutex mu_;  // guards writes to out_
  const std::shared_ptr<std::FILE> out_;
};

// Gives a backend a level per module, with a default for modules without one (set with an
// empty module name). Log forwards every record: the caller asks IsEnabledFor first.
class ModuleLeveled final : public LeveledBackend {
 public:
  ModuleLeveled(std::shared_ptr<Backend> backend, Level defaultLevel);

  Result<> Log(Level level, int depth, const Record& record) override;
  Level GetLevel(std::string_view module) const override;
  void SetLevel(Level level, std::string_view module) override;
  bool IsEnabledFor(Level level, std::string_view module) const override;

 private:
  const std::shared_ptr<Backend> backend_;
  std::atomic<Level> default_;
  // Most loggers never set a module's own level; the flag spares them the lock on every record.
  std::atomic<bool> hasModuleLevels_{false};
  mutable std::mutex mu_;  // guards modules_
  std::unordered_map<std::string, Level> modules_;
};

// Hands each record to every backend whose level passes it, in order, each with its own copy.
// Its level is the least severe of its backends' (a record goes through when any of them takes
// it); SetLevel sets every backend's.
class FanOutBackend final : public LeveledBackend {
 public:
  explicit FanOutBackend(std::vector<std::shared_ptr<LeveledBackend>> backends);

  // The last failure of the backends, if any: one failing backend does not hide the record
  // from the others.
  Result<> Log(Level level, int depth, const Record& record) override;
  Level GetLevel(std::string_view module) const override;
  void SetLevel(Level level, std::string_view module) override;
  bool IsEnabledFor(Level level, std::string_view module) const override;

  const std::vector<std::shared_ptr<LeveledBackend>>& backends() const { return backends_; }

 private:
  const std::vector<std::shared_ptr<LeveledBackend>> backends_;
};

}  // namespace ostrel::logger
