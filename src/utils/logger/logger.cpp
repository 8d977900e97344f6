#include "utils/logger/logger.h"

#include <array>
#include <cstddef>

namespace ostrel::logger {

namespace {

struct LevelNames {
  std::string_view name;
  std::string_view tag;
};

// Indexed by the level's number.
constexpr std::array<LevelNames, 6> kLevels = {{
    {"CRITICAL", "critical"},
    {"ERROR", "error"},
    {"WARNING", "warning"},
    {"NOTICE", "notice"},
    {"INFO", "info"},
    {"DEBUG", "debug"},
}};

const LevelNames* Lookup(Level level) {
  const auto index = static_cast<std::size_t>(static_cast<int>(level));
  return index < kLevels.size() ? &kLevels[index] : nullptr;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Records are numbered across every logger of the process, so lines from a reloaded logger
// still sort after the ones of the logger it replaced.
std::atomic<uint64_t> nextRecordId{1};

// The call depth handed to backends: the caller of Log, seen from the backend. Our backends
// do not report call sites; the value keeps the backend interface complete for ones that do.
constexpr int kCallDepth = 2;

}  // namespace

std::string_view LevelName(Level level) {
  const LevelNames* names = Lookup(level);
  return names ? names->name : std::string_view();
}

std::string_view LevelTag(Level level) {
  const LevelNames* names = Lookup(level);
  return names ? names->tag : std::string_view();
}

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (EqualsIgnoringCase(name, kLevels[i].name)) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Logger::Logger(std::shared_ptr<LeveledBackend> backend) : backend_(std::move(backend)) {}

void Logger::SetBackend(std::shared_ptr<LeveledBackend> backend) {
  backend_.store(std::move(backend));
}

std::shared_ptr<LeveledBackend> Logger::GetBackend() const {
  return backend_.load();
}

bool Logger::IsEnabledFor(Level level) const {
  const auto backend = backend_.load();
  return backend && backend->IsEnabledFor(level, kModule);
}

void Logger::Log(Level level, std::string message) {
  // One load, so the level check and the write see the same backend across a SetBackend.
  const auto backend = backend_.load();
  if (!backend || !backend->IsEnabledFor(level, kModule)) return;
  Record record;
  record.id = nextRecordId.fetch_add(1, std::memory_order_relaxed);
  record.time = std::chrono::system_clock::now();
  record.module = kModule;
  record.level = level;
  record.message = std::move(message);
  // A backend's failure goes no further: logging never stops the component that logs.
  (void)backend->Log(level, kCallDepth, record);
}

std::shared_ptr<Logger> Discard() {
  // A fresh logger each time: a caller that sets a backend on it must not affect other holders.
  return std::make_shared<Logger>();
}

}  // namespace ostrel::logger
