/*
 * Answers process lookups from a cached list of pids. A lookup first lets loadCache renew the list
 * if it has expired, then compares a reading of command lines or owners, and copies out the
 * matching handles. Readings are matched to the list by index, so both must have the same length
 * and order, and a renewed list discards them. They are reused only while a cycle is open.
 */
#include "utils/processes.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "platform/duration.h"

namespace ostrel::utils {

namespace {

using Handles = std::vector<platform::ProcessHandle>;

// "30s" is parsed as "-30s" and gives minus 30 seconds; "-5s" becomes "--5s", is refused, and
// gives minus one minute.
std::chrono::nanoseconds NegatedLifetime(std::string_view cacheTTL) {
  // Parsing the text behind a minus sign refuses texts that carry a sign of their own, so a
  // lifetime can never come out positive (which would keep the first snapshot forever).
  auto ttl = platform::ParseDuration(fmt::format("-{}", cacheTTL));
  if (!ttl) return -std::chrono::nanoseconds(std::chrono::minutes(1));
  return *ttl;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Processes::Processes(std::string_view cacheTTL, std::shared_ptr<const platform::ProcFS> fs,
                     std::shared_ptr<platform::Clock> clock)
    : fs_(fs ? std::move(fs)
             : std::make_shared<platform::ProcFS>(platform::HostRoots::FromEnvironment())),
      clock_(clock ? std::move(clock) : platform::RealClock()),
      ttl_(NegatedLifetime(cacheTTL)) {}

std::shared_ptr<Processes> NewProcesses(std::string_view cacheTTL) {
  return std::make_shared<Processes>(cacheTTL);
}

Result<void> Processes::loadCache() {
  const auto now = clock_->Now();
  // ttl_ is zero or negative, so now + ttl_ is the oldest load time still accepted, in whole
  // seconds. With 30s and a load at 1000000, a lookup 30.9 s later compares with 1000000 and keeps
  // the list; 31 s later it compares with 1000001 and reloads.
  if (cacheTTL_ >= UnixSeconds(now + ttl_)) return {};
  auto pids = fs_->Pids();
  if (!pids) {
    // cacheTTL_ keeps its old value, so the list still counts as expired and the next lookup tries
    // again.
    cacheProcesses_.clear();
    return std::unexpected(pids.error());
  }
  Handles fresh;
  fresh.reserve(pids->size());
  for (int32_t pid : *pids) fresh.emplace_back(fs_, pid);
  cacheProcesses_ = std::move(fresh);
  cacheTTL_ = UnixSeconds(now);
  // Readings belong to the snapshot they were taken from.
  dropReadings();
  return {};
}

void Processes::dropReadings() {
  commandLines_.reset();
  owners_.reset();
}

// The returned reference is valid until the next reading or dropReadings, so callers load the
// cache before they ask for it.
const std::vector<Processes::CommandLineReading>& Processes::commandLines() {
  if (commandLines_ && cycles_ > 0) return *commandLines_;
  std::vector<CommandLineReading> readings(cacheProcesses_.size());
  for (size_t i = 0; i < cacheProcesses_.size(); ++i) {
    auto bytes = cacheProcesses_[i].CommandLineBytes();
    // The entry stays in place with read false, which keeps the indexes aligned with
    // cacheProcesses_.
    if (!bytes) continue;
    CommandLineReading& r = readings[i];
    r.read = true;
    r.line = platform::JoinArguments(*bytes);
    if (auto first = platform::FirstArgument(*bytes)) {
      r.executable = std::string(platform::BaseName(*first));
    }
  }
  commandLines_ = std::move(readings);
  return *commandLines_;
}

const std::vector<std::optional<std::string>>& Processes::owners() {
  if (owners_ && cycles_ > 0) return *owners_;
  // One reading of the user database for the whole list.
  const platform::UserTable users(fs_->roots());
  std::vector<std::optional<std::string>> names(cacheProcesses_.size());
  for (size_t i = 0; i < cacheProcesses_.size(); ++i) {
    // A process without a readable owner or known user name keeps an empty optional, which equals
    // no text, not even "".
    if (auto name = cacheProcesses_[i].Username(users)) names[i] = std::move(*name);
  }
  owners_ = std::move(names);
  return *owners_;
}

Result<Handles> Processes::FindByCommandName(std::string_view name) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  const auto& readings = commandLines();
  Handles out;
  for (size_t i = 0; i < cacheProcesses_.size(); ++i) {
    if (readings[i].executable == name) out.push_back(cacheProcesses_[i]);
  }
  return out;
}

Result<Handles> Processes::FindByCommandPattern(const std::string& pattern) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports it
  RE2 re(pattern, options);
  // The list is loaded before the pattern is compiled, so a listing error wins over a bad pattern.
  if (!re.ok()) return Failf("error parsing regexp: {}", re.error());
  const auto& readings = commandLines();
  Handles out;
  for (size_t i = 0; i < cacheProcesses_.size(); ++i) {
    // An unread entry has an empty line, which "^$" would match; the read flag keeps it out.
    if (readings[i].read && RE2::PartialMatch(readings[i].line, re)) {
      out.push_back(cacheProcesses_[i]);
    }
  }
  return out;
}

Result<Handles> Processes::FindByUser(std::string_view user) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  const auto& names = owners();
  Handles out;
  for (size_t i = 0; i < cacheProcesses_.size(); ++i) {
    if (names[i] == user) out.push_back(cacheProcesses_[i]);
  }
  return out;
}

Result<Handles> Processes::All() {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  // Returns a copy, so a later renewal does not change the caller's list.
  return cacheProcesses_;
}

}  // namespace ostrel::utils
