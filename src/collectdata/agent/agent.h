// The agent's report on itself, queued at the end of every collection cycle: how long the cycle
// took, how long the agent has been collecting, its version, its live threads and the figures of
// its memory allocator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/procfs.h"
#include "utils/tags.h"

namespace ostrel::collectdata::agent {

// Figures of the process's memory allocator.
struct MemoryStats {
  uint64_t Alloc = 0;  // heap bytes currently allocated and not yet freed
  uint64_t Total = 0;  // heap bytes allocated since the start, freed ones included; never falls
  uint64_t Sys = 0;    // bytes the allocator has obtained from the operating system
  uint32_t NumGC = 0;  // reclaiming cycles of the allocator

  bool operator==(const MemoryStats&) const = default;
};

struct Metrics {
  uint64_t Alloc = 0;
  uint64_t Total = 0;
  uint64_t Sys = 0;
  uint32_t NumGC = 0;
  int64_t Tasks = 0;       // threads alive in the agent
  double Uptime = 0;       // seconds since the source was created
  double CollectTime = 0;  // seconds since the current cycle began
  std::string Version;

  bool operator==(const Metrics&) const = default;
};

// Reads the allocator the agent runs on: glibc's malloc, or the sanitizer's allocator in a
// sanitizer build (which replaces malloc, so glibc's own figures then stay at zero).
//
// `Total` is the running count of platform::ReadHeap, kept where allocation happens: every byte
// allocated since the start, freed ones included, so it never falls. Neither allocator collects
// garbage, so `NumGC` stays 0. Safe from any thread.
MemoryStats ReadMemoryStats();

// The number of threads alive in this process, from the num_threads field of /proc/self/stat
// (always this process's own proc, whatever root the host readers use: it describes the agent,
// not the host). 0 when it cannot be read. The overload reads it through a descriptor kept from
// one cycle to the next.
int64_t CountTasks();
int64_t CountTasks(platform::KeptFile& stat);

// A duration as whole seconds plus the remaining nanoseconds divided by 10^9, so 1.5 s gives 1.5.
double Seconds(std::chrono::nanoseconds duration);

struct Agent {
  std::shared_ptr<platform::Clock> clock;
  std::string version;
  std::chrono::system_clock::time_point daemonStart;  // when the source was created
  // When the current cycle began. Until the first StartTimer it is the creation time, so a
  // reading taken before any cycle gives a cycle time no longer than the uptime.
  std::chrono::system_clock::time_point startTime;

  // Replaceable readers, for tests. Empty means ReadMemoryStats and CountTasks.
  std::function<MemoryStats()> readMemory;
  std::function<int64_t()> numTasks;
  // /proc/self/stat, kept open for CountTasks. Agent copies open their own.
  mutable platform::KeptFile selfStat{"/proc/self/stat"};

  // Marks the beginning of a cycle.
  void StartTimer();
  // The memory figures through `readMemory`, or ReadMemoryStats when it is empty.
  MemoryStats ReadMemory() const;
  // The figures of this moment; both durations are measured with `clock` now. Never fails.
  Result<Metrics> Collect(const Context& ctx) const;
};

// A source created now by `clock` (the real clock when null).
Agent NewAgent(std::string version, std::shared_ptr<platform::Clock> clock);

// The agent as the collector calls it, last in every cycle so that its cycle time covers the
// other sources: its eight figures with the base tags and "_morva". It opens no span: it reads no
// file and no network, and its cycle time already describes the cycle's span.
class AgentSource final : public Source {
 public:
  AgentSource(Agent agent, utils::Tags baseTags, std::shared_ptr<eventmanager::EventSink> events);

  // Marks the beginning of a cycle.
  void StartTimer() { agent_.StartTimer(); }
  // Heap bytes in use as the agent reads them: the reading behind every span's "memory_alloc",
  // so that all figures of a cycle come from one reader.
  uint64_t MemoryAlloc() const { return agent_.ReadMemory().Alloc; }

  void Collect(const Context& ctx) override;

 private:
  Agent agent_;
  const utils::Tags baseTags_;
  const std::shared_ptr<eventmanager::EventSink> events_;
};

}  // namespace ostrel::collectdata::agent
