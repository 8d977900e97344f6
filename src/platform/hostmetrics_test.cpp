/*
 * Feeds small fixture trees and fake system calls to the host metric readers and compares the
 * whole result, value or error text, with an expected one. ProcTree writes the files of a case
 * under a temporary proc root, whose HostRoots then go to the reader under test; AtRoot puts that
 * root's path into error texts written before it was known. Most tests loop over a table of named
 * cases, with the name traced so that a failure points to its row. Swap and disk usage do not come
 * from a root, so their tests hand in a lambda in place of sysinfo or statvfs. The tests of
 * HostFiles and KeptPartitions rewrite files between readings and count open descriptors or pread
 * calls to show what is kept and what is read afresh.
 */
#include "platform/hostmetrics.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel {

// Failures show the figures, not the bytes of the records.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  // The value is printed through PrintToString, which finds the PrintTo overloads below by
  // argument-dependent lookup when the template is instantiated, so they may be declared after
  // this point. A vector is printed element by element in the same way.
  if (result) {
    *os << ::testing::PrintToString(*result);
  } else {
    *os << "error " << ::testing::PrintToString(result.error().message);
  }
}

namespace platform {

// These overloads stand in the namespace of their types, not in the unnamed one further down,
// because that is where argument-dependent lookup searches. Doubled braces are fmt's escape for
// one literal brace: LoadAvg{0, 0.01, 12.5} prints as {0 0.01 12.5}.
void PrintTo(const LoadAvg& l, std::ostream* os) {
  *os << fmt::format("{{{} {} {}}}", l.Load1, l.Load5, l.Load15);
}
// Both numbers carry a label, since an entry such as {1 1} would not show which one is the
// processor.
void PrintTo(const CPUInfo& c, std::ostream* os) {
  *os << fmt::format("{{CPU {} Cores {}}}", c.CPU, c.Cores);
}
// The ten figures come in the order of a line of the stat file, so a failure can be compared with
// the fixture column by column. They are seconds, though, not the ticks the fixture holds.
void PrintTo(const CPUTimes& t, std::ostream* os) {
  *os << fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", t.CPU, t.User, t.Nice, t.System,
                     t.Idle, t.Iowait, t.Irq, t.Softirq, t.Steal, t.Guest, t.GuestNice);
}
// Figures are in bytes, while the meminfo fixtures are in kB: divide by 1024 to find a printed
// number in its fixture.
void PrintTo(const VirtualMemory& m, std::ostream* os) {
  *os << fmt::format(
      "{{Total {} Available {} Used {} Free {} Buffers {} Cached {} SReclaimable {}}}", m.Total,
      m.Available, m.Used, m.Free, m.Buffers, m.Cached, m.SReclaimable);
}
// Printed in the order of the struct, where Used comes before Free.
void PrintTo(const SwapMemory& s, std::ostream* os) {
  *os << fmt::format("{{Total {} Used {} Free {}}}", s.Total, s.Used, s.Free);
}
// Sent comes before received for bytes and packets, as in the struct. A line of net/dev has the
// receive columns first, so the two cannot be compared from left to right.
void PrintTo(const NetIOCounters& n, std::ostream* os) {
  *os << fmt::format("{{{} {} {} {} {} {} {} {} {}}}", n.Name, n.BytesSent, n.BytesRecv,
                     n.PacketsSent, n.PacketsRecv, n.Errin, n.Errout, n.Dropin, n.Dropout);
}
// Source and mount point are quoted because a decoded mount point can hold blanks or tabs, as
// "/mnt/data copy" does below; without quotes it would run into the fields beside it.
void PrintTo(const PartitionStat& p, std::ostream* os) {
  *os << fmt::format("{{\"{}\" \"{}\" {} {}}}", p.Device, p.Mountpoint, p.Fstype, p.Opts);
}
// Total comes first, then Free and Used, so the gap left by reserved blocks can be worked out from
// the printed line: Total - Free - Used.
void PrintTo(const DiskUsage& u, std::ostream* os) {
  *os << fmt::format("{{{} Total {} Free {} Used {}}}", u.Path, u.Total, u.Free, u.Used);
}
// The order is the struct's: the operation counts of both directions, then bytes, then times. A
// line of diskstats instead gives the four read columns together and then the four write columns,
// and it counts sectors where this prints bytes.
void PrintTo(const DiskIOCounters& d, std::ostream* os) {
  *os << fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {}}}", d.Name, d.ReadCount,
                     d.MergedReadCount, d.WriteCount, d.MergedWriteCount, d.ReadBytes, d.WriteBytes,
                     d.ReadTime, d.WriteTime, d.IopsInProgress, d.IoTime, d.WeightedIO);
}

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A proc root under a fresh directory holding the given files; a name ending in "/" makes a
// directory (which open(2) accepts and read(2) refuses: an unreadable file).
class ProcTree {
 public:
  // The proc directory is made even for an empty list, so a tree without files still has a root in
  // which a reader can look for a file and not find it.
  explicit ProcTree(const Files& files) {
    fs::create_directory(dir_ / "proc");
    for (const auto& [name, content] : files) {
      fs::path path = dir_.path() / "proc" / name;
      // The content given with such a name is ignored. A directory stands in for an unreadable
      // file because removing permissions would not stop a test that runs as root.
      if (name.ends_with('/')) {
        fs::create_directories(path);
        continue;
      }
      // Names such as "self/mountinfo" or "net/dev" need their parent first. For a plain name the
      // parent is the proc directory itself, which exists already, and the call does nothing.
      fs::create_directories(path.parent_path());
      testing::WriteFile(path.string(), content);
    }
  }
  // Sets the proc root alone; the other members of HostRoots keep their defaults, so a test has to
  // give every proc file its reader needs.
  HostRoots Roots() const { return {.Proc = dir_ / "proc"}; }
  // Builds the same text a reader puts into its error messages for that file, which is why
  // expected errors can be made from it: Path("net/dev") is the proc root followed by "/net/dev".
  std::string Path(const std::string& name) const { return dir_ / ("proc/" + name); }

 private:
  // As a member it is constructed before the constructor's body runs, which creates the proc
  // directory inside it. A tree has to stay in scope for as long as its files are read.
  testing::TempDir dir_;
};

// Captured on a two-processor guest, trimmed to the lines that matter plus a few neighbours.
const char kCPUInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model name\t: AMD EPYC\n"
    "siblings\t: 2\n"
    "core id\t\t: 0\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr\n"
    "power management:\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model name\t: AMD EPYC\n"
    "siblings\t: 2\n"
    "core id\t\t: 1\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr\n"
    "power management:\n"
    "\n";

// The total line has two blanks after "cpu" and the processor lines one, so the reader must accept
// runs of blanks. The lines from "intr" on belong to neither reading and must be passed over.
const char kStat[] =
    "cpu  702478 12 54881 177104 1063 0 126 384 0 0\n"
    "cpu0 353756 5 26293 87545 200 0 14 187 0 0\n"
    "cpu1 348721 7 28588 89558 862 0 112 197 0 0\n"
    "intr 2614724 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 1 0 0 0 0 937 252\n"
    "ctxt 3375019\n"
    "btime 1710787026\n"
    "processes 15380\n"
    "procs_running 5\n"
    "procs_blocked 0\n"
    "softirq 1460377 0 272155 2 1 0 0 47 0 0 1188172\n";

// Expected errors name files as "PROC/<name>"; this puts the tree's proc root in their place.
template <typename T>
Result<T> AtRoot(const Result<T>& want, const ProcTree& tree) {
  // Success values pass through unchanged, and so do errors that name no file under the root, so
  // one call serves every row of a table.
  if (want || !want.error().message.starts_with("PROC/")) return want;
  // Dropping four characters removes "PROC" and keeps the slash: "PROC/stat: malformed line"
  // becomes the tree's proc root followed by "/stat: malformed line".
  return Fail(tree.Roots().Proc + want.error().message.substr(4));
}

// Takes the tick rate of the machine running the test instead of assuming 100, as the reader does.
// At 100 ticks per second 702478 ticks are 7024.78 s. Results are compared with ==, so this must
// stay one division: multiplying by a reciprocal could differ in the last bit.
double Seconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes the figures in the order of the file. Fields without a figure stay zero, which is what an
// older kernel's shorter line must give: {1, 2, 3, 4} sets User, Nice, System and Idle and leaves
// the other six alone.
CPUTimes Times(std::string name, std::vector<uint64_t> ticks) {
  CPUTimes t{.CPU = std::move(name)};
  double* fields[] = {&t.User, &t.Nice,    &t.System, &t.Idle,  &t.Iowait,
                      &t.Irq,  &t.Softirq, &t.Steal,  &t.Guest, &t.GuestNice};
  // Nothing checks the length here: the array holds ten pointers, so a list of more than ten
  // figures would write through a pointer beyond its end.
  for (size_t i = 0; i < ticks.size(); ++i) *fields[i] = Seconds(ticks[i]);
  return t;
}

// The run-queue and last-pid fields after the three averages are not needed, and neither is a
// final newline. An empty file is an error quoting an empty line, not a reading of three zeros,
// which would look like an idle host.
TEST(ReadLoadAvg, ReadsTheThreeAverages) {
  const struct {
    std::string name;
    std::string content;
    Result<LoadAvg> want;
  } cases[] = {
      {"captured", "4.76 5.08 6.01 5/195 15369\n", LoadAvg{4.76, 5.08, 6.01}},
      {"no line terminator", "0.00 0.01 12.50 1/80 11206", LoadAvg{0, 0.01, 12.5}},
      {"two figures only", "0.20 0.18\n", Fail("PROC/loadavg: malformed line \"0.20 0.18\"")},
      {"not a number", "0.20 x 0.12 1/80 1\n",
       Fail("PROC/loadavg: malformed line \"0.20 x 0.12 1/80 1\"")},
      {"empty", "", Fail("PROC/loadavg: malformed line \"\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree(Files{{"loadavg", c.content}});
    EXPECT_EQ(ReadLoadAvg(tree.Roots()), AtRoot(c.want, tree));
  }
}

// The two trees fail at different steps: in the first, open finds nothing; in the second, open
// succeeds on a directory and read refuses it. The expected texts therefore start with "open" and
// "read", and a caller can tell the cases apart.
TEST(HostMetrics, MissingAndUnreadableFilesAreErrors) {
  ProcTree missing(Files{});
  ProcTree directories(Files{{"loadavg/", ""},
                             {"cpuinfo/", ""},
                             {"stat/", ""},
                             {"meminfo/", ""},
                             {"net/dev/", ""},
                             {"self/mountinfo/", ""},
                             {"self/mounts/", ""},
                             {"diskstats/", ""}});
  const HostRoots m = missing.Roots();
  const HostRoots d = directories.Roots();
  // Generic because each reader returns a Result of another type. A reader that succeeds by
  // mistake yields "no error", which fails the comparison as text, instead of error() being called
  // on a result that holds a value.
  auto error = [](const auto& result) {
    return result ? std::string("no error") : result.error().message;
  };
  // The readers run while this table is being initialised. Partition errors name self/mounts, not
  // self/mountinfo, because the fallback is the last file tried. The second tree has no
  // "filesystems" file either, yet the expected error is about the mount table: a table that
  // cannot be read is reported ahead of a missing type list.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {error(ReadLoadAvg(m)), "open " + missing.Path("loadavg") + ": no such file or directory"},
      {error(ReadCPUInfo(m)), "open " + missing.Path("cpuinfo") + ": no such file or directory"},
      {error(ReadCPUTimes(m, false)),
       "open " + missing.Path("stat") + ": no such file or directory"},
      {error(ReadCPUTimes(m, true)),
       "open " + missing.Path("stat") + ": no such file or directory"},
      {error(ReadVirtualMemory(m)),
       "open " + missing.Path("meminfo") + ": no such file or directory"},
      {error(ReadNetIOCounters(m, true)),
       "open " + missing.Path("net/dev") + ": no such file or directory"},
      {error(ReadPartitions(m, true)),
       "open " + missing.Path("self/mounts") + ": no such file or directory"},
      {error(ReadDiskIOCounters(m)),
       "open " + missing.Path("diskstats") + ": no such file or directory"},
      {error(ReadLoadAvg(d)), "read " + directories.Path("loadavg") + ": is a directory"},
      {error(ReadCPUInfo(d)), "read " + directories.Path("cpuinfo") + ": is a directory"},
      {error(ReadCPUTimes(d, true)), "read " + directories.Path("stat") + ": is a directory"},
      {error(ReadVirtualMemory(d)), "read " + directories.Path("meminfo") + ": is a directory"},
      {error(ReadNetIOCounters(d, true)),
       "read " + directories.Path("net/dev") + ": is a directory"},
      {error(ReadPartitions(d, false)),
       "read " + directories.Path("self/mounts") + ": is a directory"},
      {error(ReadDiskIOCounters(d)), "read " + directories.Path("diskstats") + ": is a directory"},
  };
  // No trace is needed here, since each expected text already names its file.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A proc root whose files lead to a device without line breaks: the line buffer stops growing.
TEST(HostMetrics, EndlessLineIsAnError) {
  ProcTree tree(Files{});
  // /dev/zero delivers zero bytes without end and so no newline. The reader has to give up at
  // 16777216 bytes, which is 16 MiB; without a limit the buffer would grow until memory ran out.
  // The error names the link under the proc root, not the device it leads to.
  std::filesystem::create_symlink("/dev/zero", tree.Path("loadavg"));
  auto got = ReadLoadAvg(tree.Roots());
  // An ASSERT, because the next check calls error(), which requires a result without a value.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "read " + tree.Path("loadavg") + ": line longer than 16777216 bytes");
}

// Both entries of the x86 capture say "cpu cores : 2" and still count one core each, so the sum is
// 2 and not 4. Keys must match exactly, case included: "Processor", "# processors" and
// "processors" add no entry. A file without entries gives an empty list and no error.
TEST(ReadCPUInfo, OneEntryPerProcessorLine) {
  const struct {
    std::string name;
    std::string content;
    std::vector<CPUInfo> want;
  } cases[] = {
      {"x86 guest", kCPUInfo, {{0, 1}, {1, 1}}},
      // 32-bit ARM kernels print a "Processor" model line before the numbered entries.
      {"arm",
       "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 38.40\n\n"
       "processor\t: 1\nBogoMIPS\t: 38.40\n\nHardware\t: BCM2835\n",
       {{0, 1}, {1, 1}}},
      // s390 numbers its entries in the key; they count by position.
      {"s390",
       "vendor_id       : IBM/S390\n# processors    : 2\nbogomips per cpu: 3033.00\n"
       "processor 0: version = FF,  identification = 0A3B27,  machine = 2964\n"
       "processor 1: version = FF,  identification = 0A3B27,  machine = 2964\n",
       {{0, 1}, {1, 1}}},
      {"numbers as given", "processor\t: 4\n\nprocessor\t: 6\n", {{4, 1}, {6, 1}}},
      {"no entry", "vendor_id\t: GenuineIntel\nprocessors\t: 2\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree(Files{{"cpuinfo", c.content}});
    EXPECT_EQ(ReadCPUInfo(tree.Roots()), Result<std::vector<CPUInfo>>(c.want));
  }
}

// The total has to come from its own line and not from adding up the processors: their user ticks,
// 353756 + 348721, make 702477, one less than the 702478 of the total line.
TEST(ReadCPUTimes, TotalAndPerProcessorLinesInSeconds) {
  ProcTree tree(Files{{"stat", kStat}});
  EXPECT_EQ(ReadCPUTimes(tree.Roots(), false),
            Result<std::vector<CPUTimes>>(
                {Times("cpu", {702478, 12, 54881, 177104, 1063, 0, 126, 384, 0, 0})}));
  EXPECT_EQ(ReadCPUTimes(tree.Roots(), true),
            Result<std::vector<CPUTimes>>(
                {Times("cpu0", {353756, 5, 26293, 87545, 200, 0, 14, 187, 0, 0}),
                 Times("cpu1", {348721, 7, 28588, 89558, 862, 0, 112, 197, 0, 0})}));
}

// A line needs at least four figures; later ones may be missing and read as zero, while three make
// it malformed. Without perCPU the first line alone decides, so a "cpu" line that follows an
// "intr" line is not found and the list is empty. With perCPU the total line is left out, which
// can also give an empty list.
TEST(ReadCPUTimes, OddFiles) {
  const struct {
    std::string name;
    std::string content;
    bool perCPU;
    Result<std::vector<CPUTimes>> want;
  } cases[] = {
      // 2.6.0 kernels stop after iowait; 2.4 kernels after idle.
      {"short lines", "cpu 10 20 30 40 50\ncpu0 1 2 3 4\n", false,
       std::vector<CPUTimes>{Times("cpu", {10, 20, 30, 40, 50})}},
      {"short lines per cpu", "cpu 10 20 30 40 50\ncpu0 1 2 3 4\n", true,
       std::vector<CPUTimes>{Times("cpu0", {1, 2, 3, 4})}},
      {"first line not a cpu line", "intr 1 2 3\ncpu 1 2 3 4\n", false, std::vector<CPUTimes>{}},
      {"no processor line", "cpu 1 2 3 4\nintr 5\n", true, std::vector<CPUTimes>{}},
      {"empty", "", false, std::vector<CPUTimes>{}},
      {"three figures", "cpu 1 2 3\n", false, Fail("PROC/stat: malformed line \"cpu 1 2 3\"")},
      {"negative figure", "cpu 1 2 3 4\ncpu0 1 -2 3 4\n", true,
       Fail("PROC/stat: malformed line \"cpu0 1 -2 3 4\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree(Files{{"stat", c.content}});
    EXPECT_EQ(ReadCPUTimes(tree.Roots(), c.perCPU), AtRoot(c.want, tree));
  }
}

TEST(ReadCPUTimes, LinesLongerThanTheReadBufferDoNotCutTheLinesAfterThem) {
  // Hosts with thousands of interrupt lines write an "intr" line of hundreds of kilobytes.
  std::string intr = "intr 1";
  while (intr.size() < 300 * 1024) intr += " 0";
  // The text above is 307200 bytes long, and the cpu1 line comes after it, where the kernel would
  // not write it. If the reader lost its place while getting past the long line, cpu1 would be
  // missing or damaged; with the usual order that would go unnoticed.
  ProcTree tree(Files{{"stat", "cpu 1 2 3 4\ncpu0 1 1 1 1\n" + intr + "\ncpu1 9 8 7 6\nctxt 5\n"}});
  EXPECT_EQ(
      ReadCPUTimes(tree.Roots(), true),
      Result<std::vector<CPUTimes>>({Times("cpu0", {1, 1, 1, 1}), Times("cpu1", {9, 8, 7, 6})}));
}

// Kept apart from the rest so that a test can insert a MemAvailable line between the two parts or
// leave it out, as an old kernel does.
const char kMeminfoHead[] =
    "MemTotal:       24683612 kB\n"
    "MemFree:        18879168 kB\n";
// Holds several keys that resemble the wanted ones, such as SwapCached beside Cached, and Active
// and Active(anon) beside Active(file). Matching on part of a key would pick up the wrong figure.
// HugePages_Total has no unit, and such a line must not cause an error.
const char kMeminfoTail[] =
    "Buffers:            6780 kB\n"
    "Cached:          3619772 kB\n"
    "SwapCached:            0 kB\n"
    "Active:          2151520 kB\n"
    "Inactive:        3295704 kB\n"
    "Active(anon):        168 kB\n"
    "Inactive(anon):  1832640 kB\n"
    "Active(file):    2151352 kB\n"
    "Inactive(file):  1463064 kB\n"
    "SwapTotal:             0 kB\n"
    "KReclaimable:     147848 kB\n"
    "Slab:             184100 kB\n"
    "SReclaimable:     147848 kB\n"
    "SUnreclaim:        36252 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// The watermark blocks of four zones, abridged; the "low" lines add up to 21148 pages. The
// "protection" and "nr_zone_*" lines must not count.
const char kZoneinfo[] =
    "Node 0, zone      DMA\n"
    "  per-node stats\n"
    "      nr_inactive_anon 458160\n"
    "      nr_zone_inactive_file 0\n"
    "  pages free     3840\n"
    "        boost    0\n"
    "        min      16\n"
    "        low      28\n"
    "        high     40\n"
    "        spanned  4095\n"
    "        protection: (0, 2911, 23996, 23996, 23996)\n"
    "Node 0, zone    DMA32\n"
    "  pages free     731000\n"
    "        min      3418\n"
    "        low      6022\n"
    "        high     8626\n"
    "Node 0, zone   Normal\n"
    "  pages free     4001000\n"
    "        min      8548\n"
    "        low      15066\n"
    "        high     21584\n"
    "Node 0, zone  Movable\n"
    "  pages free     0\n"
    "        min      20\n"
    "        low      32\n"
    "        high     44\n";

// The "kB" of meminfo means 1024 bytes, not 1000.
constexpr uint64_t kKiB = 1024;

// The fixtures share one set of figures, and only the source of Available changes between the
// cases: the kernel's own line, the estimate from the watermarks, or the rough sum when an input
// of the estimate is missing.
TEST(ReadVirtualMemory, FiguresAndAvailableFallbacks) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t free = 18879168 * kKiB, cached = 3619772 * kKiB, srecl = 147848 * kKiB;
  const uint64_t file = (2151352 + 1463064) * kKiB;
  const uint64_t low = 21148 * page;
  // With 4 KiB pages the 21148 pages are 84592 kB. Half the file pages is more than that, so 84592
  // is held back there; half the slab is 73924, which is less, so that is held back instead. In
  // kB: 18879168 - 84592 + 3614416 - 84592 + 147848 - 73924 = 22398324. The kernel's line says
  // 22336128 and the rough sum gives 22646788, so the three sources cannot be confused.
  const uint64_t estimate =
      free - low + file - std::min(file / 2, low) + srecl - std::min(srecl / 2, low);
  // Everything but Available is the same in each case. Used is 2030044 kB, with SReclaimable taken
  // off as well as Cached.
  auto figures = [&](uint64_t available) {
    return VirtualMemory{.Total = 24683612 * kKiB,
                         .Available = available,
                         .Used = (24683612 - 18879168 - 6780 - 3619772 - 147848) * kKiB,
                         .Free = free,
                         .Buffers = 6780 * kKiB,
                         .Cached = cached,
                         .SReclaimable = srecl};
  };
  const std::string withAvailable =
      std::string(kMeminfoHead) + "MemAvailable:   22336128 kB\n" + kMeminfoTail;
  const std::string without = std::string(kMeminfoHead) + kMeminfoTail;
  std::string noActiveFile = without;
  // The line "Active(file):    2151352 kB" with its newline is 28 characters, so exactly that line
  // goes. The search does not stop at "Inactive(file)", which has a small "a". Changing the
  // fixture's spacing means changing this number.
  noActiveFile.erase(noActiveFile.find("Active(file)"), 28);

  // The first case supplies zoneinfo too, to show that the kernel's own figure wins over the
  // estimate. Trouble with zoneinfo, whether absent or unreadable, leads to the rough sum and is
  // not an error of the reading.
  const struct {
    std::string name;
    Files files;
    VirtualMemory want;
  } cases[] = {
      {"kernel's figure",
       {{"meminfo", withAvailable}, {"zoneinfo", kZoneinfo}},
       figures(22336128 * kKiB)},
      {"estimate from the watermarks",
       {{"meminfo", without}, {"zoneinfo", kZoneinfo}},
       figures(estimate)},
      {"no zoneinfo", {{"meminfo", without}}, figures(cached + srecl + free)},
      {"unreadable zoneinfo",
       {{"meminfo", without}, {"zoneinfo/", ""}},
       figures(cached + srecl + free)},
      {"no Active(file)",
       {{"meminfo", noActiveFile}, {"zoneinfo", kZoneinfo}},
       figures(cached + srecl + free)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree(c.files);
    EXPECT_EQ(ReadVirtualMemory(tree.Roots()), Result<VirtualMemory>(c.want));
  }
  // The estimate differs from the rough sum on this capture, so the cases above tell them apart.
  ASSERT_NE(estimate, cached + srecl + free);
}

// Expected figures depend on the page size, because watermarks count pages while meminfo counts
// kB. The third case therefore writes its meminfo in multiples of the page. Fields missing from
// the file read as zero, except MemTotal, whose absence is an error.
TEST(ReadVirtualMemory, EdgeFigures) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const struct {
    std::string name;
    std::string meminfo;
    std::string zoneinfo;
    Result<VirtualMemory> want;
  } cases[] = {
      // Watermarks above everything reclaimable: the kernel reports zero, never a wrapped value.
      {"estimate below zero",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nActive(file): 10 kB\nInactive(file): 10 kB\n"
       "SReclaimable: 10 kB\n",
       "        low      1000000\n",
       VirtualMemory{.Total = 1000 * kKiB,
                     .Available = 0,
                     .Used = 890 * kKiB,
                     .Free = 100 * kKiB,
                     .SReclaimable = 10 * kKiB}},
      // One page of watermark is below half of both the file pages and the reclaimable slab.
      {"estimate with a small watermark",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nActive(file): 300 kB\nInactive(file): 100 kB\n"
       "SReclaimable: 200 kB\nCached: 380 kB\n",
       "        low      1\n",
       VirtualMemory{.Total = 1000 * kKiB,
                     .Available = 100 * kKiB - page + 400 * kKiB - page + 200 * kKiB - page,
                     .Used = 320 * kKiB,
                     .Free = 100 * kKiB,
                     .Cached = 380 * kKiB,
                     .SReclaimable = 200 * kKiB}},
      // Watermarks between half and all of the file pages (and of the slab): the halves are
      // what is kept back. In pages p: 100p - 4p + 6p - min(3p, 4p) + 4p - min(2p, 4p) = 101p.
      {"watermarks above half the file pages",
       fmt::format("MemTotal: {} kB\nMemFree: {} kB\nActive(file): {} kB\nInactive(file): {} kB\n"
                   "SReclaimable: {} kB\n",
                   200 * page / kKiB, 100 * page / kKiB, 5 * page / kKiB, page / kKiB,
                   4 * page / kKiB),
       "        low      3\n        low      1\n",
       VirtualMemory{.Total = 200 * page,
                     .Available = 101 * page,
                     .Used = 96 * page,
                     .Free = 100 * page,
                     .SReclaimable = 4 * page}},
      // Some container file systems serve a meminfo whose parts exceed its total.
      {"parts above the total",
       "MemTotal: 100 kB\nMemFree: 80 kB\nCached: 50 kB\nMemAvailable: 90 kB\n", "",
       VirtualMemory{.Total = 100 * kKiB,
                     .Available = 90 * kKiB,
                     .Used = 0,
                     .Free = 80 * kKiB,
                     .Cached = 50 * kKiB}},
      {"no MemTotal", "MemFree: 80 kB\n", "", Fail("PROC/meminfo: no MemTotal line")},
      {"bad figure", "MemTotal: 1O0 kB\n", "",
       Fail("PROC/meminfo: malformed line \"MemTotal: 1O0 kB\"")},
      {"bad unit", "MemTotal: 100 MB\n", "",
       Fail("PROC/meminfo: malformed line \"MemTotal: 100 MB\"")},
      // Lines we do not report are not even parsed.
      {"odd unrelated line",
       "MemTotal: 4 kB\nDirectMap4k: lots\nMemFree: 1 kB\nMemAvailable: 2 kB\n", "",
       VirtualMemory{.Total = 4 * kKiB, .Available = 2 * kKiB, .Used = 3 * kKiB, .Free = 1 * kKiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zoneinfo file is written for every case, empty where the column is "". The cases with an
    // empty one either give MemAvailable or expect an error, so their results do not depend on the
    // watermarks.
    ProcTree tree(Files{{"meminfo", c.meminfo}, {"zoneinfo", c.zoneinfo}});
    EXPECT_EQ(ReadVirtualMemory(tree.Roots()), AtRoot(c.want, tree));
  }
}

// sysinfo counts memory in units of mem_unit bytes, so each figure has to be multiplied by it. In
// the first case the used swap is 2097148 - 1048576 = 1048572 units of 1024 bytes, or 1073737728
// bytes. Leaving the unit out would pass the second case, where it is 1, but not the first.
TEST(ReadSwapMemory, ScalesByTheMemoryUnit) {
  auto fake = [](unsigned long total, unsigned long free, unsigned int unit) {
    // Captures by copy, because the returned lambda is called after the parameters of the outer
    // one are gone.
    return [=](struct sysinfo* info) {
      info->totalswap = total;
      info->freeswap = free;
      info->mem_unit = unit;
      info->totalram = 999;  // not swap: must not leak into the figures
      return 0;
    };
  };
  EXPECT_EQ(ReadSwapMemory(fake(2097148, 1048576, 1024)),
            Result<SwapMemory>(SwapMemory{.Total = 2097148ull * 1024,
                                          .Used = (2097148ull - 1048576) * 1024,
                                          .Free = 1048576ull * 1024}));
  EXPECT_EQ(ReadSwapMemory(fake(4096, 4096, 1)),
            Result<SwapMemory>(SwapMemory{.Total = 4096, .Used = 0, .Free = 4096}));
  // A host without swap is a valid reading of zeros, not an error.
  EXPECT_EQ(ReadSwapMemory(fake(0, 0, 1)), Result<SwapMemory>(SwapMemory{}));
  // The failing call sets errno before it returns -1, as the real one does; the reader takes the
  // wording of its message from there.
  EXPECT_EQ(ReadSwapMemory([](struct sysinfo*) {
              errno = EFAULT;
              return -1;
            }),
            Result<SwapMemory>(Fail("sysinfo: bad address")));
}

// lo has the same figures in both directions and would hide a mix-up of receive and transmit; eth0
// and docker0 would not. The docker0 figures after the first rise by one per column, so a value
// read from the wrong column shows which column it was.
const char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 45629595   32771    0    0    0     0          0         0 45629595   32771    0 "
    "   0    0     0       0          0\n"
    "  eth0: 25283976     722    3    4    0     0          0         0    30828     368    5 "
    "   6    0     0       0          0\n"
    "docker0:1234 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n";

// Of the sixteen figures after the colon, the first four are received bytes, packets, errors and
// drops, and the ninth to twelfth are the same for sending. The two heading lines are skipped.
TEST(ReadNetIOCounters, EveryInterfaceInFileOrder) {
  ProcTree tree(Files{{"net/dev", kNetDev}});
  const std::vector<NetIOCounters> want = {
      {.Name = "lo",
       .BytesSent = 45629595,
       .BytesRecv = 45629595,
       .PacketsSent = 32771,
       .PacketsRecv = 32771},
      {.Name = "eth0",
       .BytesSent = 30828,
       .BytesRecv = 25283976,
       .PacketsSent = 368,
       .PacketsRecv = 722,
       .Errin = 3,
       .Errout = 5,
       .Dropin = 4,
       .Dropout = 6},
      // Old kernels write long names without a space after the colon.
      {.Name = "docker0",
       .BytesSent = 12,
       .BytesRecv = 1234,
       .PacketsSent = 13,
       .PacketsRecv = 5,
       .Errin = 6,
       .Errout = 14,
       .Dropin = 7,
       .Dropout = 15},
  };
  EXPECT_EQ(ReadNetIOCounters(tree.Roots(), true), Result<std::vector<NetIOCounters>>(want));
  // The sums include loopback: Errin is 0 + 3 + 6 = 9 and Dropout 0 + 6 + 15 = 21. The
  // per-interface names are replaced by the single name "all".
  EXPECT_EQ(ReadNetIOCounters(tree.Roots(), false),
            Result<std::vector<NetIOCounters>>({{.Name = "all",
                                                 .BytesSent = 45629595 + 30828 + 12,
                                                 .BytesRecv = 45629595 + 25283976 + 1234,
                                                 .PacketsSent = 32771 + 368 + 13,
                                                 .PacketsRecv = 32771 + 722 + 5,
                                                 .Errin = 9,
                                                 .Errout = 19,
                                                 .Dropin = 11,
                                                 .Dropout = 21}}));
}

// One bad line fails the whole reading; the interfaces are not returned without it. The message
// quotes the line as it stands in the file, leading blanks included.
TEST(ReadNetIOCounters, MalformedLines) {
  const std::string head = "Inter-|   Receive\n face |bytes\n";
  const struct {
    std::string name;
    std::string body;
    std::string badLine;
  } cases[] = {
      {"no colon", "  eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "  eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"fifteen counters", "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
       "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
      {"not a number", "  eth0: 1 2 3 4 5 6 7 8 9 10 11 x 13 14 15 16\n",
       "  eth0: 1 2 3 4 5 6 7 8 9 10 11 x 13 14 15 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree(Files{{"net/dev", head + c.body}});
    EXPECT_EQ(ReadNetIOCounters(tree.Roots(), true),
              Result<std::vector<NetIOCounters>>(
                  Fail(fmt::format("{}: malformed line \"{}\"", tree.Path("net/dev"), c.badLine))));
  }
  // A table with headings and no interface is an empty list, not an error. The headings have no
  // colon, so a reader that tried to parse them would fail here.
  ProcTree headingsOnly(Files{{"net/dev", head}});
  EXPECT_EQ(ReadNetIOCounters(headingsOnly.Roots(), true),
            Result<std::vector<NetIOCounters>>(std::vector<NetIOCounters>{}));
}

// Abridged from a host: proc, sysfs, tmpfs and cgroup mounts around the root disk, a bind mount
// of a directory of that disk (twice, once at a path with a space), a nodev-typed zfs dataset,
// an ext4 mount whose source is "none", and an xfs volume.
const char kMountinfo[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=12334164k,mode=755\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24683612k\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "50 28 254:0 /srv/data /mnt/data rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "51 28 254:0 /srv/data /mnt/data\\040copy ro,relatime shared:1 master:2 - ext4 /dev/vda "
    "rw,discard\n"
    "60 28 0:45 / /tank/home rw,noatime - zfs tank/home rw,xattr,noacl\n"
    "61 28 7:1 / /media/odd rw - ext4 none rw\n"
    "62 28 259:1 / /var/lib/data rw,noatime - xfs /dev/nvme0n1p1 rw,attr2,inode64\n";

// A type that needs a block device has an empty first column, so its line starts with a tab. zfs
// is marked nodev here and its dataset is still expected among the physical mounts, which tests
// the exception made for it.
const char kFilesystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tcgroup\nnodev\tdevtmpfs\n"
    "\text3\n\text2\n\text4\n\tsquashfs\nnodev\toverlay\n\txfs\nnodev\tzfs\n";

// Five of the twelve mounts remain. /media/odd is dropped for its source "none" although ext4 is a
// physical type. The options are those of the mount, not of the file system after the dash: the
// copy is "ro,relatime" while its file system says rw. Zero, one or two optional fields stand
// before the dash, so the fields behind it must be found from the dash and not by a fixed
// position.
std::vector<PartitionStat> PhysicalOfCapture() {
  return {
      {"/dev/vda", "/", "ext4", "rw,relatime"},
      {"/dev/vda", "/mnt/data", "ext4", "rw,relatime"},
      {"/dev/vda", "/mnt/data copy", "ext4", "ro,relatime"},
      {"tank/home", "/tank/home", "zfs", "rw,noatime"},
      {"/dev/nvme0n1p1", "/var/lib/data", "xfs", "rw,noatime"},
  };
}

TEST(ReadPartitions, PhysicalMountsInTableOrder) {
  ProcTree tree(Files{{"self/mountinfo", kMountinfo}, {"filesystems", kFilesystems}});
  EXPECT_EQ(ReadPartitions(tree.Roots(), false),
            Result<std::vector<PartitionStat>>(PhysicalOfCapture()));

  // With `all`, neither the type nor the source filters anything: the cgroup mount at index 6 and
  // the mount from "none" at index 10 are there, in their places in the table.
  auto all = ReadPartitions(tree.Roots(), true);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 12u);
  EXPECT_EQ(all->front(), (PartitionStat{"proc", "/proc", "proc", "rw,relatime"}));
  EXPECT_EQ(all->at(6), (PartitionStat{"cgroup", "/sys/fs/cgroup/cpu", "cgroup", "rw,relatime"}));
  EXPECT_EQ(all->at(10), (PartitionStat{"none", "/media/odd", "ext4", "rw"}));
}

// No self/mountinfo is written, which is what sends the reader to self/mounts. That table has
// other columns: source, mount point, type and options come first. The escapes \040, \011 and \134
// must become a blank, a tab and a backslash; the doubled backslashes in the source put the
// escapes into the file undecoded.
TEST(ReadPartitions, FallsBackToTheMountsTable) {
  const char kMounts[] =
      "proc /proc proc rw,relatime 0 0\n"
      "/dev/vda / ext4 rw,relatime,discard 0 0\n"
      "tmpfs /run tmpfs rw,nosuid 0 0\n"
      "/dev/vda /mnt/with\\040space\\011tab ext4 ro 0 0\n"
      "/dev/sdb1 /backup\\134x btrfs rw 0 0\n";
  ProcTree tree(
      {{"self/mounts", kMounts}, {"filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\tbtrfs\n"}});
  EXPECT_EQ(ReadPartitions(tree.Roots(), false),
            Result<std::vector<PartitionStat>>({
                {"/dev/vda", "/", "ext4", "rw,relatime,discard"},
                {"/dev/vda", "/mnt/with space\ttab", "ext4", "ro"},
                {"/dev/sdb1", "/backup\\x", "btrfs", "rw"},
            }));
}

// Without the type list the physical mounts cannot be told from the others, so the reading fails
// instead of returning an unfiltered or empty list.
TEST(ReadPartitions, Errors) {
  ProcTree noFilesystems(Files{{"self/mountinfo", kMountinfo}});
  EXPECT_EQ(ReadPartitions(noFilesystems.Roots(), false),
            Result<std::vector<PartitionStat>>(
                Fail("open " + noFilesystems.Path("filesystems") + ": no such file or directory")));
  // Listing every mount does not need the type list.
  auto all = ReadPartitions(noFilesystems.Roots(), true);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 12u);

  // Three fields leave the options missing. With no mountinfo in the tree, the error names the
  // fallback table.
  ProcTree malformed(Files{{"self/mounts", "/dev/vda / ext4\n"}, {"filesystems", kFilesystems}});
  EXPECT_EQ(ReadPartitions(malformed.Roots(), false),
            Result<std::vector<PartitionStat>>(
                Fail(malformed.Path("self/mounts") + ": malformed line \"/dev/vda / ext4\"")));
}

// Each file a cycle reads every time, through HostFiles, against the one-shot reader of the
// same figures: two readings of a file rewritten in between give the second content, through one
// descriptor that stays open until the HostFiles goes.
TEST(HostFiles, EveryReadingIsFreshThroughOneKeptDescriptor) {
  // Has one processor line where kStat has two, so the per-processor list must get shorter; an
  // entry left over from the previous reading would show.
  const std::string stat2 =
      "cpu  800000 12 54881 177104 1063 0 126 384 0 0\ncpu0 400000 5 26293 87545 200 0 14 187 0 "
      "0\nbtime 1710787026\n";
  const std::string net1 =
      "Inter-|   Receive\n face |bytes\n  eth0: 100 2 0 0 0 0 0 0 300 4 0 0 0 0 0 0\n";
  const std::string net2 =
      "Inter-|   Receive\n face |bytes\n  eth0: 900 8 0 0 0 0 0 0 700 9 0 0 0 0 0 0\n"
      "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  // Fourteen fields, the fewest a line may have without being skipped.
  const std::string disk1 = "   8       0 sda 10 0 20 0 30 0 40 0 0 0 0\n";
  const std::string disk2 = "   8       0 sda 11 0 22 0 33 0 44 0 0 0 0\n";
  // Gives MemAvailable, so zoneinfo, which this tree lacks, does not matter.
  const std::string mem1 = "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 500 kB\n";
  const std::string mem2 = "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 600 kB\n";
  // Both readings of a case printed as one text, so that any difference shows.
  using Reader = std::function<std::string(HostFiles&, const HostRoots&)>;
  auto text = [](const auto& result) { return ::testing::PrintToString(result); };
  // Both functions of a row take the same two arguments, so one loop can run them all, though each
  // uses just what it needs. The first reads through the kept files; the second opens the file
  // afresh from the roots and supplies the expected text.
  const struct {
    std::string file, first, second;
    Reader kept;
    Reader once;
  } cases[] = {
      {"loadavg", "1.00 2.00 3.00 1/80 1\n", "4.50 5.00 6.00 2/81 2\n",
       [&](HostFiles& f, const HostRoots&) { return text(ReadLoadAvg(f.Loadavg)); },
       [&](HostFiles&, const HostRoots& r) { return text(ReadLoadAvg(r)); }},
      {"stat", kStat, stat2,
       [&](HostFiles& f, const HostRoots&) {
         // One read of the file must give what two separate one-shot readings give, so the two
         // texts are joined in the same order on both sides.
         auto both = ReadCPUTimesBoth(f.Stat);
         return text(both.Total) + text(both.PerCPU);
       },
       [&](HostFiles&, const HostRoots& r) {
         return text(ReadCPUTimes(r, false)) + text(ReadCPUTimes(r, true));
       }},
      {"meminfo", mem1, mem2,
       [&](HostFiles& f, const HostRoots& r) { return text(ReadVirtualMemory(f.Meminfo, r)); },
       [&](HostFiles&, const HostRoots& r) { return text(ReadVirtualMemory(r)); }},
      {"net/dev", net1, net2,
       [&](HostFiles& f, const HostRoots&) { return text(ReadNetIOCounters(f.NetDev, true)); },
       [&](HostFiles&, const HostRoots& r) { return text(ReadNetIOCounters(r, true)); }},
      {"diskstats", disk1, disk2,
       [&](HostFiles& f, const HostRoots&) { return text(ReadDiskIOCounters(f.Diskstats)); },
       [&](HostFiles&, const HostRoots& r) { return text(ReadDiskIOCounters(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProcTree tree(Files{{c.file, c.first}});
    const HostRoots roots = tree.Roots();
    const std::string path = tree.Path(c.file);
    {
      // Held by pointer so that it can be destroyed in the middle of the block, while its copy
      // lives on.
      auto files = std::make_unique<HostFiles>(roots);
      // Exists to fill the first argument of the one-shot readers. Nothing is read through it, so
      // it opens no descriptor and does not disturb the counts below.
      HostFiles unused(roots);
      std::vector<std::string> seen;
      // Returning to the first content makes the file change length in both directions. A reader
      // that kept its old offset, or bytes left over from a longer content, would fail in one of
      // the rounds.
      for (const std::string* content : {&c.first, &c.second, &c.first}) {
        // Contents of other lengths in turn, rewritten in place as the kernel's are.
        testing::WriteFile(path, *content);
        // Read after the rewrite, so it reflects the current content. The one-shot reader has
        // closed its descriptor again by the time the open ones are counted, which leaves the kept
        // one.
        const std::string want = c.once(unused, roots);
        seen.push_back(want);
        EXPECT_EQ(c.kept(*files, roots), want);
        EXPECT_EQ(testing::OpenDescriptors(path), 1);
      }
      // The two contents read differently, or the case would show nothing.
      ASSERT_NE(seen[0], seen[1]);
      // A copy reads through a descriptor of its own.
      HostFiles copy = *files;
      EXPECT_EQ(c.kept(copy, roots), c.once(unused, roots));
      // One descriptor belongs to the original and one to the copy. Destroying the original must
      // then close its own and leave the copy's open, and the end of the block closes the last.
      EXPECT_EQ(testing::OpenDescriptors(path), 2);
      files.reset();
      EXPECT_EQ(testing::OpenDescriptors(path), 1);
    }
    EXPECT_EQ(testing::OpenDescriptors(path), 0);
  }
}

// A plain function has nowhere to keep a count of its own, hence the global. The test sets it back
// to zero before use; it is not synchronised between threads.
int gPreadCalls = 0;
ssize_t CountingPread(int fd, void* buffer, size_t size, off_t offset) {
  ++gPreadCalls;
  return ::pread(fd, buffer, size, offset);
}

// Two objects are tested: one on a fixture, where a rewritten table must show at once, and one on
// the live table of the process, where an unchanged table must cost no read.
TEST(KeptPartitions, ReadsTheTableAgainOnlyWhenItMayHaveChanged) {
  // Under a fixture root, which has no change events, every call reads: a rewritten table shows.
  ProcTree tree(Files{{"self/mountinfo", kMountinfo}, {"filesystems", kFilesystems}});
  KeptPartitions fixture(tree.Roots());
  const auto before = ReadPartitions(tree.Roots(), false);
  EXPECT_EQ(fixture.Read(), before);
  std::string shorter = kMountinfo;
  // The search starts at the character before the final newline and so finds the newline that ends
  // the line before last; keeping one character more preserves it. The dropped line is the xfs
  // volume, a physical mount, so the filtered list changes too, from five entries to four.
  shorter.resize(shorter.rfind('\n', shorter.size() - 2) + 1);  // the last mount unmounted
  testing::WriteFile(tree.Path("self/mountinfo"), shorter);
  const auto after = ReadPartitions(tree.Roots(), false);
  ASSERT_NE(after, before);
  EXPECT_EQ(fixture.Read(), after);
  EXPECT_EQ(testing::OpenDescriptors(tree.Path("self/mountinfo")), 1);

  // On the kernel's own table, the second reading asks the kernel whether anything was mounted
  // or unmounted since, and reads nothing when nothing was.
  KeptPartitions live(HostRoots{}, CountingPread);
  gPreadCalls = 0;
  const auto first = live.Read();
  ASSERT_TRUE(first) << first.error().message;
  // The one-shot reader is not given the counting function, so its reads do not enter the count.
  // This comparison and the next two assume that nothing is mounted or unmounted in the meantime.
  EXPECT_EQ(first, ReadPartitions(HostRoots{}, false));
  const int calls = gPreadCalls;
  // Shows that the reads do go through the counter; otherwise the equal counts below would prove
  // nothing.
  EXPECT_GT(calls, 0);
  EXPECT_EQ(live.Read(), first);
  EXPECT_EQ(gPreadCalls, calls);
}

TEST(ReadDiskUsage, SizesFromTheFragmentSize) {
  // Takes the fragment size and the block size separately, because the block counts of statvfs are
  // in fragments. The first case makes them 4096 and 65536, so scaling by the wrong one would give
  // sixteen times the right figures.
  auto fake = [](unsigned long frsize, unsigned long bsize, fsblkcnt_t blocks, fsblkcnt_t bfree,
                 fsblkcnt_t bavail) {
    return [=](const char* path, struct statvfs* st) {
      // Refuses other paths, which shows that the reader passes its path on unchanged, blank
      // included, without a root in front of it.
      if (std::string(path) != "/mnt/data copy") {
        errno = ENOENT;
        return -1;
      }
      st->f_frsize = frsize;
      st->f_bsize = bsize;
      st->f_blocks = blocks;
      st->f_bfree = bfree;
      st->f_bavail = bavail;
      return 0;
    };
  };
  // 1000 blocks of 4 KiB, 300 free of which 250 for unprivileged users: the 50 reserved blocks
  // are neither used nor free.
  EXPECT_EQ(ReadDiskUsage("/mnt/data copy", fake(4096, 65536, 1000, 300, 250)),
            Result<DiskUsage>(DiskUsage{
                .Path = "/mnt/data copy", .Total = 4096000, .Free = 1024000, .Used = 2867200}));
  // A fragment size of zero falls back to the block size: 10 x 512 = 5120 in total, 4 x 512 = 2048
  // free and 6 x 512 = 3072 used. Without the fallback the three figures would be zero.
  EXPECT_EQ(ReadDiskUsage("/mnt/data copy", fake(0, 512, 10, 4, 4)),
            Result<DiskUsage>(
                DiskUsage{.Path = "/mnt/data copy", .Total = 5120, .Free = 2048, .Used = 3072}));
  EXPECT_EQ(ReadDiskUsage("/gone", fake(4096, 4096, 1, 1, 1)),
            Result<DiskUsage>(Fail("statvfs /gone: no such file or directory")));
}

// Uses the real system call. Its figures differ from machine to machine, so the test checks just
// the relations between them; reserved blocks can keep Used + Free below Total.
TEST(ReadDiskUsage, MeasuresARealDirectory) {
  testing::TempDir dir;
  auto usage = ReadDiskUsage(dir.path().string());
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_GT(usage->Total, 0u);
  EXPECT_LE(usage->Used + usage->Free, usage->Total);
}

// Mixes three line lengths: 20 fields with the discard and flush counters of newer kernels, 14
// fields on vda1, and 7 on sda1, which is too short to be used. loop0 and zram0 have the full
// length but counters of zero.
const char kDiskstats[] =
    "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "   7       1 loop1 12 0 96 3 0 0 0 0 0 8 3 0 0 0 0 0 0\n"
    " 254       0 vda 61408 8778 4373842 49931 62643 24356 53539592 235022 0 41648 296810 "
    "31575 35 43756992 11742 3040 114\n"
    " 254       1 vda1 61000 8000 4300000 49000 62000 24000 53000000 230000 1 41000 290000\n"
    "   8       1 sda1 100 200 300 400\n"
    " 253       0 zram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

TEST(ReadDiskIOCounters, UsedDevicesInFileOrder) {
  ProcTree tree(Files{{"diskstats", kDiskstats}});
  const DiskIOCounters loop1{.Name = "loop1",
                             .ReadCount = 12,
                             .ReadBytes = 96 * 512,
                             .ReadTime = 3,
                             .IoTime = 8,
                             .WeightedIO = 3};
  // The suffix on the sector counts matters: 4373842 x 512 is 2239407104, too large for a 32-bit
  // int. The six columns after the eleventh counter are not reported and must not shift the
  // others.
  const DiskIOCounters vda{.Name = "vda",
                           .ReadCount = 61408,
                           .MergedReadCount = 8778,
                           .WriteCount = 62643,
                           .MergedWriteCount = 24356,
                           .ReadBytes = 4373842ull * 512,
                           .WriteBytes = 53539592ull * 512,
                           .ReadTime = 49931,
                           .WriteTime = 235022,
                           .IopsInProgress = 0,
                           .IoTime = 41648,
                           .WeightedIO = 296810};
  const DiskIOCounters vda1{.Name = "vda1",
                            .ReadCount = 61000,
                            .MergedReadCount = 8000,
                            .WriteCount = 62000,
                            .MergedWriteCount = 24000,
                            .ReadBytes = 4300000ull * 512,
                            .WriteBytes = 53000000ull * 512,
                            .ReadTime = 49000,
                            .WriteTime = 230000,
                            .IopsInProgress = 1,
                            .IoTime = 41000,
                            .WeightedIO = 290000};
  EXPECT_EQ(ReadDiskIOCounters(tree.Roots()),
            Result<std::vector<DiskIOCounters>>({loop1, vda, vda1}));
  // Naming a device does not bring it back once it is left out for another reason: sda1 has too
  // few fields and loop0 has no activity, so vda1 alone remains.
  const std::string names[] = {"vda1", "sda1", "loop0"};
  EXPECT_EQ(ReadDiskIOCounters(tree.Roots(), names), Result<std::vector<DiskIOCounters>>({vda1}));
}

TEST(ReadDiskIOCounters, ManyDevicesAcrossReadChunks) {
  // Far more than one read buffer, so lines are cut between reads.
  std::string content;
  // The read count is i + 1 so that device 0 has one counter above zero; with i it would count as
  // unused and be left out. The other counters are different multiples of i, so swapped columns or
  // a line joined from two devices would show.
  for (int i = 0; i < 3000; ++i) {
    content += fmt::format("   8 {:7} sd{} {} 0 {} 0 {} 0 {} 0 0 {} {}\n", i, i, i + 1, 2 * i,
                           3 * i, 4 * i, 5 * i, 6 * i);
  }
  // Guards the premise of the test: if the generated text became much shorter, it might fit into
  // one read and the cuts would no longer be tested.
  ASSERT_GT(content.size(), 100u * 1024);
  ProcTree tree(Files{{"diskstats", content}});
  auto disks = ReadDiskIOCounters(tree.Roots());
  ASSERT_TRUE(disks) << disks.error().message;
  ASSERT_EQ(disks->size(), 3000u);
  for (uint64_t i = 0; i < 3000; ++i) {
    const DiskIOCounters want{.Name = fmt::format("sd{}", i),
                              .ReadCount = i + 1,
                              .WriteCount = 3 * i,
                              .ReadBytes = 2 * i * 512,
                              .WriteBytes = 4 * i * 512,
                              .IoTime = 5 * i,
                              .WeightedIO = 6 * i};
    // Stops at the first difference and prints its index, rather than reporting thousands of
    // devices after one shifted line.
    ASSERT_EQ(disks->at(i), want) << i;
  }
}

// The first line has fourteen fields, so it is parsed, and its last counter "1l" ends in a letter:
// a number followed by something else is malformed, not read as 1. The second line has five fields
// and would be skipped without its figures being looked at.
TEST(ReadDiskIOCounters, MalformedCounter) {
  ProcTree tree(Files{{"diskstats", " 254 0 vda 1 2 3 4 5 6 7 8 9 10 1l\n   8 1 sda1 x y\n"}});
  EXPECT_EQ(
      ReadDiskIOCounters(tree.Roots()),
      Result<std::vector<DiskIOCounters>>(Fail(
          tree.Path("diskstats") + ": malformed line \" 254 0 vda 1 2 3 4 5 6 7 8 9 10 1l\"")));
}

}  // namespace
}  // namespace platform
}  // namespace ostrel
