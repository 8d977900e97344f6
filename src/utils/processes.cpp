#include "utils/processes.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "platform/duration.h"

namespace ostrel::utils {

namespace {

using Handles = std::vector<platform::ProcessHandle>;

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
  if (cacheTTL_ >= UnixSeconds(now + ttl_)) return {};
  auto pids = fs_->Pids();
  if (!pids) {
    cacheProcesses_.clear();
    return std::unexpected(pids.error());
  }
  Handles fresh;
  fresh.reserve(pids->size());
  for (int32_t pid : *pids) fresh.emplace_back(fs_, pid);
  cacheProcesses_ = std::move(fresh);
  cacheTTL_ = UnixSeconds(now);
  return {};
}

Result<Handles> Processes::FindByCommandName(std::string_view name) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  Handles out;
  for (const auto& p : cacheProcesses_) {
    auto executable = p.Executable();
    if (executable && *executable == name) out.push_back(p);
  }
  return out;
}

Result<Handles> Processes::FindByCommandPattern(const std::string& pattern) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports it
  RE2 re(pattern, options);
  if (!re.ok()) return Failf("error parsing regexp: {}", re.error());
  Handles out;
  for (const auto& p : cacheProcesses_) {
    auto cmdline = p.CommandLine();
    if (cmdline && RE2::PartialMatch(*cmdline, re)) out.push_back(p);
  }
  return out;
}

Result<Handles> Processes::FindByUser(std::string_view user) {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  // One reading of the user database for the whole list.
  const platform::UserTable users(fs_->roots());
  Handles out;
  for (const auto& p : cacheProcesses_) {
    auto name = p.Username(users);
    if (name && *name == user) out.push_back(p);
  }
  return out;
}

Result<Handles> Processes::All() {
  if (auto loaded = loadCache(); !loaded) return std::unexpected(loaded.error());
  return cacheProcesses_;
}

}  // namespace ostrel::utils
