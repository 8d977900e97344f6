// Host-wide readings from the kernel's files: load averages, processors and their times, memory
// and swap, network counters, partitions and their usage, disk counters.
//
// Every file is taken under the roots of HostRoots (see host.h), so tests read small fixture
// trees and an agent in a container can read a host's /proc mounted elsewhere. Two readings do
// not go through a root: swap comes from sysinfo(2) and partition usage from statvfs(2); both are
// system calls, replaceable here so that tests can give exact figures.
//
// These readers run in every collection cycle on hosts we do not own, so each file is read in
// large chunks into one buffer (on the stack unless a single line outgrows it) and parsed in
// place with std::from_chars: no stream per line, no allocation per line. A file that cannot be
// read or holds a line that does not parse gives an error; nothing here throws on bad input.
#pragma once

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/procfs.h"

namespace ostrel::platform {

// <proc>/loadavg: the 1-, 5- and 15-minute run-queue averages.
struct LoadAvg {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;

  bool operator==(const LoadAvg&) const = default;
};
Result<LoadAvg> ReadLoadAvg(const HostRoots& roots);
Result<LoadAvg> ReadLoadAvg(KeptFile& loadavg);

// One entry of <proc>/cpuinfo: one per line whose key is "processor".
struct CPUInfo {
  int32_t CPU = 0;  // the number on the "processor" line; its position when it has none
  // Cores behind the entry. Linux lists every logical processor as an entry of its own, so each
  // counts for one; the "cpu cores" line describes the package, not the entry.
  int32_t Cores = 1;

  bool operator==(const CPUInfo&) const = default;
};
Result<std::vector<CPUInfo>> ReadCPUInfo(const HostRoots& roots);

// One "cpu" line of <proc>/stat, in seconds: the kernel's clock ticks divided by the ticks per
// second of the host (sysconf(_SC_CLK_TCK), 100 on nearly every host). Counters since boot.
// Kernels older than a field leave it at zero.
struct CPUTimes {
  std::string CPU;  // "cpu" for the total line, "cpu0", "cpu1", ... for the processors
  double User = 0;
  double Nice = 0;
  double System = 0;
  double Idle = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;

  bool operator==(const CPUTimes&) const = default;
};
// Without perCPU: the total, the file's first line (no entry when that line is not a "cpu"
// line). With perCPU: every later line whose name begins with "cpu", in file order.
Result<std::vector<CPUTimes>> ReadCPUTimes(const HostRoots& roots, bool perCPU);
// Both readings of ReadCPUTimes from one read of the file, each as ReadCPUTimes gives it.
struct CPUTimesReading {
  Result<std::vector<CPUTimes>> Total;
  Result<std::vector<CPUTimes>> PerCPU;
};
CPUTimesReading ReadCPUTimesBoth(const HostRoots& roots);
CPUTimesReading ReadCPUTimesBoth(KeptFile& stat);

// <proc>/meminfo in bytes.
struct VirtualMemory {
  uint64_t Total = 0;  // MemTotal
  // MemAvailable. Kernels before 3.14 do not give it: we then compute the kernel's own estimate
  //   MemFree - L + F - min(F/2, L) + SReclaimable - min(SReclaimable/2, L)
  // with F = Active(file) + Inactive(file) and L = the page size times the sum of the "low"
  // watermarks of <proc>/zoneinfo, when all three fields exist. When one of them is missing or
  // zoneinfo cannot be read: Cached + SReclaimable + MemFree. Like the kernel, an estimate below
  // zero is reported as zero.
  uint64_t Available = 0;
  // MemTotal - MemFree - Buffers - (Cached + SReclaimable), zero rather than a wrapped figure
  // when inconsistent input (some container file systems) makes the sum exceed the total.
  uint64_t Used = 0;
  uint64_t Free = 0;     // MemFree
  uint64_t Buffers = 0;  // Buffers
  uint64_t Cached = 0;   // Cached, as the kernel gives it (without SReclaimable)
  uint64_t SReclaimable = 0;

  bool operator==(const VirtualMemory&) const = default;
};
Result<VirtualMemory> ReadVirtualMemory(const HostRoots& roots);
// The same from a kept meminfo; zoneinfo, read only on old kernels, is found under `roots`.
Result<VirtualMemory> ReadVirtualMemory(KeptFile& meminfo, const HostRoots& roots);

// Swap in bytes.
struct SwapMemory {
  uint64_t Total = 0;
  uint64_t Used = 0;  // Total - Free
  uint64_t Free = 0;

  bool operator==(const SwapMemory&) const = default;
};
using SysinfoCall = std::function<int(struct sysinfo*)>;
// From sysinfo(2), not from a file under the proc root: HOST_PROC does not move it. The
// kernel's swap figures are not namespaced, so inside a container this is still the host's
// swap. `call` stands in for the system call in tests.
Result<SwapMemory> ReadSwapMemory(const SysinfoCall& call = ::sysinfo);

// One interface line of <proc>/net/dev.
struct NetIOCounters {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketsRecv = 0;
  uint64_t Errin = 0;   // receive errors
  uint64_t Errout = 0;  // transmit errors
  uint64_t Dropin = 0;
  uint64_t Dropout = 0;

  bool operator==(const NetIOCounters&) const = default;
};
// With perInterface: every interface, loopback included, in file order. Without: one entry
// named "all" holding the sums. The file shows the network namespace of the reading process
// (<proc>/net is a link to <proc>/self/net): an agent in a container with a network of its own
// sees the container's interfaces, whatever HOST_PROC says.
Result<std::vector<NetIOCounters>> ReadNetIOCounters(const HostRoots& roots, bool perInterface);
Result<std::vector<NetIOCounters>> ReadNetIOCounters(KeptFile& netDev, bool perInterface);

// One mount of the mount table.
struct PartitionStat {
  std::string Device;      // the mount source ("/dev/sda1", "none", "tmpfs", ...)
  std::string Mountpoint;  // with the table's octal escapes (\040 for a space, ...) decoded
  std::string Fstype;
  std::string Opts;  // the per-mount options ("rw,relatime")

  bool operator==(const PartitionStat&) const = default;
};
// The mounts of <proc>/self/mountinfo, or of <proc>/self/mounts when the first cannot be read,
// in table order; a file system mounted twice (bind mounts) gives two entries. With `all`
// every mount; without it only the physical ones: source other than "none" and a file system
// type that <proc>/filesystems lists without the "nodev" mark, or zfs (whose pools are not
// block devices, so the kernel marks it nodev).
//
// "self" is always the reading process, whatever proc instance the root points at, so the
// table is the agent's own mount namespace and its mount points are paths the agent can use as
// they stand (see ReadDiskUsage).
Result<std::vector<PartitionStat>> ReadPartitions(const HostRoots& roots, bool all);

// The physical mounts as ReadPartitions(roots, false) gives them, for a reader that asks every
// cycle: mountinfo stays open, and the table (with the file system types) is read again only
// when the kernel reports a mount or unmount since the last reading. Formatting the mount table
// is the costliest thing the kernel does for a cycle (every mount's options and paths), and the
// table seldom changes. Under a root that is not a proc file system every call reads.
class KeptPartitions {
 public:
  explicit KeptPartitions(const HostRoots& roots, PreadCall pread = nullptr);

  Result<std::vector<PartitionStat>> Read();

 private:
  HostRoots roots_;
  KeptFile mountinfo_;
  std::optional<std::vector<PartitionStat>> last_;
};

// Size figures of the file system mounted at a path, in bytes.
struct DiskUsage {
  std::string Path;
  uint64_t Total = 0;  // fragment size x blocks
  uint64_t Free = 0;   // fragment size x blocks available to unprivileged users
  uint64_t Used = 0;   // fragment size x (blocks - free blocks): Used + Free < Total when the
                       // file system reserves blocks for root

  bool operator==(const DiskUsage&) const = default;
};
using StatvfsCall = std::function<int(const char*, struct statvfs*)>;
// statvfs(2) of the path as given. A mount point from ReadPartitions is a path of the agent's
// own mount namespace, so it is measured directly and never joined to HOST_PROC or another
// root: under HOST_PROC=/host/proc the mount point /var still names the file system the agent
// sees at /var, while /host/proc/var names nothing. (To report a host's file systems from a
// container, mount them into the container; they then appear in its table.) `call` stands in
// for the system call in tests.
Result<DiskUsage> ReadDiskUsage(const std::string& path, const StatvfsCall& call = ::statvfs);

// One device line of <proc>/diskstats (Documentation/admin-guide/iostats.rst).
struct DiskIOCounters {
  std::string Name;
  uint64_t ReadCount = 0;         // reads completed
  uint64_t MergedReadCount = 0;   // reads merged
  uint64_t WriteCount = 0;        // writes completed
  uint64_t MergedWriteCount = 0;  // writes merged
  uint64_t ReadBytes = 0;         // sectors read x 512 (the file's sector is always 512 bytes)
  uint64_t WriteBytes = 0;        // sectors written x 512
  uint64_t ReadTime = 0;          // milliseconds spent reading
  uint64_t WriteTime = 0;         // milliseconds spent writing
  uint64_t IopsInProgress = 0;
  uint64_t IoTime = 0;      // milliseconds spent doing I/O
  uint64_t WeightedIO = 0;  // weighted milliseconds spent doing I/O

  bool operator==(const DiskIOCounters&) const = default;
};
// Devices in file order, only lines of 14 fields or more (older layouts of the file lack the
// merge and time counters). A device whose counters are all zero (unused loop and ram devices)
// is left out. With `names`, only the devices named there. The counters are not namespaced: a
// container sees the host's devices.
Result<std::vector<DiskIOCounters>> ReadDiskIOCounters(const HostRoots& roots,
                                                       std::span<const std::string> names = {});
Result<std::vector<DiskIOCounters>> ReadDiskIOCounters(KeptFile& diskstats,
                                                       std::span<const std::string> names = {});

// The files of the proc root that a collection cycle reads every time, each kept open from one
// cycle to the next (see KeptFile), and the proc root itself, listed for the process count (see
// KeptDirectory): seven descriptors, opened by their first reading and closed with the object. The
// readers above take them in place of the roots. net/dev shows the network namespace of the process
// that opened it, which is the agent's own, as when it is opened for each reading. A copy holds no
// descriptor of the original's.
struct HostFiles {
  explicit HostFiles(const HostRoots& roots, PreadCall pread = nullptr);

  KeptFile Stat;
  KeptFile Meminfo;
  KeptFile Loadavg;
  KeptFile NetDev;
  KeptFile Diskstats;
  // mountinfo, a sixth descriptor.
  KeptPartitions Partitions;
  // The proc root.
  KeptDirectory Processes;
};

}  // namespace ostrel::platform
