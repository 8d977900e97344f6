#include "platform/hostmetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/procfs.h"
#include "platform/quote.h"

namespace ostrel::platform {

namespace {

std::string Join(const std::string& root, std::string_view rel) {
  std::string path = root;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(rel);
  return path;
}

// Big enough for every file read here on an ordinary host in a handful of read(2) calls; proc
// files report no size, so there is nothing better to size by.
constexpr size_t kChunk = 32 * 1024;

// Calls `line` with each line of the file, without its terminator, in order; stops early when
// it returns false. The file is read in large chunks into one buffer that lives on the stack;
// only a line longer than the buffer (the "intr" line of /proc/stat on hosts with thousands of
// interrupts) moves it to the heap, doubled until the line fits, up to kMaxHostFileBytes: a root
// that leads to a device without line breaks fails with "read <path>: line longer than <n>
// bytes" instead of taking the host's memory.
//
// The file is read with pread from offset 0 on, so that a descriptor kept from the last cycle
// gives a fresh reading (see KeptFile).
template <typename F>
Result<> ForEachLine(KeptFile& file, F&& line) {
  const std::string& path = file.path();

  char stack[kChunk];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  size_t cap = sizeof stack;
  size_t len = 0;  // bytes held; buf[0, len) is the start of a line not yet handed out
  off_t offset = 0;
  bool eof = false;
  while (!eof) {
    if (len == cap) {
      if (cap >= kMaxHostFileBytes) {
        return Failf("read {}: line longer than {} bytes", path, kMaxHostFileBytes);
      }
      auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
      std::memcpy(bigger.get(), buf, len);
      heap = std::move(bigger);
      buf = heap.get();
      cap *= 2;
    }
    auto n = file.ReadAt(buf + len, cap - len, offset);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof = true;
    len += *n;
    offset += static_cast<off_t>(*n);

    size_t start = 0;
    while (start < len) {
      auto* nl = static_cast<char*>(std::memchr(buf + start, '\n', len - start));
      if (nl == nullptr) {
        if (!eof) break;
        nl = buf + len;  // a last line without terminator
      }
      if (!line(std::string_view(buf + start, static_cast<size_t>(nl - (buf + start))))) {
        return {};
      }
      start = static_cast<size_t>(nl - buf) + 1;
    }
    if (start >= len) {
      len = 0;
    } else if (start > 0) {
      std::memmove(buf, buf + start, len - start);
      len -= start;
    }
  }
  return {};
}

// The same over a descriptor of its own, closed on return.
template <typename F>
Result<> ForEachLine(const std::string& path, F&& line) {
  KeptFile file(path);
  return ForEachLine(file, std::forward<F>(line));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The next field separated by spaces or tabs, removed from `rest`; empty at the end.
std::string_view NextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsBlank(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::unexpected<Error> Malformed(const std::string& path, std::string_view line) {
  return Failf("{}: malformed line {}", path, Quote(line));
}

double TicksPerSecond() {
  static const double hz = [] {
    long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
  }();
  return hz;
}

uint64_t PageSize() {
  static const uint64_t size = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : uint64_t{4096};
  }();
  return size;
}

// "cpu0 4705 356 584 3699 23 23 0 0 0 0": the name, then at least user, nice, system and idle.
bool ParseCPULine(std::string_view line, CPUTimes& out) {
  out = CPUTimes{};
  out.CPU = std::string(NextField(line));
  double* fields[] = {&out.User, &out.Nice,    &out.System, &out.Idle,  &out.Iowait,
                      &out.Irq,  &out.Softirq, &out.Steal,  &out.Guest, &out.GuestNice};
  const double hz = TicksPerSecond();
  size_t count = 0;
  for (double* field : fields) {
    std::string_view text = NextField(line);
    if (text.empty()) break;
    uint64_t ticks = 0;
    if (!ParseNumber(text, ticks)) return false;
    *field = static_cast<double>(ticks) / hz;
    ++count;
  }
  return count >= 4;
}

// Decodes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash) with which
// the kernel writes white space and backslashes in mount table fields.
std::string UnescapeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue": six fixed
// fields, optional fields up to a lone "-", then type, source and super-block options.
bool ParseMountinfoLine(std::string_view line, PartitionStat& out) {
  std::string_view fixed[6];
  for (auto& f : fixed) {
    f = NextField(line);
    if (f.empty()) return false;
  }
  for (;;) {
    std::string_view f = NextField(line);
    if (f.empty()) return false;
    if (f == "-") break;
  }
  std::string_view fstype = NextField(line);
  std::string_view source = NextField(line);
  if (fstype.empty() || source.empty()) return false;
  out.Device = UnescapeOctal(source);
  out.Mountpoint = UnescapeOctal(fixed[4]);
  out.Fstype = std::string(fstype);
  out.Opts = std::string(fixed[5]);
  return true;
}

// "/dev/sda1 / ext4 rw,relatime 0 0": source, mount point, type, options.
bool ParseMountsLine(std::string_view line, PartitionStat& out) {
  std::string_view source = NextField(line);
  std::string_view mountpoint = NextField(line);
  std::string_view fstype = NextField(line);
  std::string_view opts = NextField(line);
  if (opts.empty()) return false;
  out.Device = UnescapeOctal(source);
  out.Mountpoint = UnescapeOctal(mountpoint);
  out.Fstype = std::string(fstype);
  out.Opts = std::string(opts);
  return true;
}

Result<std::vector<PartitionStat>> ReadMountTable(KeptFile& file, bool mountinfo) {
  const std::string& path = file.path();
  std::vector<PartitionStat> mounts;
  std::string bad;
  auto read = ForEachLine(file, [&](std::string_view line) {
    if (TrimBlanks(line).empty()) return true;
    PartitionStat p;
    if (!(mountinfo ? ParseMountinfoLine(line, p) : ParseMountsLine(line, p))) {
      bad = std::string(line);
      return false;
    }
    mounts.push_back(std::move(p));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!bad.empty()) return Malformed(path, bad);
  return mounts;
}

Result<std::vector<PartitionStat>> ReadMountTable(const std::string& path, bool mountinfo) {
  KeptFile file(path);
  return ReadMountTable(file, mountinfo);
}

// The file system types backed by a block device: those <proc>/filesystems lists without
// "nodev", plus zfs.
Result<std::vector<std::string>> PhysicalTypes(const HostRoots& roots) {
  std::vector<std::string> types;
  auto read = ForEachLine(Join(roots.Proc, "filesystems"), [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view first = NextField(rest);
    if (first.empty() || first == "nodev") return true;
    types.emplace_back(first);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  types.emplace_back("zfs");
  return types;
}

}  // namespace

Result<LoadAvg> ReadLoadAvg(const HostRoots& roots) {
  KeptFile file(Join(roots.Proc, "loadavg"));
  return ReadLoadAvg(file);
}

Result<LoadAvg> ReadLoadAvg(KeptFile& file) {
  const std::string& path = file.path();
  // "4.76 5.08 6.01 5/195 15369": the three averages, then the run queue and the last pid.
  LoadAvg load;
  bool ok = false;
  std::string bad;
  auto read = ForEachLine(file, [&](std::string_view line) {
    std::string_view rest = line;
    ok = ParseNumber(NextField(rest), load.Load1) && ParseNumber(NextField(rest), load.Load5) &&
         ParseNumber(NextField(rest), load.Load15);
    if (!ok) bad = std::string(line);
    return false;
  });
  if (!read) return std::unexpected(read.error());
  if (!ok) return Malformed(path, bad);
  return load;
}

Result<std::vector<CPUInfo>> ReadCPUInfo(const HostRoots& roots) {
  std::vector<CPUInfo> entries;
  auto read = ForEachLine(Join(roots.Proc, "cpuinfo"), [&](std::string_view line) {
    // "processor\t: 3" on most architectures; s390 writes "processor 0: version = ...".
    if (!line.starts_with("processor")) return true;
    std::string_view rest = line.substr(9);
    if (!rest.empty() && !IsBlank(rest.front()) && rest.front() != ':') return true;
    CPUInfo entry{.CPU = static_cast<int32_t>(entries.size())};
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
      int32_t number = 0;
      if (ParseNumber(TrimBlanks(rest.substr(colon + 1)), number)) entry.CPU = number;
    }
    entries.push_back(entry);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

CPUTimesReading ReadCPUTimesBoth(const HostRoots& roots) {
  KeptFile file(Join(roots.Proc, "stat"));
  return ReadCPUTimesBoth(file);
}

CPUTimesReading ReadCPUTimesBoth(KeptFile& file) {
  const std::string& path = file.path();
  std::vector<CPUTimes> total;
  std::vector<CPUTimes> perCPU;
  std::optional<std::string> badTotal;
  std::optional<std::string> badPerCPU;
  bool first = true;
  auto read = ForEachLine(file, [&](std::string_view line) {
    const bool isTotal = std::exchange(first, false);
    if (!line.starts_with("cpu")) return true;
    CPUTimes t;
    const bool parsed = ParseCPULine(line, t);
    if (isTotal) {
      // The total is the first line alone.
      if (parsed) {
        total.push_back(std::move(t));
      } else {
        badTotal = std::string(line);
      }
    } else if (!badPerCPU) {
      // The processor list ends at its first malformed line.
      if (parsed) {
        perCPU.push_back(std::move(t));
      } else {
        badPerCPU = std::string(line);
      }
    }
    return true;
  });
  if (!read) return {std::unexpected(read.error()), std::unexpected(read.error())};
  CPUTimesReading reading{std::move(total), std::move(perCPU)};
  if (badTotal) reading.Total = Malformed(path, *badTotal);
  if (badPerCPU) reading.PerCPU = Malformed(path, *badPerCPU);
  return reading;
}

Result<std::vector<CPUTimes>> ReadCPUTimes(const HostRoots& roots, bool perCPU) {
  CPUTimesReading reading = ReadCPUTimesBoth(roots);
  return perCPU ? std::move(reading.PerCPU) : std::move(reading.Total);
}

Result<VirtualMemory> ReadVirtualMemory(const HostRoots& roots) {
  KeptFile file(Join(roots.Proc, "meminfo"));
  return ReadVirtualMemory(file, roots);
}

Result<VirtualMemory> ReadVirtualMemory(KeptFile& file, const HostRoots& roots) {
  const std::string& path = file.path();
  struct Field {
    std::string_view key;
    uint64_t value = 0;
    bool seen = false;
  };
  enum { kTotal, kFree, kAvailable, kBuffers, kCached, kSReclaimable, kActiveFile, kInactiveFile };
  Field fields[] = {{"MemTotal"}, {"MemFree"},      {"MemAvailable"}, {"Buffers"},
                    {"Cached"},   {"SReclaimable"}, {"Active(file)"}, {"Inactive(file)"}};
  std::string bad;
  auto read = ForEachLine(file, [&](std::string_view line) {
    // "MemTotal:       24683612 kB"
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    auto it = std::find_if(std::begin(fields), std::end(fields),
                           [&](const Field& f) { return f.key == key; });
    if (it == std::end(fields)) return true;  // figures we do not report are not parsed
    std::string_view rest = line.substr(colon + 1);
    std::string_view number = NextField(rest);
    std::string_view unit = NextField(rest);
    uint64_t value = 0;
    if (!ParseNumber(number, value) || !(unit.empty() || unit == "kB")) {
      bad = std::string(line);
      return false;
    }
    it->value = unit.empty() ? value : value * 1024;
    it->seen = true;
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!bad.empty()) return Malformed(path, bad);
  if (!fields[kTotal].seen) return Failf("{}: no MemTotal line", path);

  VirtualMemory m;
  m.Total = fields[kTotal].value;
  m.Free = fields[kFree].value;
  m.Buffers = fields[kBuffers].value;
  m.Cached = fields[kCached].value;
  m.SReclaimable = fields[kSReclaimable].value;

  const uint64_t rough = m.Cached + m.SReclaimable + m.Free;
  if (fields[kAvailable].seen) {
    m.Available = fields[kAvailable].value;
  } else if (fields[kActiveFile].seen && fields[kInactiveFile].seen && fields[kSReclaimable].seen) {
    uint64_t lowPages = 0;
    auto zones = ForEachLine(Join(roots.Proc, "zoneinfo"), [&](std::string_view line) {
      // "        low      6022" in each zone's watermark block.
      std::string_view rest = line;
      if (NextField(rest) != "low") return true;
      uint64_t pages = 0;
      if (ParseNumber(NextField(rest), pages)) lowPages += pages;
      return true;
    });
    if (!zones) {
      m.Available = rough;
    } else {
      const int64_t low = static_cast<int64_t>(lowPages * PageSize());
      const int64_t file =
          static_cast<int64_t>(fields[kActiveFile].value + fields[kInactiveFile].value);
      const int64_t reclaimable = static_cast<int64_t>(m.SReclaimable);
      int64_t available = static_cast<int64_t>(m.Free) - low + file - std::min(file / 2, low) +
                          reclaimable - std::min(reclaimable / 2, low);
      m.Available = available > 0 ? static_cast<uint64_t>(available) : 0;
    }
  } else {
    m.Available = rough;
  }

  const uint64_t taken = m.Free + m.Buffers + m.Cached + m.SReclaimable;
  m.Used = m.Total > taken ? m.Total - taken : 0;
  return m;
}

Result<SwapMemory> ReadSwapMemory(const SysinfoCall& call) {
  struct sysinfo info {};
  if (call(&info) != 0) return Failf("sysinfo: {}", ErrnoText(errno));
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  SwapMemory s;
  s.Total = static_cast<uint64_t>(info.totalswap) * unit;
  s.Free = static_cast<uint64_t>(info.freeswap) * unit;
  s.Used = s.Total > s.Free ? s.Total - s.Free : 0;
  return s;
}

Result<std::vector<NetIOCounters>> ReadNetIOCounters(const HostRoots& roots, bool perInterface) {
  KeptFile file(Join(roots.Proc, "net/dev"));
  return ReadNetIOCounters(file, perInterface);
}

Result<std::vector<NetIOCounters>> ReadNetIOCounters(KeptFile& file, bool perInterface) {
  const std::string& path = file.path();
  std::vector<NetIOCounters> interfaces;
  std::string bad;
  int lineNo = 0;
  auto read = ForEachLine(file, [&](std::string_view line) {
    if (++lineNo <= 2) return true;  // the two heading lines
    if (TrimBlanks(line).empty()) return true;
    // "  eth0: 25283976 722 0 0 0 0 0 0 30828 368 0 0 0 0 0 0": a name (which can never hold
    // a colon), then eight receive and eight transmit counters.
    size_t colon = line.find(':');
    uint64_t v[16] = {};
    bool ok = colon != std::string_view::npos;
    std::string_view rest = ok ? line.substr(colon + 1) : std::string_view();
    for (size_t i = 0; ok && i < std::size(v); ++i) ok = ParseNumber(NextField(rest), v[i]);
    if (!ok) {
      bad = std::string(line);
      return false;
    }
    interfaces.push_back({.Name = std::string(TrimBlanks(line.substr(0, colon))),
                          .BytesSent = v[8],
                          .BytesRecv = v[0],
                          .PacketsSent = v[9],
                          .PacketsRecv = v[1],
                          .Errin = v[2],
                          .Errout = v[10],
                          .Dropin = v[3],
                          .Dropout = v[11]});
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!bad.empty()) return Malformed(path, bad);
  if (perInterface) return interfaces;

  NetIOCounters all{.Name = "all"};
  for (const auto& n : interfaces) {
    all.BytesSent += n.BytesSent;
    all.BytesRecv += n.BytesRecv;
    all.PacketsSent += n.PacketsSent;
    all.PacketsRecv += n.PacketsRecv;
    all.Errin += n.Errin;
    all.Errout += n.Errout;
    all.Dropin += n.Dropin;
    all.Dropout += n.Dropout;
  }
  return std::vector<NetIOCounters>{std::move(all)};
}

namespace {

// Keeps the physical mounts of `mounts`.
Result<std::vector<PartitionStat>> KeepPhysical(const HostRoots& roots,
                                                Result<std::vector<PartitionStat>> mounts) {
  if (!mounts) return mounts;
  auto physical = PhysicalTypes(roots);
  if (!physical) return std::unexpected(physical.error());
  std::erase_if(*mounts, [&](const PartitionStat& p) {
    return p.Device == "none" ||
           std::find(physical->begin(), physical->end(), p.Fstype) == physical->end();
  });
  return mounts;
}

}  // namespace

Result<std::vector<PartitionStat>> ReadPartitions(const HostRoots& roots, bool all) {
  // mountinfo is the newer and better-escaped table; mounts is kept for kernels and sandboxes
  // that lack it.
  auto mounts = ReadMountTable(Join(roots.Proc, "self/mountinfo"), true);
  if (!mounts) mounts = ReadMountTable(Join(roots.Proc, "self/mounts"), false);
  if (!mounts || all) return mounts;
  return KeepPhysical(roots, std::move(mounts));
}

KeptPartitions::KeptPartitions(const HostRoots& roots, PreadCall pread)
    : roots_(roots), mountinfo_(Join(roots.Proc, "self/mountinfo"), pread) {}

Result<std::vector<PartitionStat>> KeptPartitions::Read() {
  if (last_ && !mountinfo_.MayHaveChanged()) return *last_;
  last_.reset();
  auto mounts = ReadMountTable(mountinfo_, true);
  if (!mounts) return ReadPartitions(roots_, false);  // through mounts, read every time
  auto physical = KeepPhysical(roots_, std::move(mounts));
  if (physical) last_ = *physical;
  return physical;
}

Result<DiskUsage> ReadDiskUsage(const std::string& path, const StatvfsCall& call) {
  struct statvfs st {};
  if (call(path.c_str(), &st) != 0) return SysFail("statvfs", path, errno);
  // f_frsize is the unit of the block counts; a few old file systems leave it zero and count
  // in f_bsize.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage u{.Path = path};
  u.Total = unit * st.f_blocks;
  u.Free = unit * st.f_bavail;
  u.Used = st.f_blocks > st.f_bfree ? unit * (st.f_blocks - st.f_bfree) : 0;
  return u;
}

Result<std::vector<DiskIOCounters>> ReadDiskIOCounters(const HostRoots& roots,
                                                       std::span<const std::string> names) {
  KeptFile file(Join(roots.Proc, "diskstats"));
  return ReadDiskIOCounters(file, names);
}

Result<std::vector<DiskIOCounters>> ReadDiskIOCounters(KeptFile& file,
                                                       std::span<const std::string> names) {
  const std::string& path = file.path();
  std::vector<DiskIOCounters> disks;
  std::string bad;
  auto read = ForEachLine(file, [&](std::string_view line) {
    // "254 0 vda 61408 8778 4373842 49931 62643 24356 53539592 235022 0 41648 296810 ...":
    // major, minor, name, then eleven counters, four more for discards since 4.18 and two for
    // flushes since 5.5.
    std::string_view rest = line;
    std::string_view major = NextField(rest);
    std::string_view minor = NextField(rest);
    std::string_view name = NextField(rest);
    uint64_t v[11] = {};
    size_t count = 0;
    bool nonZero = false;
    bool numbers = true;
    for (std::string_view f = NextField(rest); !f.empty(); f = NextField(rest), ++count) {
      uint64_t value = 0;
      numbers = numbers && ParseNumber(f, value);
      if (count < std::size(v)) v[count] = value;
      nonZero |= value != 0;
    }
    // Lines of another layout are not ours to judge; a line of this one must hold numbers.
    if (major.empty() || minor.empty() || name.empty() || count < std::size(v)) return true;
    if (!numbers) {
      bad = std::string(line);
      return false;
    }
    if (!nonZero) return true;
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) return true;
    disks.push_back({.Name = std::string(name),
                     .ReadCount = v[0],
                     .MergedReadCount = v[1],
                     .WriteCount = v[4],
                     .MergedWriteCount = v[5],
                     .ReadBytes = v[2] * 512,
                     .WriteBytes = v[6] * 512,
                     .ReadTime = v[3],
                     .WriteTime = v[7],
                     .IopsInProgress = v[8],
                     .IoTime = v[9],
                     .WeightedIO = v[10]});
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!bad.empty()) return Malformed(path, bad);
  return disks;
}

HostFiles::HostFiles(const HostRoots& roots, PreadCall pread)
    : Stat(Join(roots.Proc, "stat"), pread),
      Meminfo(Join(roots.Proc, "meminfo"), pread),
      Loadavg(Join(roots.Proc, "loadavg"), pread),
      NetDev(Join(roots.Proc, "net/dev"), pread),
      Diskstats(Join(roots.Proc, "diskstats"), pread),
      Partitions(roots, pread),
      Processes(roots.Proc) {}

}  // namespace ostrel::platform
