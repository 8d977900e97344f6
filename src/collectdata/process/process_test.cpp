/*
 * Checks the process counter's pid file parsing, selection, state counts, usage figures and error
 * handling. Most tests build a Host, which is a fake proc tree with a fixed clock, fill it by
 * AddDaemons or by hand, and compare whole Metrics and often the log lines too. The expected
 * usages are constants worked out from the fixture's numbers, so a change in AddDaemons has to be
 * carried over to them. The last two tests look at real processes instead: the test program itself
 * and a child that has already ended.
 */
#include "collectdata/process/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectdata/process/process_testing.h"
#include "platform/procfs_testing.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::process {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the types they print; inside the unnamed namespace below they would not be found.
void PrintTo(const ProcessUsage& u, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(u.Command) << ", mem " << u.MemoryPercent << ", cpu "
      << u.CPUPercent << ", times " << u.CPUTime.User << "/" << u.CPUTime.System << "/"
      << u.CPUTime.Iowait << "}";
}

void PrintTo(const Metrics& m, std::ostream* os) {
  *os << "{total " << m.Total << ", R " << m.Running << ", S " << m.Sleeping << ", T " << m.Stopped
      << ", I " << m.Idle << ", Z " << m.Zombie << ", W " << m.Wait << ", L " << m.Lock
      << ", usage " << ::testing::PrintToString(m.ProcessUsage) << "}";
}

namespace {

using namespace std::string_literals;
using collectdata::testing::CapturedLog;
using collectdata::testing::LogLine;
using logger::Level;
using platform::testing::FakeProcess;
using platform::testing::FakeProcRoot;
using platform::testing::kBootTime;

// Every fixture process started 500 s after boot and is looked at 1000 s later, so 10 s of
// processor time is 1 %; 1024 pages (4 MiB) of the 40 MiB host are 10 %.
constexpr uint64_t kStart = 50000;
// The start of 50000 ticks is 500 s at 100 ticks a second, and 1500 - 500 leaves the 1000 s of
// life that the expected percentages divide by.
const auto kNow = platform::testing::AtSeconds(kBootTime + 1500);

// A Process shares ownership of the cache it was built with, so one created before Reset goes on
// using the old cache; tests create a new Process after calling it.
struct Host {
  FakeProcRoot root;
  std::shared_ptr<platform::testing::FakeClock> clock =
      std::make_shared<platform::testing::FakeClock>(kNow);
  std::shared_ptr<utils::Processes> cache;

  Host() { Reset(); }
  // A fresh cache and proc reader, after the fixture changed under them.
  void Reset() { cache = std::make_shared<utils::Processes>("1m", root.fs(), clock); }
  // Written beside the fake proc directory, not in it, and returned as a full path ready for the
  // Pidfile setting.
  std::string PidFile(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(root.path("run"));
    ostrel::testing::WriteFile(root.path("run/" + name), content);
    return root.path("run/" + name);
  }
};

// The command lines need the s suffix: their arguments end in NUL bytes, and a plain literal would
// be cut at the first one. The two crond entries differ in arguments, state and usage, so a test
// can tell which of them was selected.
void AddDaemons(Host& h) {
  h.root.Add({.pid = 100,
              .comm = "crond",
              .state = 'S',
              .cmdline = "/usr/sbin/crond\0-n\0"s,
              .utime = 1000,
              .starttime = kStart,
              .rssPages = 1024});
  h.root.Add({.pid = 101,
              .comm = "crond",
              .state = 'R',
              .cmdline = "crond\0"s,
              .stime = 2000,
              .starttime = kStart});
  h.root.Add({.pid = 105,
              .comm = "perl",
              .state = 'S',
              .cmdline = "/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0"s,
              .uid = 1001,
              .utime = 3000,
              .stime = 1000,
              .blkio = 1000,
              .starttime = kStart,
              .rssPages = 2560});
  h.root.Add({.pid = 200,
              .comm = "python3",
              .state = 'D',
              .cmdline = "/usr/bin/python3\0worker.py\0"s,
              .uid = 1000,
              .utime = 500,
              .starttime = kStart,
              .rssPages = 512});
  h.root.Add({.pid = 201,
              .comm = "bash",
              .state = 'T',
              .cmdline = "bash\0"s,
              .uid = 1000,
              .starttime = kStart});
}

// 1000 ticks are 10 s of the 1000 s, hence 1 %. The arguments come back joined by blanks, without
// the final NUL.
const ProcessUsage kCrondN{"/usr/sbin/crond -n", 10.0f, 1.0, {.User = 10}};
const ProcessUsage kCrond{"crond", 0.0f, 2.0, {.System = 20}};
// The processor percentage includes the time spent waiting for I/O: 30 + 10 + 10 s over 1000 s is
// 5 %. The 2560 pages are 10 MiB, a quarter of the host's 40 MiB.
const ProcessUsage kPelgramd{"/usr/bin/perl /usr/bin/pelgramd --logfile x",
                             25.0f,
                             5.0,
                             {.User = 30, .System = 10, .Iowait = 10}};
// 500 ticks are 5 s, or 0.5 % of 1000 s, and 512 pages are 2 MiB, or 5 % of the host's memory.
const ProcessUsage kWorker{"/usr/bin/python3 worker.py", 5.0f, 0.5, {.User = 5}};
const ProcessUsage kBash{"bash", 0.0f, 0.0, {}};

TEST(GetPid, ParsesATrimmedSigned32BitNumber) {
  ostrel::testing::TempDir dir;
  // P in the messages stands for the path, which is known only once the temporary directory
  // exists. The smallest value is written as a subtraction because 2147483648 is not an int
  // literal, so its negation would have a wider type.
  const std::pair<std::string, Result<int32_t>> cases[] = {
      {"1234\n", 1234},
      {"  42 \t\r\n", 42},
      {"+7", 7},
      {"-3", -3},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", Fail("parse pid file P: \"2147483648\" is not a 32-bit number")},
      {"", Fail("parse pid file P: \"\" is not a 32-bit number")},
      {"\n\n", Fail("parse pid file P: \"\" is not a 32-bit number")},
      {"12a", Fail("parse pid file P: \"12a\" is not a 32-bit number")},
      {"1 2", Fail("parse pid file P: \"1 2\" is not a 32-bit number")},
      {"+-5", Fail("parse pid file P: \"+-5\" is not a 32-bit number")},
      {"0x10", Fail("parse pid file P: \"0x10\" is not a 32-bit number")},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    const std::string path = dir / "pid";
    ostrel::testing::WriteFile(path, content);
    auto got = GetPid(path);
    if (want) {
      EXPECT_EQ(got, want);
    } else {
      ASSERT_FALSE(got);
      std::string expected = want.error().message;
      // The search includes the blank and the colon, so that only the placeholder can match and no
      // other P in the message.
      expected.replace(expected.find(" P:"), 3, " " + path + ":");
      EXPECT_EQ(got.error().message, expected);
    }
  }
  // An error from reading the file comes through unchanged, without the "parse pid file" wording.
  EXPECT_EQ(GetPid(dir / "none"), Fail("open " + (dir / "none") + ": no such file or directory"));
}

// Whatever a pid file setting names, reading it takes a few kilobytes at most: a device such as
// /dev/zero or a runaway file is refused, not read until memory runs out.
TEST(GetPid, RefusesFilesLargerThanAPidFile) {
  ostrel::testing::TempDir dir;
  const std::string huge = dir / "huge.pid";
  ostrel::testing::WriteFile(huge, "");
  // One tebibyte by its reported size. The shift is made in off_t because shifting a 32-bit int by
  // 40 is undefined.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);  // sparse: costs no disk
  const std::string padded = dir / "padded.pid";
  // 2 digits and 4094 blanks make exactly 4096 bytes, the largest size accepted; the next file has
  // 4097 and is refused.
  ostrel::testing::WriteFile(padded, "42" + std::string(4094, ' '));
  const std::string overfull = dir / "overfull.pid";
  ostrel::testing::WriteFile(overfull, "42" + std::string(4095, ' '));
  const std::pair<std::string, Result<int32_t>> cases[] = {
      {"/dev/zero", Fail("read /dev/zero: larger than 4096 bytes")},
      {huge, Fail("read " + huge + ": larger than 4096 bytes")},
      {padded, 42},
      {overfull, Fail("read " + overfull + ": larger than 4096 bytes")},
      {dir.path().string(), Fail("read " + dir.path().string() + ": is a directory")},
  };
  for (const auto& [path, want] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetPid(path), want) << path;
    // The time limit catches a reader that returns the right error only after going through much
    // of the data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
  }
  // For the source it is a pid file that names no running process.
  Process p = NewProcess(utils::NewProcesses("1m"), {.Pidfile = "/dev/zero"}, nullptr);
  // The error that GetPid returned above does not reach the caller of Collect, which sees empty
  // metrics and success.
  EXPECT_EQ(p.Collect(Context{}), Metrics{});
}

TEST(Process, SelectsByTheFirstNonEmptySelector) {
  Host h;
  AddDaemons(h);
  // 101 is the second crond, so selecting by this file gives one process where the name gives two.
  const std::string crondPid = h.PidFile("crond.pid", "101\n");
  const std::string pelgramdPid = h.PidFile("pelgramd.pid", "105");
  const std::string gonePid = h.PidFile("gone.pid", "4040\n");
  const std::string garbagePid = h.PidFile("garbage.pid", "running");

  struct Case {
    std::string name;
    configurator::CollectProcess config;
    Metrics want;
  };
  // Fields left out are expected to be zero. The "before" cases set two selectors that lead to
  // different processes, so the result shows which one won: crond.pid together with bob has to
  // give pelgramd. In the last case the name finds nothing because pelgramd is a script whose
  // executable is perl; only the pattern looks at the arguments.
  const Case cases[] = {
      {"command name",
       {.CommandName = "crond"},
       {.Total = 2, .Running = 1, .Sleeping = 1, .ProcessUsage = {kCrondN, kCrond}}},
      {"command pattern",
       {.CommandPattern = ".*perl .*pelgramd.*"},
       {.Total = 1, .Sleeping = 1, .ProcessUsage = {kPelgramd}}},
      {"user, a process in D counted in the total only",
       {.User = "alice"},
       {.Total = 2, .Stopped = 1, .ProcessUsage = {kWorker, kBash}}},
      {"pid file", {.Pidfile = crondPid}, {.Total = 1, .Running = 1, .ProcessUsage = {kCrond}}},
      {"pid file naming no process", {.Pidfile = gonePid}, {}},
      {"missing pid file", {.Pidfile = h.root.path("run/none.pid")}, {}},
      {"pid file without a number", {.Pidfile = garbagePid}, {}},
      {"no selector", {.Name = "empty"}, {}},
      {"name before pid file",
       {.Pidfile = pelgramdPid, .CommandName = "bash"},
       {.Total = 1, .Stopped = 1, .ProcessUsage = {kBash}}},
      {"pattern before user",
       {.CommandPattern = "worker", .User = "bob"},
       {.Total = 1, .ProcessUsage = {kWorker}}},
      {"user before pid file",
       {.Pidfile = crondPid, .User = "bob"},
       {.Total = 1, .Sleeping = 1, .ProcessUsage = {kPelgramd}}},
      {"name matching nothing", {.CommandName = "pelgramd"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = NewProcess(h.cache, c.config, nullptr);
    EXPECT_EQ(p.Collect(Context{}), c.want);
  }
}

TEST(Process, LookupErrorsFailTheCollect) {
  Host h;
  AddDaemons(h);
  CapturedLog log;
  Process bad = NewProcess(h.cache, {.Name = "bad", .CommandPattern = "(crond"}, log.logger);
  // The pattern is checked when it is used, so building the Process succeeds and the bad
  // expression shows up as the error of Collect.
  EXPECT_EQ(bad.Collect(Context{}), Fail("error parsing regexp: missing ): (crond"));

  std::filesystem::remove_all(h.root.path("proc"));
  // The new cache holds no list yet, so the next lookup has to open the directory just removed.
  h.Reset();
  Process byName = NewProcess(h.cache, {.CommandName = "crond"}, log.logger);
  EXPECT_EQ(byName.Collect(Context{}),
            Fail("open " + h.root.path("proc") + ": no such file or directory"));
  // Lookup errors are returned and not logged as well, so reporting them is left to the caller.
  EXPECT_EQ(log.Lines(), std::vector<LogLine>{});
}

TEST(Process, CountsEachStateLetterAndLogsTheOthers) {
  Host h;
  int32_t pid = 10;
  // The first seven letters have a counter and the last four have none. Pids rise with the
  // letters, which fixes the order of the usage entries checked below.
  for (char state : {'R', 'S', 'T', 'I', 'Z', 'W', 'L', 'D', 't', 'X', 'P'}) {
    h.root.Add({.pid = pid++,
                .state = state,
                .cmdline = "daemon-"s + state + "\0--flag\0"s,
                .starttime = kStart});
  }
  h.root.Add({.pid = pid++, .state = 'S', .cmdline = "", .starttime = kStart});  // kernel thread
  h.root.AddVanished(pid++);
  h.root.Add({.pid = pid++, .state = 'S', .cmdline = "someone-else\0"s, .uid = 1000});
  CapturedLog log;

  Process p = NewProcess(h.cache, {.Name = "root", .User = "root"}, log.logger);
  auto m = p.Collect(Context{});
  ASSERT_TRUE(m) << m.error().message;
  // The eleven lettered daemons and the kernel thread. The vanished process is not found by its
  // owner, and the last one belongs to another user.
  EXPECT_EQ(m->Total, 12);
  EXPECT_EQ(m->Running, 1);
  // The daemon in S and the kernel thread.
  EXPECT_EQ(m->Sleeping, 2);
  EXPECT_EQ(m->Stopped, 1);
  EXPECT_EQ(m->Idle, 1);
  EXPECT_EQ(m->Zombie, 1);
  EXPECT_EQ(m->Wait, 1);
  EXPECT_EQ(m->Lock, 1);
  ASSERT_EQ(m->ProcessUsage.size(), 12u);
  // Index 7 is the letter D, the first without a counter: it still has its usage entry, at its
  // place in pid order. Index 11 is the kernel thread, whose command line is empty.
  EXPECT_EQ(m->ProcessUsage[7].Command, "daemon-D --flag");
  EXPECT_EQ(m->ProcessUsage[11].Command, "");
  // Just the four uncounted letters are logged, at debug level; there are no usage errors because
  // the stat of each selected process could be read.
  EXPECT_EQ(log.Lines(), (std::vector<LogLine>{
                             {Level::Debug, "Command line: 'daemon-D --flag' Status: D"},
                             {Level::Debug, "Command line: 'daemon-t --flag' Status: t"},
                             {Level::Debug, "Command line: 'daemon-X --flag' Status: X"},
                             {Level::Debug, "Command line: 'daemon-P --flag' Status: P"},
                         }));
}

TEST(Process, AProcessGoneAfterSelectionCountsWithZeroUsage) {
  Host h;
  // This pid passes the existence check of the pid file selector, but its stat cannot be read
  // afterwards, as when a process ends between the two steps.
  h.root.AddVanished(77);
  CapturedLog log;
  Process p = NewProcess(h.cache, {.Name = "gone", .Pidfile = h.PidFile("p", "77\n")}, log.logger);
  // The entry stays in Total and in the usage list, with an empty command and zeros, and no state
  // is counted for it.
  EXPECT_EQ(p.Collect(Context{}), (Metrics{.Total = 1, .ProcessUsage = {ProcessUsage{}}}));
  EXPECT_EQ(log.Lines(), (std::vector<LogLine>{
                             {Level::Error, "Error getting process's memory usage: pid=77"},
                             {Level::Error, "Error getting process's CPU usage: pid=77"},
                             {Level::Error, "Error getting process's CPU time: pid=77"},
                         }));
}

TEST(Process, HostFiguresFailIndependently) {
  Host h;
  AddDaemons(h);
  std::filesystem::remove(h.root.path("proc/meminfo"));
  CapturedLog log;
  Process noMemory = NewProcess(h.cache, {.CommandPattern = "pelgramd"}, log.logger);
  // Losing the host's memory size costs only the percentage; the state and the processor figures
  // come from the process's own stat.
  ProcessUsage withoutMemory = kPelgramd;
  withoutMemory.MemoryPercent = 0;
  EXPECT_EQ(noMemory.Collect(Context{}),
            (Metrics{.Total = 1, .Sleeping = 1, .ProcessUsage = {withoutMemory}}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<LogLine>{{Level::Error, "Error getting process's memory usage: pid=105"}}));

  // 40960 kB is the 40 MiB the fixture numbers rest on, so the expected 25 % of memory holds
  // again.
  ostrel::testing::WriteFile(h.root.path("proc/meminfo"), "MemTotal: 40960 kB\n");
  std::filesystem::remove(h.root.path("proc/stat"));
  h.Reset();  // a reader that has not kept the boot time yet
  CapturedLog log2;
  Process noBoot = NewProcess(h.cache, {.CommandPattern = "pelgramd"}, log2.logger);
  // Without the boot time the process's age is unknown, so the percentage is lost, while the
  // processor times need only its own stat and stay as they were.
  ProcessUsage withoutCPU = kPelgramd;
  withoutCPU.CPUPercent = 0;
  EXPECT_EQ(noBoot.Collect(Context{}),
            (Metrics{.Total = 1, .Sleeping = 1, .ProcessUsage = {withoutCPU}}));
  EXPECT_EQ(log2.Lines(),
            (std::vector<LogLine>{{Level::Error, "Error getting process's CPU usage: pid=105"}}));
}

TEST(Process, SameCommandLineTwiceGivesTwoEntries) {
  Host h;
  h.root.Add({.pid = 5, .cmdline = "worker\0"s, .starttime = kStart});
  h.root.Add({.pid = 6, .cmdline = "worker\0"s, .starttime = kStart});
  Process p = NewProcess(h.cache, {.CommandName = "worker"}, nullptr);
  // Entries are not merged by command line. Neither process was given a state, and the fixture's
  // default is S, hence Sleeping 2.
  EXPECT_EQ(p.Collect(Context{}),
            (Metrics{.Total = 2, .Sleeping = 2, .ProcessUsage = {{"worker"}, {"worker"}}}));
}

TEST(Process, GetNameIsTheEntrysName) {
  Host h;
  EXPECT_EQ(NewProcess(h.cache, {.Name = "cron daemon", .CommandName = "crond"}, nullptr).GetName(),
            "cron daemon");
}

TEST(Process, LiveProcessFoundByPidFileAndByName) {
  ostrel::testing::TempDir dir;
  auto cache = utils::NewProcesses("1m");
  const std::string self = std::to_string(::getpid());
  ostrel::testing::WriteFile(dir / "self.pid", self + "\n");

  Process byPidFile = NewProcess(cache, {.Name = "self", .Pidfile = dir / "self.pid"}, nullptr);
  auto m = byPidFile.Collect(Context{});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Total, 1);
  EXPECT_EQ(m->Running, 1);  // reading its own state while running
  ASSERT_EQ(m->ProcessUsage.size(), 1u);
  const ProcessUsage& usage = m->ProcessUsage[0];
  // The command line begins with argv[0], which is what program_invocation_name holds.
  EXPECT_TRUE(usage.Command.starts_with(program_invocation_name)) << usage.Command;
  EXPECT_GT(usage.MemoryPercent, 0.0f);
  EXPECT_LT(usage.MemoryPercent, 100.0f);
  // Zero is allowed, since a program that has just started may not have used a full clock tick
  // yet.
  EXPECT_GE(usage.CPUPercent, 0.0);

  // Other copies of this test program may be running (other builds); this one is among them.
  Process byName = NewProcess(
      cache,
      {.Name = "self", .CommandName = std::string(platform::BaseName(program_invocation_name))},
      nullptr);
  auto named = byName.Collect(Context{});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_GE(named->Total, 1);
  EXPECT_EQ(static_cast<size_t>(named->Total), named->ProcessUsage.size());
  bool found = false;
  // Entries carry no pid, so this process is recognised by its command line.
  for (const auto& u : named->ProcessUsage) found = found || u.Command == usage.Command;
  EXPECT_TRUE(found);
}

TEST(Process, LivePidFileOfAFinishedProcessSelectsNothing) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running exit handlers or flushing output buffers inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child has to be reaped first. Until then it would remain as a zombie with its own proc
  // entry, the pid file would still name an existing process, and Total would be 1.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "child.pid", std::to_string(child) + "\n");
  Process p = NewProcess(utils::NewProcesses("1m"), {.Pidfile = dir / "child.pid"}, nullptr);
  EXPECT_EQ(p.Collect(Context{}), Metrics{});
}

}  // namespace
}  // namespace ostrel::collectdata::process
