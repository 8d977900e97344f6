// The host description source: identity, load, processors, memory and swap, network
// interfaces, partitions and disks. Its host reading also gives the base tags of every event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/hostmetrics.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::system {

// Tracer and span of the collect operation.
inline constexpr std::string_view kTracerName = "ostrel-agent/collector/system";
inline constexpr std::string_view kSpanName = "collectSystem";

// The failure of a host whose only name is a loopback one, of kind ErrorKind::kNoHostname, on
// which the config command points at its own option instead of the configuration.
inline constexpr const char* kNoHostnameMessage =
    "No hostname is defined on the machine. Define the hostname of the machine or set it up in "
    "the configuration";

struct HostInformation {
  std::string Hostname;
  std::string OS;
  std::string OSFamily;
  uint64_t Procs = 0;
  bool IsVirtual = false;
  std::string VirtualType;  // the virtualisation system when the host is a guest, else empty

  bool operator==(const HostInformation&) const = default;
};

// Load averages.
struct Load {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;

  bool operator==(const Load&) const = default;
};

// Processor time since boot, in seconds, for the whole host or one processor.
struct CPUStat {
  std::string Name;  // "cpu" for the whole host, "cpu0", "cpu1", ... for one processor
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Iowait = 0;

  bool operator==(const CPUStat&) const = default;
};

struct CPU {
  int64_t NbCPU = 0;         // logical processors
  int32_t NbCoresByCPU = 0;  // 1 on Linux, which lists each logical processor on its own
  CPUStat Global;
  std::vector<CPUStat> CPUS;  // in the kernel's order; empty when they could not be read

  bool operator==(const CPU&) const = default;
};

// Bytes.
struct Memory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;

  bool operator==(const Memory&) const = default;
};

// Counters of one interface since it came up.
struct Network {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketsRecv = 0;
  uint64_t Errin = 0;
  uint64_t Errout = 0;

  bool operator==(const Network&) const = default;
};

// One physical mount, sizes in bytes (all zero when its usage could not be read).
struct Partition {
  std::string Mountpoint;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  std::string Disk;  // not filled: mount points and devices are reported on their own

  bool operator==(const Partition&) const = default;
};

// Counters of one block device since boot.
struct Disk {
  std::string Name;
  uint64_t ReadCount = 0;
  uint64_t WriteCount = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;

  bool operator==(const Disk&) const = default;
};

struct DiskReadings {
  std::vector<Partition> Partitions;
  std::vector<Disk> Disks;

  bool operator==(const DiskReadings&) const = default;
};

// The whole host reading of one cycle; a part that could not be read is left zero or empty.
struct Metrics {
  HostInformation HostInfo;
  system::Load Load;
  system::CPU CPU;
  system::Memory Memory;
  std::vector<Network> Networks;
  std::vector<Partition> Partitions;
  std::vector<Disk> Disks;

  bool operator==(const Metrics&) const = default;
};

struct System {
  std::shared_ptr<logger::Logger> logger;
  std::string hostname;  // `collect.hostname`; empty: the host's own name
  // Where the host-metrics facility reads; from HOST_PROC, HOST_SYS, HOST_ETC, HOST_DEV.
  platform::HostRoots roots;

  // Replaceable readers, for tests. Empty means the host-metrics facility under `roots` (swap
  // and partition usage come from system calls, which no root moves).
  std::function<Result<platform::HostInfo>()> getHostInfo;
  std::function<Result<platform::LoadAvg>()> getLoadAvg;
  std::function<Result<std::vector<platform::CPUInfo>>()> getCPUInfo;
  std::function<Result<std::vector<platform::CPUTimes>>(bool perCPU)> getCPUTimes;
  std::function<Result<platform::VirtualMemory>()> getMemory;
  std::function<Result<platform::SwapMemory>()> getSwap;
  std::function<Result<std::vector<platform::NetIOCounters>>(bool perInterface)> getNetworks;
  std::function<Result<std::vector<platform::PartitionStat>>(bool all)> getPartitions;
  std::function<Result<platform::DiskUsage>(const std::string& mountpoint)> getDiskUsage;
  // No names means every device.
  std::function<Result<std::vector<platform::DiskIOCounters>>(std::span<const std::string> names)>
      getDiskIO;

  // Detected on the first host reading and kept (see platform::DetectVirtualization).
  mutable std::optional<platform::Virtualization> virtualization;
  // The distribution, read on the first host reading and kept: the release files do not change
  // while the agent runs, short of an upgrade that restarts it.
  mutable std::optional<platform::PlatformName> platformName;
  // The last processor entries read, and the number of processor lines of stat at that time:
  // read again when that number changes.
  mutable std::optional<std::vector<platform::CPUInfo>> cpuInfo;
  mutable size_t cpuInfoOnline = 0;
  // The files read every cycle, kept open from the first reading on (six descriptors, closed
  // with the System). A copy opens its own.
  mutable std::optional<platform::HostFiles> files;

  platform::HostFiles& Files() const;

  // The host's identity with the configured name in place of the host's own. Fails when the
  // resulting name begins with "localhost": events named after a loopback name cannot be told
  // apart on the platform.
  Result<HostInformation> GetHostInfo() const;
  // The processor entries, read again only when the processor lines of stat (`online`) differ
  // in number from the last reading.
  Result<std::vector<platform::CPUInfo>> ReadCPUInfo(
      const Result<std::vector<platform::CPUTimes>>& online) const;

  Result<system::Load> GetLoad() const;

  // Processor count and times. Fails when the host lists no processor entry or its time file
  // has no total line: without them there is no first entry to take the core count from and no
  // total, so the whole part is reported as zero. Per-processor times that cannot be read only
  // leave CPUS empty (logged "Failed to get global CPUs information").
  Result<system::CPU> GetCPU() const;

  // Memory, then swap; the first failure is returned.
  Result<system::Memory> GetMemory() const;

  // Every interface, loopback included, in the kernel's order.
  Result<std::vector<Network>> GetNetworks() const;

  // Fails only when the partitions cannot be listed. A partition whose usage cannot be read
  // stays with zero sizes (logged "Failed to get disk usage for <quoted mount point>"); when the
  // device counters cannot be read the partitions come without disks (logged "Failed to get
  // the IO counters information").
  Result<DiskReadings> GetDisks() const;

  // The whole host reading. Never fails: a part that cannot be read is logged ("Failed to get
  // host information", "... load", "... cpu metrics", "... memory metrics", "... networks
  // metrics", "... disks metrics" at ERROR, then the error at DEBUG) and left zero or empty.
  Metrics Collect(const Context& ctx) const;
};

// The system source's collect operation: one host reading under the span "collectSystem" (on
// the tracer "ostrel-agent/collector/system", child of the cycle's span in `ctx`), queued on the
// event manager metric by metric in a fixed order. Every metric carries the base tags plus
// "_morva"="tavo"; the processor, interface, partition and disk metrics add the tags naming
// their item ("cpuname" and "mode", "interface", "partition", "disk"). A part that could not be
// read still queues its single figures as zero; its lists queue nothing. The span's
// "memory_alloc" comes from `memoryAlloc`.
void collectSystem(const Context& ctx, const System& system, const utils::Tags& baseTags,
                   eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc = {});

// A source with the facility's readers, reading under the roots of the environment. A null
// logger is replaced by one that drops everything.
System NewSystem(std::shared_ptr<logger::Logger> logger, std::string hostname);

// The host as the collector calls it, in every cycle while `collect.system` is on. The collector
// builds the System itself first: its host reading gives the base tags.
class SystemSource final : public Source {
 public:
  SystemSource(System system, utils::Tags baseTags, std::shared_ptr<eventmanager::EventSink> events,
               MemoryAllocReader memoryAlloc);

  void Collect(const Context& ctx) override;

 private:
  const System system_;
  const utils::Tags baseTags_;
  const std::shared_ptr<eventmanager::EventSink> events_;
  const MemoryAllocReader memoryAlloc_;
};

}  // namespace ostrel::collectdata::system
