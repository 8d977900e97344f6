/*
 * Filters log records by level and writes the ones that pass to a stdio stream. FanOutBackend asks
 * each of its backends whether the level passes before calling Log; ModuleLeveled answers from its
 * module table or its default and forwards what it is given; LocalBackend formats and writes.
 * Levels are compared as integers, and a smaller number is more severe.
 */
#include "utils/logger/backends.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::logger {

std::shared_ptr<std::FILE> BorrowStream(std::FILE* stream) {
  // The deleter does nothing, so the caller must keep the stream open while any holder may still
  // write.
  return std::shared_ptr<std::FILE>(stream, [](std::FILE*) {});
}

Result<std::shared_ptr<std::FILE>> OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    // The descriptor has no stream to own it yet, so it is closed here, and errno is saved first
    // because close may change it.
    const int error = errno;
    ::close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  return std::shared_ptr<std::FILE>(stream, [](std::FILE* f) { std::fclose(f); });
}

LocalBackend::LocalBackend(std::shared_ptr<std::FILE> out,
                           std::shared_ptr<const Formatter> formatter)
    : formatter_(std::move(formatter)), out_(std::move(out)) {}

Result<> LocalBackend::Log(Level, int, const Record& record) {
  // Format outside the lock: only the write itself needs to be one at a time.
  std::string line = formatter_->Format(record);
  // The empty test must come first, since back() on an empty string is undefined.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  const bool written = std::fwrite(line.data(), 1, line.size(), out_.get()) == line.size();
  // A full fwrite may only have reached the buffer, so the flush decides whether the line got out.
  if (std::fflush(out_.get()) != 0 || !written) {
    const int error = errno;
    // The stream's error flag stays set until cleared, and would otherwise outlast this record.
    std::clearerr(out_.get());
    return Failf("write log line: {}", std::strerror(error));
  }
  return {};
}

ModuleLeveled::ModuleLeveled(std::shared_ptr<Backend> backend, Level defaultLevel)
    : backend_(std::move(backend)), default_(defaultLevel) {}

Result<> ModuleLeveled::Log(Level level, int depth, const Record& record) {
  return backend_->Log(level, depth, record);
}

Level ModuleLeveled::GetLevel(std::string_view module) const {
  if (hasModuleLevels_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (auto it = modules_.find(std::string(module)); it != modules_.end()) return it->second;
  }
  return default_.load(std::memory_order_relaxed);
}

void ModuleLeveled::SetLevel(Level level, std::string_view module) {
  if (module.empty()) {
    default_.store(level, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mu_);
  modules_[std::string(module)] = level;
  // Set after the entry is stored and never reset, so a reader that sees the flag also finds the
  // entry under the lock.
  hasModuleLevels_.store(true, std::memory_order_release);
}

bool ModuleLeveled::IsEnabledFor(Level level, std::string_view module) const {
  return static_cast<int>(level) <= static_cast<int>(GetLevel(module));
}

FanOutBackend::FanOutBackend(std::vector<std::shared_ptr<LeveledBackend>> backends)
    : backends_(std::move(backends)) {}

Result<> FanOutBackend::Log(Level level, int depth, const Record& record) {
  Result<> last;
  for (const auto& backend : backends_) {
    if (!backend->IsEnabledFor(level, record.module)) continue;
    // Each backend gets a record of its own, so none can see what another made of it.
    const Record copy = record;
    if (auto result = backend->Log(level, depth + 1, copy); !result) last = std::move(result);
  }
  return last;
}

Level FanOutBackend::GetLevel(std::string_view module) const {
  // The larger number is the less severe, hence max: Info and Warning give Info. Without backends
  // this stays Critical, although IsEnabledFor then passes nothing.
  int least = static_cast<int>(Level::Critical);
  for (const auto& backend : backends_) {
    least = std::max(least, static_cast<int>(backend->GetLevel(module)));
  }
  return static_cast<Level>(least);
}

void FanOutBackend::SetLevel(Level level, std::string_view module) {
  for (const auto& backend : backends_) backend->SetLevel(level, module);
}

bool FanOutBackend::IsEnabledFor(Level level, std::string_view module) const {
  for (const auto& backend : backends_) {
    if (backend->IsEnabledFor(level, module)) return true;
  }
  return false;
}

}  // namespace ostrel::logger
