/*
 * Turns one configured selector into process handles and measures each of them. Collect runs
 * Select first and passes its error on; after that, a figure that cannot be read is logged and
 * stays zero while the rest of the call goes on. GetPid is the strict parser behind the pid file
 * selector. The snapshot, the proc reader and the clock come from the one shared Processes object,
 * which therefore must not be null.
 */
#include "collectdata/process/process.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace ostrel::collectdata::process {

Process::Process(std::shared_ptr<utils::Processes> processes, configurator::CollectProcess config,
                 std::shared_ptr<logger::Logger> logger)
    : processes_(std::move(processes)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()) {}

Process NewProcess(std::shared_ptr<utils::Processes> processes,
                   const configurator::CollectProcess& config,
                   std::shared_ptr<logger::Logger> logger) {
  return Process(std::move(processes), config, std::move(logger));
}

Result<int32_t> GetPid(const std::string& path) {
  std::string content;
  if (auto read = platform::ReadSmallFile(path, content, kMaxPidFileBytes); !read) {
    return std::unexpected(read.error());
  }
  std::string_view text = content;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(kBlanks)));
  // On blank input find_last_not_of gives npos and the added one wraps it to 0, so nothing is
  // left. For "42 \n" the last digit is at 1, so 2 characters stay and 2 go.
  text.remove_suffix(text.size() - std::min(text.size(), text.find_last_not_of(kBlanks) + 1));

  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Parsed as a magnitude first, so that a sign in front of a second sign ("+-5") is refused
  // and -2147483648 still fits.
  uint64_t magnitude = 0;
  // Parsing stops at the first non-digit, so "12a" succeeds with end at the 'a'; the end check
  // below is what refuses it. Overflow of 64 bits shows in ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > limit) {
    return Failf("parse pid file {}: \"{}\" is not a 32-bit number", path, text);
  }
  // Negated in 64 bits, because the magnitude 2147483648 does not fit an int32_t.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                       : static_cast<int64_t>(magnitude));
}

Result<std::vector<platform::ProcessHandle>> Process::Select() {
  if (!config_.CommandName.empty()) return processes_->FindByCommandName(config_.CommandName);
  if (!config_.CommandPattern.empty()) {
    return processes_->FindByCommandPattern(config_.CommandPattern);
  }
  if (!config_.User.empty()) return processes_->FindByUser(config_.User);
  std::vector<platform::ProcessHandle> selected;
  if (!config_.Pidfile.empty()) {
    // The pid names a process whether or not the snapshot knows it: the daemon may have been
    // restarted since the list was taken.
    auto pid = GetPid(config_.Pidfile);
    if (pid && processes_->fs()->Exists(*pid)) selected.emplace_back(processes_->fs(), *pid);
  }
  return selected;
}

Result<Metrics> Process::Collect(const Context&) {
  auto selected = Select();
  if (!selected) return std::unexpected(selected.error());

  Metrics m;
  m.Total = static_cast<int64_t>(selected->size());
  m.ProcessUsage.reserve(selected->size());
  const platform::ProcFS& fs = *processes_->fs();
  const auto now = processes_->clock()->Now();
  // Host figures, read at most once per call and only when a process needs them.
  std::optional<Result<uint64_t>> memTotal;
  // The optional holds the Result, so a failed read is remembered as well and not tried again for
  // the next process.
  auto memoryTotal = [&]() -> const Result<uint64_t>& {
    if (!memTotal) memTotal = fs.MemTotal();
    return *memTotal;
  };

  for (const auto& p : *selected) {
    ProcessUsage usage;
    // One reading of stat serves the state and the three figures below.
    auto stat = p.Stat();
    usage.Command = p.CommandLine().value_or("");
    // A process whose stat cannot be read is still in Total and gets a usage entry, so the state
    // counts may add up to less than Total.
    if (stat && !CountState(m, stat->State)) {
      logger_->Debugf("Command line: '{}' Status: {}", usage.Command, stat->State);
    }

    if (stat && memoryTotal()) {
      usage.MemoryPercent =
          platform::MemoryPercentOf(stat->RSSPages * fs.pageSize(), *memoryTotal());
    } else {
      logger_->Errorf("Error getting process's memory usage: pid={}", p.Pid());
    }

    std::optional<platform::ProcessTimes> times;
    if (stat) times = platform::TimesFromStat(*stat, fs.clockTicks());
    // The 0 is only a filler for a failed stat: times is empty then, and the test below fails
    // before boot is used.
    auto boot = stat ? fs.BootTime() : Result<int64_t>(0);
    if (times && boot) {
      usage.CPUPercent = platform::CPUPercentOf(
          *times, platform::StartTimeFromStat(*stat, *boot, fs.clockTicks()), now);
    } else {
      logger_->Errorf("Error getting process's CPU usage: pid={}", p.Pid());
    }

    if (times) {
      usage.CPUTime = *times;
    } else {
      logger_->Errorf("Error getting process's CPU time: pid={}", p.Pid());
    }
    m.ProcessUsage.push_back(std::move(usage));
  }
  return m;
}

}  // namespace ostrel::collectdata::process
