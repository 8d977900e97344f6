#include "collectdata/system/system.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectdata/readme_testing.h"
#include "eventmanager/eventmanager.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::system {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/system");

namespace fs = std::filesystem;
using logger::Level;

platform::HostInfo Host(std::string name, std::string role = "", std::string virt = "") {
  return {.Hostname = std::move(name),
          .OS = "linux",
          .Platform = "ubuntu",
          .PlatformFamily = "debian",
          .Procs = 212,
          .VirtualizationSystem = std::move(virt),
          .VirtualizationRole = std::move(role)};
}

struct Case {
  std::string name;
  platform::HostInfo host;
  std::string configured;
  Result<HostInformation> want;
};

TEST(GetHostInfo, AppliesTheConfiguredNameAndRefusesLoopbackNames) {
  const Case cases[] = {
      {"own name", Host("web-01"), "",
       HostInformation{.Hostname = "web-01", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"configured name replaces a loopback one", Host("localhost.localdomain"), "db-01",
       HostInformation{.Hostname = "db-01", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"configured name replaces the own one", Host("web-01"), "front",
       HostInformation{.Hostname = "front", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"name containing localhost later", Host("mylocalhost"), "",
       HostInformation{
           .Hostname = "mylocalhost", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"guest reports its virtualisation", Host("vm-1", "guest", "docker"), "",
       HostInformation{.Hostname = "vm-1",
                       .OS = "linux",
                       .OSFamily = "debian",
                       .Procs = 212,
                       .IsVirtual = true,
                       .VirtualType = "docker"}},
      {"hypervisor host is not virtual", Host("hv-1", "host", "kvm"), "",
       HostInformation{.Hostname = "hv-1", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"localhost", Host("localhost"), "", Fail(kNoHostnameMessage)},
      {"localhost.localdomain", Host("localhost.localdomain"), "", Fail(kNoHostnameMessage)},
      {"configured loopback name", Host("web-01"), "localhost-dev", Fail(kNoHostnameMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System s = NewSystem(nullptr, c.configured);
    s.getHostInfo = [&] { return Result<platform::HostInfo>(c.host); };
    EXPECT_EQ(s.GetHostInfo(), c.want);
  }
}

TEST(GetHostInfo, ReturnsTheReadersErrorUnchanged) {
  System s = NewSystem(nullptr, "configured");
  s.getHostInfo = [] { return Result<platform::HostInfo>(Fail("open /proc: permission denied")); };
  EXPECT_EQ(s.GetHostInfo(), Result<HostInformation>(Fail("open /proc: permission denied")));
  ASSERT_NE(s.logger, nullptr);
}

TEST(GetHostInfo, ReadsTheHostUnderItsRoots) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "proc/sys/kernel");
  std::filesystem::create_directories(dir / "proc/17");
  std::filesystem::create_directories(dir / "proc/self");
  std::filesystem::create_directories(dir / "etc");
  testing::WriteFile(dir / "proc/sys/kernel/hostname", "app-7\n");
  testing::WriteFile(dir / "proc/self/cgroup", "0::/lxc/app-7\n");
  testing::WriteFile(dir / "etc/os-release", "ID=fedora\n");

  System s = NewSystem(nullptr, "");
  s.roots = {.Proc = dir / "proc", .Etc = dir / "etc"};
  EXPECT_EQ(s.GetHostInfo(), Result<HostInformation>(HostInformation{.Hostname = "app-7",
                                                                     .OS = "linux",
                                                                     .OSFamily = "fedora",
                                                                     .Procs = 1,
                                                                     .IsVirtual = true,
                                                                     .VirtualType = "lxc"}));
}

using logger::testing::LogLine;
using logger::testing::RecordingBackend;

// A source whose log goes to a capture.
struct Captured {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  System system = NewSystem(std::make_shared<logger::Logger>(backend), "");
};

using Files = std::map<std::string, std::string>;

// A host under a fresh directory: proc/, etc/ and an empty root/, with the given files; a name
// ending in "/" makes a directory.
class HostTree {
 public:
  explicit HostTree(const Files& files) {
    for (const char* dir : {"proc", "etc", "root"}) fs::create_directory(dir_ / dir);
    for (const auto& [name, content] : files) {
      fs::path path = dir_.path() / name;
      if (name.ends_with('/')) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      testing::WriteFile(path.string(), content);
    }
  }
  platform::HostRoots Roots() const {
    return {.Proc = dir_ / "proc", .Etc = dir_ / "etc", .Root = dir_ / "root"};
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  testing::TempDir dir_;
};

// Captured on a two-processor guest running the agent in a docker container, trimmed.
const Files kHost = {
    {"proc/sys/kernel/hostname", "web-01\n"},
    {"proc/1/", ""},
    {"proc/4242/", ""},
    {"proc/self/cgroup", "0::/docker/4f1c2a\n"},
    {"etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\n"},
    {"proc/loadavg", "4.76 5.08 6.01 5/195 15369\n"},
    {"proc/cpuinfo",
     "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\ncpu cores\t: 2\n\n"
     "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\ncpu cores\t: 2\n\n"},
    {"proc/stat",
     "cpu  702478 0 54881 177104 1063 0 126 384 0 0\n"
     "cpu0 353756 0 26293 87545 200 0 14 187 0 0\n"
     "cpu1 348721 0 28588 89558 862 0 112 197 0 0\n"
     "intr 2614724 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 1 0 0 0 0 937 252\n"
     "ctxt 3375019\nbtime 1710787026\nprocesses 15380\nprocs_running 5\nprocs_blocked 0\n"},
    {"proc/meminfo",
     "MemTotal:       24683612 kB\nMemFree:        18879168 kB\nMemAvailable:   22336128 kB\n"
     "Buffers:            6780 kB\nCached:          3619772 kB\nSwapCached:            0 kB\n"
     "Active(file):    2151352 kB\nInactive(file):  1463064 kB\nSwapTotal:       2097148 kB\n"
     "SwapFree:        1048576 kB\nSReclaimable:     147848 kB\nSUnreclaim:        36252 kB\n"},
    {"proc/net/dev",
     "Inter-|   Receive                                                |  Transmit\n"
     " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
     "drop fifo colls carrier compressed\n"
     "    lo: 45629595   32771    0    0    0     0          0         0 45629595   32771    0 "
     "   0    0     0       0          0\n"
     "  eth0: 25283976     722    3    4    0     0          0         0    30828     368    5 "
     "   6    0     0       0          0\n"},
    {"proc/self/mountinfo",
     "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
     "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
     "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
     "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24683612k\n"
     "50 28 254:0 /srv/data /mnt/data rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
     "51 28 254:0 /srv/data /mnt/data\\040copy rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
     "62 28 259:1 / /var/lib/data rw,noatime - xfs /dev/nvme0n1 rw,attr2,inode64\n"},
    {"proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\txfs\n"},
    {"proc/diskstats",
     "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
     " 254       0 vda 61408 8778 4373842 49931 62643 24356 53539592 235022 0 41648 296810 "
     "31575 35 43756992 11742 3040 114\n"
     " 259       0 nvme0n1 310 0 2480 90 120 0 960 40 0 130 130\n"},
};

// sysinfo and statvfs are system calls, not files of the tree: these stand in for them.
Result<platform::SwapMemory> FakeSwap() {
  return platform::SwapMemory{.Total = 2147479552, .Used = 1073737728, .Free = 1073741824};
}

Result<platform::DiskUsage> FakeUsage(const std::string& path) {
  static const std::map<std::string, platform::DiskUsage> kUsage = {
      {"/", {.Path = "/", .Total = 52576092160, .Free = 30744096768, .Used = 19139551232}},
      {"/mnt/data",
       {.Path = "/mnt/data", .Total = 52576092160, .Free = 30744096768, .Used = 19139551232}},
      {"/var/lib/data",
       {.Path = "/var/lib/data",
        .Total = 1099511627776,
        .Free = 824633720832,
        .Used = 274877906944}},
  };
  auto it = kUsage.find(path);
  if (it == kUsage.end()) return Fail(fmt::format("statvfs {}: permission denied", path));
  return it->second;
}

System FixtureSystem(const HostTree& tree, std::shared_ptr<logger::Logger> log) {
  System s = NewSystem(std::move(log), "");
  s.roots = tree.Roots();
  s.getSwap = FakeSwap;
  s.getDiskUsage = FakeUsage;
  return s;
}

void RequireHundredTicksPerSecond() {
  // The figures below are the captured tick counts divided by 100, the clock rate of every
  // Linux ABI this agent builds for.
  ASSERT_EQ(::sysconf(_SC_CLK_TCK), 100);
}

TEST(Collect, ReadsEveryPartOfAFixtureHost) {
  RequireHundredTicksPerSecond();
  HostTree tree(kHost);
  Captured c;
  System s = FixtureSystem(tree, c.system.logger);

  const Metrics want{
      .HostInfo = {.Hostname = "web-01",
                   .OS = "linux",
                   .OSFamily = "debian",
                   .Procs = 2,
                   .IsVirtual = true,
                   .VirtualType = "docker"},
      .Load = {4.76, 5.08, 6.01},
      .CPU = {.NbCPU = 2,
              .NbCoresByCPU = 1,
              .Global = {"cpu", 7024.78, 548.81, 1771.04, 10.63},
              .CPUS = {{"cpu0", 3537.56, 262.93, 875.45, 2},
                       {"cpu1", 3487.21, 285.88, 895.58, 8.62}}},
      .Memory = {.Total = 25276018688,
                 .Available = 22872195072,
                 .Used = 2078765056,
                 .Free = 19332268032,
                 .SwapTotal = 2147479552,
                 .SwapUsed = 1073737728,
                 .SwapFree = 1073741824},
      .Networks = {{"lo", 45629595, 45629595, 32771, 32771, 0, 0},
                   {"eth0", 30828, 25283976, 368, 722, 3, 5}},
      .Partitions = {{"/", 52576092160, 19139551232, 30744096768, ""},
                     {"/mnt/data", 52576092160, 19139551232, 30744096768, ""},
                     {"/mnt/data copy", 0, 0, 0, ""},
                     {"/var/lib/data", 1099511627776, 274877906944, 824633720832, ""}},
      .Disks = {{"vda", 61408, 62643, 2239407104, 27412271104},
                {"nvme0n1", 310, 120, 2480 * 512, 960 * 512}},
  };
  EXPECT_EQ(s.Collect(Context{}), want);
  EXPECT_EQ(c.backend->Lines(),
            (std::vector<LogLine>{
                {Level::Error, "Failed to get disk usage for \"/mnt/data copy\""},
                {Level::Debug, "statvfs /mnt/data copy: permission denied"},
            }));
}

template <typename T>
std::function<T> Failing(std::string message) {
  return [message](auto&&...) { return Fail(message); };
}

TEST(GetCPU, CountsAndTimes) {
  using Infos = std::vector<platform::CPUInfo>;
  using Times = std::vector<platform::CPUTimes>;
  const Times total = {
      {.CPU = "cpu", .User = 10, .Nice = 1, .System = 20, .Idle = 30, .Iowait = 4, .Steal = 9}};
  const Times each = {{.CPU = "cpu0", .User = 6, .System = 11, .Idle = 14, .Iowait = 1},
                      {.CPU = "cpu1", .User = 4, .System = 9, .Idle = 16, .Iowait = 3}};
  const CPUStat global{"cpu", 10, 20, 30, 4};
  const struct {
    std::string name;
    Result<Infos> infos;
    Result<Times> totals;
    Result<Times> perCPU;
    Result<CPU> want;
    std::vector<LogLine> logs;
  } cases[] = {
      {"two processors",
       Infos{{0, 1}, {1, 1}},
       total,
       each,
       CPU{2, 1, global, {{"cpu0", 6, 11, 14, 1}, {"cpu1", 4, 9, 16, 3}}},
       {}},
      // The core count is the first entry's, whatever the others say.
      {"cores of the first entry",
       Infos{{0, 3}, {1, 5}, {2, 5}},
       total,
       each,
       CPU{3, 3, global, {{"cpu0", 6, 11, 14, 1}, {"cpu1", 4, 9, 16, 3}}},
       {}},
      {"processors unreadable",
       Infos{{0, 1}, {1, 1}},
       total,
       Fail("read /proc/stat: EIO"),
       CPU{2, 1, global, {}},
       {{Level::Error, "Failed to get global CPUs information"},
        {Level::Debug, "read /proc/stat: EIO"}}},
      {"no processor entry", Infos{}, total, each, Fail("the host lists no processor"), {}},
      {"no total line",
       Infos{{0, 1}},
       Times{},
       each,
       Fail("the host gives no total processor times"),
       {}},
      {"cpuinfo unreadable",
       Fail("open /proc/cpuinfo: denied"),
       total,
       each,
       Fail("open /proc/cpuinfo: denied"),
       {}},
      {"stat unreadable",
       Infos{{0, 1}},
       Fail("open /proc/stat: denied"),
       each,
       Fail("open /proc/stat: denied"),
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c;
    c.system.getCPUInfo = [&] { return tc.infos; };
    c.system.getCPUTimes = [&](bool perCPU) { return perCPU ? tc.perCPU : tc.totals; };
    EXPECT_EQ(c.system.GetCPU(), tc.want);
    EXPECT_EQ(c.backend->Lines(), tc.logs);
  }
}

TEST(GetCPU, ProcessorEntriesAreReadAgainWhenAProcessorComesOrGoes) {
  RequireHundredTicksPerSecond();
  HostTree tree(kHost);
  Captured c;
  System s = FixtureSystem(tree, c.system.logger);
  auto entries = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("processor\t: {}\n\n", i);
    return text;
  };
  auto stat = [](int n) {
    std::string text = "cpu  702478 0 54881 177104 1063 0 126 384 0 0\n";
    for (int i = 0; i < n; ++i) text += fmt::format("cpu{} 1 0 1 1 0 0 0 0 0 0\n", i);
    return text + "ctxt 3375019\n";
  };
  // "<processors>x<cores>", or the error.
  auto counts = [&]() -> std::string {
    auto cpu = s.GetCPU();
    if (!cpu) return cpu.error().message;
    return fmt::format("{}x{}", cpu->NbCPU, cpu->NbCoresByCPU);
  };
  const std::string cpuinfo = tree.Path("proc/cpuinfo");
  const std::string statFile = tree.Path("proc/stat");

  testing::WriteFile(cpuinfo, entries(2));
  testing::WriteFile(statFile, stat(2));
  EXPECT_EQ(counts(), "2x1");
  // The same processor lines in stat: the entries of the last reading stand (a fixture can make
  // the two files disagree; the kernel cannot).
  testing::WriteFile(cpuinfo, entries(5));
  EXPECT_EQ(counts(), "2x1");
  // A processor comes online: both files change, and the entries are read again.
  testing::WriteFile(cpuinfo, entries(3));
  testing::WriteFile(statFile, stat(3));
  EXPECT_EQ(counts(), "3x1");
  // An unreadable cpuinfo is reported, not hidden behind the last good reading.
  std::filesystem::remove(cpuinfo);
  testing::WriteFile(statFile, stat(2));
  const std::string missing = "open " + cpuinfo + ": no such file or directory";
  EXPECT_EQ(counts(), missing);
  testing::WriteFile(statFile, stat(3));
  EXPECT_EQ(counts(), missing);
}

TEST(GetMemory, MemoryThenSwap) {
  const platform::VirtualMemory vm{.Total = 1000,
                                   .Available = 700,
                                   .Used = 250,
                                   .Free = 600,
                                   .Buffers = 50,
                                   .Cached = 90,
                                   .SReclaimable = 10};
  const platform::SwapMemory swap{.Total = 400, .Used = 100, .Free = 300};
  const struct {
    std::string name;
    Result<platform::VirtualMemory> vm;
    Result<platform::SwapMemory> swap;
    Result<Memory> want;
  } cases[] = {
      {"both", vm, swap, Memory{1000, 700, 250, 600, 400, 100, 300}},
      {"memory fails", Fail("open /proc/meminfo: denied"), swap,
       Fail("open /proc/meminfo: denied")},
      {"swap fails", vm, Fail("sysinfo: bad address"), Fail("sysinfo: bad address")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    System s = NewSystem(nullptr, "");
    s.getMemory = [&] { return tc.vm; };
    s.getSwap = [&] { return tc.swap; };
    EXPECT_EQ(s.GetMemory(), tc.want);
  }
}

TEST(GetDisks, PartitionsKeepTheirPlaceWhenTheirUsageFails) {
  Captured c;
  bool countersRead = false;
  c.system.getPartitions = [](bool all) -> Result<std::vector<platform::PartitionStat>> {
    if (all) return Fail("asked for every mount");
    return std::vector<platform::PartitionStat>{{"/dev/sda1", "/", "ext4", "rw"},
                                                {"/dev/sdb1", "/srv/a\tb", "xfs", "rw"},
                                                {"/dev/sdb1", "/srv/c", "xfs", "rw"}};
  };
  c.system.getDiskUsage = [](const std::string& path) -> Result<platform::DiskUsage> {
    if (path == "/srv/a\tb") return Fail("statvfs /srv/a\tb: permission denied");
    return platform::DiskUsage{.Path = path, .Total = 100, .Free = 30, .Used = 60};
  };
  c.system.getDiskIO =
      [&](std::span<const std::string> names) -> Result<std::vector<platform::DiskIOCounters>> {
    countersRead = true;
    if (!names.empty()) return Fail("asked for some devices only");
    return std::vector<platform::DiskIOCounters>{{.Name = "sda",
                                                  .ReadCount = 1,
                                                  .MergedReadCount = 7,
                                                  .WriteCount = 2,
                                                  .ReadBytes = 512,
                                                  .WriteBytes = 1024,
                                                  .IoTime = 9}};
  };
  EXPECT_EQ(c.system.GetDisks(),
            Result<DiskReadings>(DiskReadings{.Partitions = {{"/", 100, 60, 30, ""},
                                                             {"/srv/a\tb", 0, 0, 0, ""},
                                                             {"/srv/c", 100, 60, 30, ""}},
                                              .Disks = {{"sda", 1, 2, 512, 1024}}}));
  EXPECT_TRUE(countersRead);
  EXPECT_EQ(c.backend->Lines(),
            (std::vector<LogLine>{{Level::Error, "Failed to get disk usage for \"/srv/a\\tb\""},
                                  {Level::Debug, "statvfs /srv/a\tb: permission denied"}}));
}

TEST(GetDisks, CountersFailureKeepsThePartitions) {
  Captured c;
  c.system.getPartitions = [](bool) -> Result<std::vector<platform::PartitionStat>> {
    return std::vector<platform::PartitionStat>{{"/dev/sda1", "/", "ext4", "rw"}};
  };
  c.system.getDiskUsage = [](const std::string& path) -> Result<platform::DiskUsage> {
    return platform::DiskUsage{.Path = path, .Total = 100, .Free = 30, .Used = 60};
  };
  c.system.getDiskIO =
      Failing<Result<std::vector<platform::DiskIOCounters>>(std::span<const std::string>)>(
          "open /proc/diskstats: denied");
  EXPECT_EQ(c.system.GetDisks(),
            Result<DiskReadings>(DiskReadings{.Partitions = {{"/", 100, 60, 30, ""}}}));
  EXPECT_EQ(c.backend->Lines(),
            (std::vector<LogLine>{{Level::Error, "Failed to get the IO counters information"},
                                  {Level::Debug, "open /proc/diskstats: denied"}}));
}

TEST(GetDisks, NoPartitionListNoDisks) {
  Captured c;
  bool countersRead = false;
  c.system.getPartitions =
      Failing<Result<std::vector<platform::PartitionStat>>(bool)>("open /proc/self/mounts: gone");
  c.system.getDiskIO =
      [&](std::span<const std::string>) -> Result<std::vector<platform::DiskIOCounters>> {
    countersRead = true;
    return std::vector<platform::DiskIOCounters>{};
  };
  EXPECT_EQ(c.system.GetDisks(), Result<DiskReadings>(Fail("open /proc/self/mounts: gone")));
  EXPECT_FALSE(countersRead);
  EXPECT_EQ(c.backend->Lines(), std::vector<LogLine>{});
}

using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;

const utils::Tags kBaseTags = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};

// Expected metrics name only the tags beyond the base tags and "_morva".
Metric Row(std::string name, eventmonitoring::MetricValue value, utils::Tags extra = {}) {
  utils::Tags tags = kBaseTags;
  tags["_morva"] = "tavo";
  for (auto& [tag, text] : extra) tags[tag] = std::move(text);
  return {std::move(name), std::move(value), std::move(tags)};
}

std::vector<Metric> CollectInto(const System& s, const utils::Tags& base) {
  RecordingSink sink;
  collectSystem(Context{}, s, base, sink);
  return sink.Metrics();
}

TEST(CollectSystem, QueuesEveryMetricInOrderWithItsTags) {
  RequireHundredTicksPerSecond();
  HostTree tree(kHost);
  const System s = FixtureSystem(tree, nullptr);
  const std::vector<Metric> want = {
      Row("system_procs", uint64_t{2}),
      Row("system_virtual", int64_t{1}),
      Row("system_virtual_type", std::string("docker")),
      Row("system_load1", 4.76),
      Row("system_load5", 5.08),
      Row("system_load15", 6.01),
      Row("system_cpu_number", int64_t{2}),
      Row("system_cpu_cores", int32_t{1}),
      Row("system_cpu_use", 7024.78, {{"cpuname", "total"}, {"mode", "user"}}),
      Row("system_cpu_use", 548.81, {{"cpuname", "total"}, {"mode", "system"}}),
      Row("system_cpu_use", 1771.04, {{"cpuname", "total"}, {"mode", "idle"}}),
      Row("system_cpu_use", 10.63, {{"cpuname", "total"}, {"mode", "iowait"}}),
      Row("system_cpu_use", 3537.56, {{"cpuname", "cpu0"}, {"mode", "user"}}),
      Row("system_cpu_use", 262.93, {{"cpuname", "cpu0"}, {"mode", "system"}}),
      Row("system_cpu_use", 875.45, {{"cpuname", "cpu0"}, {"mode", "idle"}}),
      Row("system_cpu_use", 2.0, {{"cpuname", "cpu0"}, {"mode", "iowait"}}),
      Row("system_cpu_use", 3487.21, {{"cpuname", "cpu1"}, {"mode", "user"}}),
      Row("system_cpu_use", 285.88, {{"cpuname", "cpu1"}, {"mode", "system"}}),
      Row("system_cpu_use", 895.58, {{"cpuname", "cpu1"}, {"mode", "idle"}}),
      Row("system_cpu_use", 8.62, {{"cpuname", "cpu1"}, {"mode", "iowait"}}),
      Row("system_memory_total_bytes", uint64_t{25276018688}),
      Row("system_memory_available_bytes", uint64_t{22872195072}),
      Row("system_memory_used_bytes", uint64_t{2078765056}),
      Row("system_memory_free_bytes", uint64_t{19332268032}),
      Row("system_swap_total_bytes", uint64_t{2147479552}),
      Row("system_swap_used_bytes", uint64_t{1073737728}),
      Row("system_swap_free_bytes", uint64_t{1073741824}),
      Row("system_network_sent_bytes", uint64_t{45629595}, {{"interface", "lo"}}),
      Row("system_network_recv_bytes", uint64_t{45629595}, {{"interface", "lo"}}),
      Row("system_network_sent_packets", uint64_t{32771}, {{"interface", "lo"}}),
      Row("system_network_recv_packets", uint64_t{32771}, {{"interface", "lo"}}),
      Row("system_network_errin", uint64_t{0}, {{"interface", "lo"}}),
      Row("system_network_errout", uint64_t{0}, {{"interface", "lo"}}),
      Row("system_network_sent_bytes", uint64_t{30828}, {{"interface", "eth0"}}),
      Row("system_network_recv_bytes", uint64_t{25283976}, {{"interface", "eth0"}}),
      Row("system_network_sent_packets", uint64_t{368}, {{"interface", "eth0"}}),
      Row("system_network_recv_packets", uint64_t{722}, {{"interface", "eth0"}}),
      Row("system_network_errin", uint64_t{3}, {{"interface", "eth0"}}),
      Row("system_network_errout", uint64_t{5}, {{"interface", "eth0"}}),
      Row("system_partition_size_total_bytes", uint64_t{52576092160}, {{"partition", "/"}}),
      Row("system_partition_size_used_bytes", uint64_t{19139551232}, {{"partition", "/"}}),
      Row("system_partition_size_free_bytes", uint64_t{30744096768}, {{"partition", "/"}}),
      Row("system_partition_size_total_bytes", uint64_t{52576092160}, {{"partition", "/mnt/data"}}),
      Row("system_partition_size_used_bytes", uint64_t{19139551232}, {{"partition", "/mnt/data"}}),
      Row("system_partition_size_free_bytes", uint64_t{30744096768}, {{"partition", "/mnt/data"}}),
      Row("system_partition_size_total_bytes", uint64_t{0}, {{"partition", "/mnt/data copy"}}),
      Row("system_partition_size_used_bytes", uint64_t{0}, {{"partition", "/mnt/data copy"}}),
      Row("system_partition_size_free_bytes", uint64_t{0}, {{"partition", "/mnt/data copy"}}),
      Row("system_partition_size_total_bytes", uint64_t{1099511627776},
          {{"partition", "/var/lib/data"}}),
      Row("system_partition_size_used_bytes", uint64_t{274877906944},
          {{"partition", "/var/lib/data"}}),
      Row("system_partition_size_free_bytes", uint64_t{824633720832},
          {{"partition", "/var/lib/data"}}),
      Row("system_disk_read_total", uint64_t{61408}, {{"disk", "vda"}}),
      Row("system_disk_write_total", uint64_t{62643}, {{"disk", "vda"}}),
      Row("system_disk_read_bytes", uint64_t{2239407104}, {{"disk", "vda"}}),
      Row("system_disk_write_bytes", uint64_t{27412271104}, {{"disk", "vda"}}),
      Row("system_disk_read_total", uint64_t{310}, {{"disk", "nvme0n1"}}),
      Row("system_disk_write_total", uint64_t{120}, {{"disk", "nvme0n1"}}),
      Row("system_disk_read_bytes", uint64_t{1269760}, {{"disk", "nvme0n1"}}),
      Row("system_disk_write_bytes", uint64_t{491520}, {{"disk", "nvme0n1"}}),
  };
  EXPECT_TRUE(SameMetrics(CollectInto(s, kBaseTags), want));
}

TEST(CollectSystem, ItemTagsNeverReachTheNextList) {
  // An interface list without partitions, then disks: "interface" must be gone by the disks,
  // and a configured tag that an item tag shadows is not restored (the item tags own the name).
  System s = NewSystem(nullptr, "web-01");
  s.getHostInfo = [] {
    return Result<platform::HostInfo>(platform::HostInfo{.Hostname = "h", .OS = "linux"});
  };
  s.getLoadAvg = [] { return Result<platform::LoadAvg>(platform::LoadAvg{}); };
  s.getCPUInfo = Failing<Result<std::vector<platform::CPUInfo>>()>("no cpuinfo");
  s.getMemory = Failing<Result<platform::VirtualMemory>()>("no meminfo");
  s.getNetworks = [](bool) {
    return Result<std::vector<platform::NetIOCounters>>({{.Name = "eth0", .BytesSent = 7}});
  };
  s.getPartitions = [](bool) {
    return Result<std::vector<platform::PartitionStat>>(std::vector<platform::PartitionStat>{});
  };
  s.getDiskIO = [](std::span<const std::string>) {
    return Result<std::vector<platform::DiskIOCounters>>({{.Name = "sda", .ReadCount = 4}});
  };
  const utils::Tags base = {{"hostname", "web-01"}, {"mode", "prod"}};
  const std::vector<Metric> got = CollectInto(s, base);
  ASSERT_EQ(got.size(), 3u + 3 + 2 + 4 + 7 + 6 + 4);
  EXPECT_EQ(
      got[8],
      (Metric{
          "system_cpu_use",
          0.0,
          {{"_morva", "tavo"}, {"cpuname", "total"}, {"hostname", "web-01"}, {"mode", "user"}}}));
  EXPECT_EQ(got[12], (Metric{"system_memory_total_bytes",
                             uint64_t{0},
                             {{"_morva", "tavo"}, {"hostname", "web-01"}}}));
  EXPECT_EQ(got[19], (Metric{"system_network_sent_bytes",
                             uint64_t{7},
                             {{"_morva", "tavo"}, {"hostname", "web-01"}, {"interface", "eth0"}}}));
  EXPECT_EQ(got[25], (Metric{"system_disk_read_total",
                             uint64_t{4},
                             {{"_morva", "tavo"}, {"disk", "sda"}, {"hostname", "web-01"}}}));
  EXPECT_EQ(got[28], (Metric{"system_disk_write_bytes",
                             uint64_t{0},
                             {{"_morva", "tavo"}, {"disk", "sda"}, {"hostname", "web-01"}}}));
}

class FixedClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::milliseconds(250);
  }
};

std::unique_ptr<eventmanager::EventManager> QuietEventManager() {
  configurator::OutputConfig output;
  output.SendMaxEvents = 65535;  // never sends while the test adds
  return std::make_unique<eventmanager::EventManager>(output, nullptr, nullptr, nullptr,
                                                      std::make_shared<FixedClock>());
}

std::vector<std::string> Lines(eventmanager::EventManager& manager) {
  std::vector<std::string> lines;
  for (const auto& event : manager.GetEvents(false)) lines.push_back(event.Content);
  return lines;
}

TEST(CollectSystem, UnreadableFilesQueueZeroFiguresAndLogTheFailures) {
  // Every file the readers need is a directory: it opens, and every read of it fails.
  HostTree tree({{"proc/loadavg/", ""},
                 {"proc/cpuinfo/", ""},
                 {"proc/stat/", ""},
                 {"proc/meminfo/", ""},
                 {"proc/net/dev/", ""},
                 {"proc/self/mountinfo/", ""},
                 {"proc/self/mounts/", ""},
                 {"proc/diskstats/", ""}});
  Captured c;
  c.system.roots = tree.Roots();
  c.system.getHostInfo = [] { return Result<platform::HostInfo>(Fail("open /proc: denied")); };
  c.system.getSwap = FakeSwap;
  auto manager = QuietEventManager();

  collectSystem(Context{}, c.system, kBaseTags, *manager);

  const std::string head = "1700000000000000// ";
  const std::string tags = "{_morva=tavo,hostname=web-01,os=linux,osfamily=debian}";
  const std::string total = "{_morva=tavo,cpuname=total,hostname=web-01,mode=";
  const std::string rest = ",os=linux,osfamily=debian}";
  EXPECT_EQ(Lines(*manager), (std::vector<std::string>{
                                 head + "system_procs" + tags + " 0",
                                 head + "system_virtual" + tags + " 0",
                                 head + "system_virtual_type" + tags + " \"\"",
                                 head + "system_load1" + tags + " 0.000000",
                                 head + "system_load5" + tags + " 0.000000",
                                 head + "system_load15" + tags + " 0.000000",
                                 head + "system_cpu_number" + tags + " 0",
                                 head + "system_cpu_cores" + tags + " 0",
                                 head + "system_cpu_use" + total + "user" + rest + " 0.000000",
                                 head + "system_cpu_use" + total + "system" + rest + " 0.000000",
                                 head + "system_cpu_use" + total + "idle" + rest + " 0.000000",
                                 head + "system_cpu_use" + total + "iowait" + rest + " 0.000000",
                                 head + "system_memory_total_bytes" + tags + " 0",
                                 head + "system_memory_available_bytes" + tags + " 0",
                                 head + "system_memory_used_bytes" + tags + " 0",
                                 head + "system_memory_free_bytes" + tags + " 0",
                                 head + "system_swap_total_bytes" + tags + " 0",
                                 head + "system_swap_used_bytes" + tags + " 0",
                                 head + "system_swap_free_bytes" + tags + " 0",
                             }));
  EXPECT_EQ(c.backend->Lines(),
            (std::vector<LogLine>{
                {Level::Error, "Failed to get host information"},
                {Level::Debug, "open /proc: denied"},
                {Level::Error, "Failed to get load"},
                {Level::Debug, "read " + tree.Path("proc/loadavg") + ": is a directory"},
                {Level::Error, "Failed to get cpu metrics"},
                {Level::Debug, "read " + tree.Path("proc/cpuinfo") + ": is a directory"},
                {Level::Error, "Failed to get memory metrics"},
                {Level::Debug, "read " + tree.Path("proc/meminfo") + ": is a directory"},
                {Level::Error, "Failed to get networks metrics"},
                {Level::Debug, "read " + tree.Path("proc/net/dev") + ": is a directory"},
                {Level::Error, "Failed to get disks metrics"},
                {Level::Debug, "read " + tree.Path("proc/self/mounts") + ": is a directory"},
            }));
}

TEST(CollectSystem, QueuesOnTheEventManager) {
  RequireHundredTicksPerSecond();
  HostTree tree(kHost);
  const System s = FixtureSystem(tree, nullptr);
  auto manager = QuietEventManager();
  collectSystem(Context{}, s, kBaseTags, *manager);
  const std::vector<std::string> lines = Lines(*manager);
  ASSERT_EQ(lines.size(), 59u);
  const std::string head = "1700000000000000// ";
  EXPECT_EQ(lines[2], head +
                          "system_virtual_type{_morva=tavo,hostname=web-01,os=linux,"
                          "osfamily=debian} \"docker\"");
  EXPECT_EQ(lines[8], head +
                          "system_cpu_use{_morva=tavo,cpuname=total,hostname=web-01,mode=user,"
                          "os=linux,osfamily=debian} 7024.780000");
  EXPECT_EQ(lines[45], head +
                           "system_partition_size_total_bytes{_morva=tavo,hostname=web-01,os="
                           "linux,osfamily=debian,partition=/mnt/data copy} 0");
  EXPECT_EQ(lines[58], head +
                           "system_disk_write_bytes{_morva=tavo,disk=nvme0n1,hostname=web-01,"
                           "os=linux,osfamily=debian} 491520");
}

TEST(CollectSystem, TracesItsWorkUnderTheCycleSpan) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  struct Restore {
    ~Restore() { tracing::SetProvider(nullptr); }
  } restore;

  System s = NewSystem(nullptr, "web-01");
  s.getHostInfo = Failing<Result<platform::HostInfo>()>("x");
  s.getLoadAvg = Failing<Result<platform::LoadAvg>()>("x");
  s.getCPUInfo = Failing<Result<std::vector<platform::CPUInfo>>()>("x");
  s.getMemory = Failing<Result<platform::VirtualMemory>()>("x");
  s.getNetworks = Failing<Result<std::vector<platform::NetIOCounters>>(bool)>("x");
  s.getPartitions = Failing<Result<std::vector<platform::PartitionStat>>(bool)>("x");

  auto cycle = tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  RecordingSink sink;
  collectSystem(cycle.context, s, {}, sink);
  cycle.span->End();

  EXPECT_EQ(sink.Metrics().size(), 19u);
  const std::vector<tracing::SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const tracing::SpanData& span = spans[0];
  EXPECT_EQ(span.name, "collectSystem");
  EXPECT_EQ(span.scope, "ostrel-agent/collector/system");
  EXPECT_EQ(span.context.trace_id, cycle.span->context().trace_id);
  EXPECT_EQ(span.parent_span_id, cycle.span->context().span_id);
  const tracing::AttributeValue* alloc = span.FindAttribute("memory_alloc");
  ASSERT_NE(alloc, nullptr);
  ASSERT_TRUE(std::holds_alternative<int64_t>(*alloc));
  EXPECT_GE(std::get<int64_t>(*alloc), 0);
  EXPECT_EQ(spans[1].name, "Collect");
}

}  // namespace
}  // namespace ostrel::collectdata::system
