/*
 * Reads the host's identity, load, processors, memory, networks and disks, and queues them as
 * metrics. collectSystem opens the span, has System::Collect fill a Metrics through the Get
 * methods, then queues the values with the base tags and those of each series. A reading comes
 * from the replaceable function when one is set, otherwise from the platform. A failed reading is
 * logged and its part of Metrics stays as constructed, yet its single values are still queued. The
 * const methods fill caches without a lock, so calls on one System must not overlap.
 */
#include "collectdata/system/system.h"

#include <array>
#include <utility>

#include "platform/quote.h"

namespace ostrel::collectdata::system {

namespace {

CPUStat ToStat(const platform::CPUTimes& t) {
  return {.Name = t.CPU, .User = t.User, .System = t.System, .Idle = t.Idle, .Iowait = t.Iowait};
}

}  // namespace

// A null logger is replaced here because the methods below call the logger without checking it.
System NewSystem(std::shared_ptr<logger::Logger> logger, std::string hostname) {
  return System{.logger = logger ? std::move(logger) : logger::Discard(),
                .hostname = std::move(hostname),
                .roots = platform::HostRoots::FromEnvironment()};
}

// Built from the roots on first use and then kept, so later calls share one object and a change of
// roots after that does not rebuild it.
platform::HostFiles& System::Files() const {
  if (!files) files.emplace(roots);
  return *files;
}

Result<HostInformation> System::GetHostInfo() const {
  Result<platform::HostInfo> info;
  if (getHostInfo) {
    info = getHostInfo();
  } else {
    // Detected on the first call and kept for the life of the System. The options below take
    // pointers to these kept values.
    if (!virtualization) virtualization = platform::DetectVirtualization(roots);
    if (!platformName) platformName = platform::ReadPlatform(roots);
    // A configured name stands for the host's own, which then need not be read.
    info = platform::ReadHostInfo(roots, {.virtualization = &*virtualization,
                                          .platform = &*platformName,
                                          .hostname = hostname.empty() ? nullptr : &hostname,
                                          .processes = &Files().Processes});
  }
  if (!info) return std::unexpected(info.error());

  std::string name = hostname.empty() ? info->Hostname : hostname;
  // The prefix test also refuses "localhost.localdomain", and it applies to a configured name as
  // much as to one read from the host. The error drops the whole host reading, operating system
  // and process count included.
  if (name.starts_with("localhost")) return Fail(ErrorKind::kNoHostname, kNoHostnameMessage);

  // The virtualization system is passed on for a guest only; with any other role the type stays
  // empty, even if a system was detected.
  bool guest = info->VirtualizationRole == "guest";
  return HostInformation{
      .Hostname = std::move(name),
      .OS = info->OS,
      .OSFamily = info->PlatformFamily,
      .Procs = info->Procs,
      .IsVirtual = guest,
      .VirtualType = guest ? info->VirtualizationSystem : "",
  };
}

Result<Load> System::GetLoad() const {
  auto load = getLoadAvg ? getLoadAvg() : platform::ReadLoadAvg(Files().Loadavg);
  if (!load) return std::unexpected(load.error());
  return Load{.Load1 = load->Load1, .Load5 = load->Load5, .Load15 = load->Load15};
}

// The processor list and the total times are required, and without either there is no CPU reading.
// The times of each processor are optional: their failure is logged and the rest is returned with
// CPUS empty.
Result<CPU> System::GetCPU() const {
  Result<std::vector<platform::CPUTimes>> totals;
  Result<std::vector<platform::CPUTimes>> each;
  if (getCPUTimes) {
    totals = getCPUTimes(false);
    each = getCPUTimes(true);
  } else {
    // One read of stat gives both.
    platform::CPUTimesReading reading = platform::ReadCPUTimesBoth(Files().Stat);
    totals = std::move(reading.Total);
    each = std::move(reading.PerCPU);
  }
  // The per-processor times must be read before this call, since their count decides whether the
  // kept processor list still holds.
  auto infos = getCPUInfo ? getCPUInfo() : ReadCPUInfo(each);
  if (!infos) return std::unexpected(infos.error());
  if (infos->empty()) return Fail("the host lists no processor");
  if (!totals) return std::unexpected(totals.error());
  if (totals->empty()) return Fail("the host gives no total processor times");

  // NbCPU counts the listed entries, while the core count is taken from the first entry alone and
  // stands for them all.
  CPU cpu{.NbCPU = static_cast<int64_t>(infos->size()),
          .NbCoresByCPU = infos->front().Cores,
          .Global = ToStat(totals->front())};
  if (!each) {
    logger->Failure("Failed to get global CPUs information", each.error());
    return cpu;
  }
  cpu.CPUS.reserve(each->size());
  for (const auto& t : *each) cpu.CPUS.push_back(ToStat(t));
  return cpu;
}

// Only the number of entries in `online` matters here: a list kept with 8 processors is returned
// while 8 are seen, and read again when 7 are. A failed `online` forces a read too, as there is no
// count to compare.
Result<std::vector<platform::CPUInfo>> System::ReadCPUInfo(
    const Result<std::vector<platform::CPUTimes>>& online) const {
  // cpuinfo is the costliest file of a cycle (the kernel samples every processor's clock to
  // write it) and says the same thing until a processor comes or goes, which changes the
  // processor lines of stat too.
  if (cpuInfo && online && online->size() == cpuInfoOnline) return *cpuInfo;
  auto infos = platform::ReadCPUInfo(roots);
  if (infos && online) {
    cpuInfo = *infos;
    cpuInfoOnline = online->size();
  } else {
    // A list without its count, or a count without its list, cannot be matched next time, so the
    // cache is emptied and the next call reads again.
    cpuInfo.reset();
  }
  return infos;
}

// All or nothing: when swap cannot be read, the memory figures already obtained are dropped with
// it.
Result<Memory> System::GetMemory() const {
  auto vm = getMemory ? getMemory() : platform::ReadVirtualMemory(Files().Meminfo, roots);
  if (!vm) return std::unexpected(vm.error());
  auto swap = getSwap ? getSwap() : platform::ReadSwapMemory();
  if (!swap) return std::unexpected(swap.error());
  return Memory{.Total = vm->Total,
                .Available = vm->Available,
                .Used = vm->Used,
                .Free = vm->Free,
                .SwapTotal = swap->Total,
                .SwapUsed = swap->Used,
                .SwapFree = swap->Free};
}

Result<std::vector<Network>> System::GetNetworks() const {
  auto counters =
      getNetworks ? getNetworks(true) : platform::ReadNetIOCounters(Files().NetDev, true);
  if (!counters) return std::unexpected(counters.error());
  std::vector<Network> networks;
  networks.reserve(counters->size());
  for (auto& c : *counters) {
    networks.push_back({.Name = std::move(c.Name),
                        .BytesSent = c.BytesSent,
                        .BytesRecv = c.BytesRecv,
                        .PacketsSent = c.PacketsSent,
                        .PacketsRecv = c.PacketsRecv,
                        .Errin = c.Errin,
                        .Errout = c.Errout});
  }
  return networks;
}

// Only a failure to list the partitions is returned as an error. Failed I/O counters are logged
// and leave Disks empty, so the partitions already measured are kept.
Result<DiskReadings> System::GetDisks() const {
  auto partitions = getPartitions ? getPartitions(false) : Files().Partitions.Read();
  if (!partitions) return std::unexpected(partitions.error());

  DiskReadings readings;
  readings.Partitions.reserve(partitions->size());
  for (auto& p : *partitions) {
    Partition partition{.Mountpoint = std::move(p.Mountpoint)};
    // The mount point is measured as listed: the table is this process's own mount namespace
    // (see platform::ReadDiskUsage), so no root is put in front of it.
    auto usage = getDiskUsage ? getDiskUsage(partition.Mountpoint)
                              : platform::ReadDiskUsage(partition.Mountpoint);
    if (usage) {
      partition.Total = usage->Total;
      partition.Used = usage->Used;
      partition.Free = usage->Free;
    } else {
      logger->Failure(
          fmt::format("Failed to get disk usage for {}", platform::Quote(partition.Mountpoint)),
          usage.error());
    }
    // A partition whose usage failed is added as well, with its mount point and its sizes as
    // constructed, and so still gets its metrics.
    readings.Partitions.push_back(std::move(partition));
  }

  auto counters = getDiskIO ? getDiskIO({}) : platform::ReadDiskIOCounters(Files().Diskstats);
  if (!counters) {
    logger->Failure("Failed to get the IO counters information", counters.error());
    return readings;
  }
  readings.Disks.reserve(counters->size());
  for (auto& c : *counters) {
    readings.Disks.push_back({.Name = std::move(c.Name),
                              .ReadCount = c.ReadCount,
                              .WriteCount = c.WriteCount,
                              .ReadBytes = c.ReadBytes,
                              .WriteBytes = c.WriteBytes});
  }
  return readings;
}

// Each group is read on its own, so a failure in one leaves the others unaffected and the caller
// gets a Metrics in every case.
Metrics System::Collect(const Context&) const {
  Metrics m;
  if (auto info = GetHostInfo()) {
    m.HostInfo = std::move(*info);
  } else {
    logger->Failure("Failed to get host information", info.error());
  }
  if (auto load = GetLoad()) {
    m.Load = *load;
  } else {
    logger->Failure("Failed to get load", load.error());
  }
  if (auto cpu = GetCPU()) {
    m.CPU = std::move(*cpu);
  } else {
    logger->Failure("Failed to get cpu metrics", cpu.error());
  }
  if (auto memory = GetMemory()) {
    m.Memory = *memory;
  } else {
    logger->Failure("Failed to get memory metrics", memory.error());
  }
  if (auto networks = GetNetworks()) {
    m.Networks = std::move(*networks);
  } else {
    logger->Failure("Failed to get networks metrics", networks.error());
  }
  if (auto disks = GetDisks()) {
    m.Partitions = std::move(disks->Partitions);
    m.Disks = std::move(disks->Disks);
  } else {
    logger->Failure("Failed to get disks metrics", disks.error());
  }
  return m;
}

void collectSystem(const Context& ctx, const System& system, const utils::Tags& baseTags,
                   eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc) {
  // Declared first so that the span covers both the reading and the queueing; its memory figure is
  // taken when the function returns.
  Step step(ctx, kTracerName, kSpanName, memoryAlloc);
  const Metrics m = system.Collect(step.context());

  // This one map serves all the metrics below, and `add` reads it as it stands at the call. A tag
  // must therefore be set before the metrics it belongs to and erased before the next group.
  utils::Tags tags = utils::WithMorvaTag(baseTags);
  // Each value keeps the type it is reported with, whatever the conversions of the variant. The
  // event manager logs its own refusals; a refused metric never stops the others.
  auto add = [&]<typename T>(std::string_view name, T value) {
    (void)events.AddMetric(name, eventmonitoring::MetricValue(std::in_place_type<T>, value), tags);
  };

  const HostInformation& host = m.HostInfo;
  add("system_procs", host.Procs);
  // `add` picks the variant's type from its argument, so the int64_t is spelled out: the bare
  // conditional would give an int. Likewise, the next line passes a view because the string itself
  // would select std::string.
  add("system_virtual", int64_t{host.IsVirtual ? 1 : 0});
  add("system_virtual_type", std::string_view(host.VirtualType));

  add("system_load1", m.Load.Load1);
  add("system_load5", m.Load.Load5);
  add("system_load15", m.Load.Load15);

  add("system_cpu_number", m.CPU.NbCPU);
  add("system_cpu_cores", m.CPU.NbCoresByCPU);
  // Queues one metric per mode and leaves both tags in place for the next call to overwrite. With
  // 4 processors and the total, that makes 5 × 4 = 20 metrics.
  auto cpuUse = [&](const std::string& cpuname, const CPUStat& stat) {
    tags["cpuname"] = cpuname;
    const std::pair<const char*, double> modes[] = {
        {"user", stat.User}, {"system", stat.System}, {"idle", stat.Idle}, {"iowait", stat.Iowait}};
    for (const auto& [mode, seconds] : modes) {
      tags["mode"] = mode;
      add("system_cpu_use", seconds);
    }
  };
  // The total shares the cpuname tag with the single processors, so a sum over all cpuname values
  // would count the same time twice.
  cpuUse("total", m.CPU.Global);
  for (const CPUStat& cpu : m.CPU.CPUS) cpuUse(cpu.Name, cpu);
  // Without these two erasures the memory metrics and all later ones would carry the last
  // processor's name and "iowait".
  tags.erase("cpuname");
  tags.erase("mode");

  add("system_memory_total_bytes", m.Memory.Total);
  add("system_memory_available_bytes", m.Memory.Available);
  add("system_memory_used_bytes", m.Memory.Used);
  add("system_memory_free_bytes", m.Memory.Free);
  add("system_swap_total_bytes", m.Memory.SwapTotal);
  add("system_swap_used_bytes", m.Memory.SwapUsed);
  add("system_swap_free_bytes", m.Memory.SwapFree);

  for (const Network& n : m.Networks) {
    tags["interface"] = n.Name;
    add("system_network_sent_bytes", n.BytesSent);
    add("system_network_recv_bytes", n.BytesRecv);
    add("system_network_sent_packets", n.PacketsSent);
    add("system_network_recv_packets", n.PacketsRecv);
    add("system_network_errin", n.Errin);
    add("system_network_errout", n.Errout);
  }
  // One erasure after the loop is enough, since each pass overwrites the tag; with no interface
  // there is nothing to erase and the call does nothing.
  tags.erase("interface");

  for (const Partition& p : m.Partitions) {
    tags["partition"] = p.Mountpoint;
    add("system_partition_size_total_bytes", p.Total);
    add("system_partition_size_used_bytes", p.Used);
    add("system_partition_size_free_bytes", p.Free);
  }
  tags.erase("partition");

  for (const Disk& d : m.Disks) {
    tags["disk"] = d.Name;
    add("system_disk_read_total", d.ReadCount);
    add("system_disk_write_total", d.WriteCount);
    add("system_disk_read_bytes", d.ReadBytes);
    add("system_disk_write_bytes", d.WriteBytes);
  }
  tags.erase("disk");
}

}  // namespace ostrel::collectdata::system
