#include "collectdata/agent/agent.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/heap.h"
#include "platform/procfs.h"

namespace ostrel::collectdata::agent {

MemoryStats ReadMemoryStats() {
  const platform::HeapStats heap = platform::ReadHeap();
  return {.Alloc = heap.inUse, .Total = heap.allocatedTotal, .Sys = heap.obtained, .NumGC = 0};
}

namespace {

// num_threads, the 20th field of stat. Fields after the command name, which may hold anything,
// are counted from its closing parenthesis.
int64_t ParseTasks(std::string_view content) {
  const size_t close = content.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = content.substr(close + 1);
  // Past fields 3 (state) to 19, `rest` starts at the blank before field 20.
  for (int field = 3; field < 20; ++field) {
    const size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return 0;
    rest.remove_prefix(space);
  }
  rest.remove_prefix(1);
  int64_t threads = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), threads);
  if (error != std::errc() || end == rest.data()) return 0;
  return threads;
}

}  // namespace

// stat costs the kernel far less than status, whose "Threads:" line says the same.
int64_t CountTasks() {
  platform::KeptFile stat("/proc/self/stat");
  return CountTasks(stat);
}

int64_t CountTasks(platform::KeptFile& stat) {
  // One line of a few hundred bytes: the command name is at most 64 bytes, the rest numbers.
  char buffer[4096];
  size_t length = 0;
  for (;;) {
    auto n = stat.ReadAt(buffer + length, sizeof buffer - length, static_cast<off_t>(length));
    if (!n) return 0;
    if (*n == 0) break;
    length += *n;
    if (length == sizeof buffer) return 0;
  }
  return ParseTasks(std::string_view(buffer, length));
}

double Seconds(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto rest = duration - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

void Agent::StartTimer() {
  startTime = clock->Now();
}

MemoryStats Agent::ReadMemory() const {
  return readMemory ? readMemory() : ReadMemoryStats();
}

Result<Metrics> Agent::Collect(const Context&) const {
  const MemoryStats memory = ReadMemory();
  const int64_t tasks = numTasks ? numTasks() : CountTasks(selfStat);
  const auto now = clock->Now();
  return Metrics{
      .Alloc = memory.Alloc,
      .Total = memory.Total,
      .Sys = memory.Sys,
      .NumGC = memory.NumGC,
      .Tasks = tasks,
      .Uptime = Seconds(now - daemonStart),
      .CollectTime = Seconds(now - startTime),
      .Version = version,
  };
}

Agent NewAgent(std::string version, std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::RealClock();
  const auto now = clock->Now();
  return Agent{.clock = std::move(clock),
               .version = std::move(version),
               .daemonStart = now,
               .startTime = now};
}

}  // namespace ostrel::collectdata::agent
