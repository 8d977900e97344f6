/*
 * Checks the parsers on literal text, the readers on temporary directory trees and, in the last
 * test, on the running process itself. Most parser tests are tables whose rows are named through
 * SCOPED_TRACE, and expected failures are written out as full messages, so changing an error's
 * wording breaks them. The process tests describe processes to a FakeProcRoot and read them back
 * through the ProcFS it hands out. The retry test of KeptFile swaps pread for FlakyPread, which is
 * steered by two globals that must be set before each reading.
 */
#include "platform/procfs.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/procfs_testing.h"
#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

using testing::FakeProcess;
using testing::FakeProcRoot;

using namespace std::string_literals;

// A stat line with every field distinct, so reading the neighbour of a field shows.
constexpr std::string_view kStatLine =
    "4242 (my (odd) name) R 1 4242 4242 0 -1 4194560 1000 0 0 0 311 122 7 8 20 0 1 0 5000 "
    "123456789 640 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 55 0 0 0 0 0 0 0 0 0 "
    "0\n";

// The name holds a space and inner parentheses. Cutting at the first closing one would make
// "name)" the state and fail at field 3.
TEST(ParseStat, ReadsTheFieldsAfterTheLastParenthesis) {
  auto stat = ParseStat(kStatLine, "/proc/4242/stat");
  ASSERT_TRUE(stat) << stat.error().message;
  EXPECT_EQ(*stat, (ProcessStat{.State = 'R',
                                .UserTicks = 311,
                                .SystemTicks = 122,
                                .BlkioTicks = 55,
                                .StartTicks = 5000,
                                .RSSPages = 640}));
}

// The first `count` fields of a stat line (41: an old kernel's), with `edit` applied to the field
// numbered as in proc(5).
std::string StatFields(size_t count, std::pair<size_t, std::string> edit = {0, ""}) {
  // Index i holds field i + 1, so fields[13] is field 14, the user ticks. Whatever is not set
  // below stays "0".
  std::vector<std::string> fields(52, "0");
  fields[0] = "1";
  fields[1] = "(a)";
  fields[2] = "S";
  fields[13] = "10";
  fields[14] = "20";
  fields[21] = "300";
  fields[23] = "40";
  // Field 0 does not exist, so the default argument means no edit. The edit comes before the cut
  // to `count`, so one beyond that length has no effect.
  if (edit.first > 0) fields[edit.first - 1] = edit.second;
  fields.resize(count);
  std::string line;
  for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
  return line + "\n";
}

TEST(ParseStat, RefusesMalformedLines) {
  struct Case {
    std::string name;
    std::string line;
    Result<ProcessStat> want;
  };
  // The first row is the only one that parses: 41 fields are enough, and BlkioTicks stays 0. The
  // line cut after field 22 fails on looking for field 23 and reports 22. 18446744073709551616 is
  // 2^64, one more than uint64_t can hold.
  const Case cases[] = {
      {"old kernel without the block I/O delay", StatFields(41),
       ProcessStat{
           .State = 'S', .UserTicks = 10, .SystemTicks = 20, .StartTicks = 300, .RSSPages = 40}},
      {"empty", "", Fail("parse p: no command name")},
      {"no closing parenthesis", "1 (abc S 1", Fail("parse p: no command name")},
      {"truncated after the start time", StatFields(22),
       Fail("parse p: 22 fields, want at least 41")},
      {"two-letter state", StatFields(41, {3, "SS"}), Fail("parse p: bad field 3")},
      {"utime not a number", StatFields(41, {14, "x1"}), Fail("parse p: bad field 14")},
      {"stime with a fraction", StatFields(41, {15, "2.5"}), Fail("parse p: bad field 15")},
      {"start time overflowing", StatFields(41, {22, "18446744073709551616"}),
       Fail("parse p: bad field 22")},
      {"negative rss", StatFields(41, {24, "-40"}), Fail("parse p: bad field 24")},
      {"bad block I/O delay", StatFields(52, {42, "z"}), Fail("parse p: bad field 42")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStat(c.line, "p"), c.want);
  }
}

TEST(ParseStatus, StateAndRealUid) {
  struct Case {
    std::string name;
    std::string status;
    Result<char> state;
    Result<uid_t> uid;
  };
  // In the first row the other ids are 0, so taking any but the first would show. In the third,
  // "State:" is the value of the Name line and must not match, since keys count only at the start
  // of a line. An empty State value reads as a missing line, but an unreadable Uid as a bad one.
  const Case cases[] = {
      {"usual", "Name:\tbash\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\n", 'S', 1000u},
      {"blanks after the colon", "State:  D (disk sleep)\nUid: 7 7 7 7\n", 'D', 7u},
      {"a name that looks like a key", "Name:\tState:\nUmask:\t0022\nState:\tZ (zombie)\n", 'Z',
       Fail("parse p: no Uid line")},
      {"key as a prefix of another", "StateX:\tR\nUidMap:\t3\n", Fail("parse p: no State line"),
       Fail("parse p: no Uid line")},
      {"empty state value", "State:\t\nUid:\tx 1 1 1\n", Fail("parse p: no State line"),
       Fail("parse p: bad Uid line")},
      {"empty", "", Fail("parse p: no State line"), Fail("parse p: no Uid line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStatusState(c.status, "p"), c.state);
    EXPECT_EQ(ParseStatusUid(c.status, "p"), c.uid);
  }
}

TEST(ParseMemTotal, KibibytesToBytes) {
  struct Case {
    std::string meminfo;
    Result<uint64_t> want;
  };
  // The second row finds the key on a later line that has no newline at its end. "2 kB" and a bare
  // "2048" must agree, and an unfamiliar unit is an error, so that no wrongly scaled total gets
  // through.
  const Case cases[] = {
      {"MemTotal:       16318480 kB\nMemFree: 1 kB\n", 16318480ull * 1024},
      {"MemFree:  1 kB\nMemTotal: 2 kB", 2048ull},
      {"MemTotal: 2048\n", 2048ull},
      {"MemTotal: 2 MB\n", Fail("parse p: bad MemTotal unit MB")},
      {"MemTotal: lots kB\n", Fail("parse p: bad MemTotal line")},
      {"MemFree: 1 kB\n", Fail("parse p: no MemTotal line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meminfo);
    EXPECT_EQ(ParseMemTotal(c.meminfo, "p"), c.want);
  }
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  struct Case {
    std::string stat;
    Result<int64_t> want;
  };
  // "btime 12" ends without a newline, and "xbtime 5" contains the key but does not begin with it.
  const Case cases[] = {
      {"cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n", int64_t{1700000000}},
      {"btime 12", int64_t{12}},
      {"cpu 1\nxbtime 5\n", Fail("parse p: no btime line")},
      {"btime soon\n", Fail("parse p: bad btime line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(ParseBootTime(c.stat, "p"), c.want);
  }
}

TEST(CommandLine, JoinsNonEmptyArguments) {
  struct Case {
    std::string cmdline;
    std::string joined;
    std::optional<std::string> first;
  };
  // The s suffix builds each string from the literal's full length; a plain literal would end at
  // its first NUL and lose the rest. The nginx row has padding that must not become trailing
  // spaces, and "\0x\0" shows the two functions differing: the joined text skips the empty
  // argument, while FirstArgument returns it.
  const Case cases[] = {
      {"/usr/sbin/crond\0-n\0"s, "/usr/sbin/crond -n", "/usr/sbin/crond"},
      {"", "", std::nullopt},
      {"nginx: master process /usr/sbin/nginx\0\0\0\0"s, "nginx: master process /usr/sbin/nginx",
       "nginx: master process /usr/sbin/nginx"},
      {"a\0\0b"s, "a b", "a"},
      {"\0x\0"s, "x", ""},
      {"no-terminator", "no-terminator", "no-terminator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(JoinArguments(c.cmdline), c.joined);
    auto first = FirstArgument(c.cmdline);
    // Copied into an optional string so that an empty first argument and no argument at all
    // compare as different.
    EXPECT_EQ(first ? std::optional<std::string>(*first) : std::nullopt, c.first);
  }
}

TEST(BaseName, LastElementWithTrailingSlashesIgnored) {
  // "/" and "///" must both keep one slash, while "crond//" has no slash left once the trailing
  // ones are gone and is returned whole.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/sbin/crond", "crond"},
      {"crond", "crond"},
      {"/usr/sbin/crond/", "crond"},
      {"crond//", "crond"},
      {"./crond.sh", "crond.sh"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
      {"a/", "a"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(BaseName(path), want) << path;
  }
}

TEST(ReadSmallFile, ReadsFilesLargerThanOnePage) {
  ostrel::testing::TempDir dir;
  std::string big(10000, 'x');
  // A last byte unlike the others makes a lost or repeated tail visible, which a run of equal
  // bytes might hide.
  big[9999] = 'y';
  ostrel::testing::WriteFile(dir / "big", big);
  std::string out = "previous content";
  ASSERT_TRUE(ReadSmallFile(dir / "big", out, kMaxHostFileBytes));
  EXPECT_EQ(out, big);
  // Shorter than the file read before it into the same string, so leftover bytes would show. The
  // embedded NUL checks that the length comes from the read and not from a terminator.
  ostrel::testing::WriteFile(dir / "small", "ab\0c"s);
  ASSERT_TRUE(ReadSmallFile(dir / "small", out, kMaxHostFileBytes));
  EXPECT_EQ(out, "ab\0c"s);
  auto missing = ReadSmallFile(dir / "none", out, kMaxHostFileBytes);
  EXPECT_EQ(missing, Fail("open " + (dir / "none") + ": no such file or directory"));
}

// A root set to somewhere other than the kernel's files must not make a reading take all the
// host's memory: a device that never ends is refused once past the limit.
TEST(ReadSmallFile, StopsAtTheLimit) {
  std::string out = "previous content";
  // The device never reports an end of file, so only the limit can stop this reading.
  EXPECT_EQ(ReadSmallFile("/dev/zero", out, 10000),
            Fail("read /dev/zero: larger than 10000 bytes"));
  EXPECT_EQ(out, "");
  // The content is empty by now, but the capacity still tells how far the buffer grew: at most
  // twice the limit.
  EXPECT_LE(out.capacity(), 20000u);
}

// pread(2) that fails with EIO as many times as asked before it passes calls on, counting them.
int gPreadFailures = 0;
int gPreadCalls = 0;
ssize_t FlakyPread(int fd, void* buffer, size_t size, off_t offset) {
  // Failing calls count too, so a failed read followed by a successful retry makes 2.
  ++gPreadCalls;
  if (gPreadFailures > 0) {
    --gPreadFailures;
    // Set as the real call would, because KeptFile::Pread looks at errno after -1. EINTR would not
    // do here: Pread repeats such a call itself without closing the descriptor.
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, size, offset);
}

// What a KeptFile reading at `offset` gives: the bytes, or the error.
std::string ReadingAt(KeptFile& file, off_t offset) {
  // Large enough for the short texts these tests write; longer content would come back cut to 64
  // bytes.
  char buffer[64];
  auto n = file.ReadAt(buffer, sizeof buffer, offset);
  if (!n) return "error: " + n.error().message;
  return std::string(buffer, *n);
}

// The lowest descriptor of this process open on `path`; -1 when none is.
int DescriptorOn(const std::string& path) {
  for (int fd = 0; fd < 4096; ++fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    // readlink adds no terminating NUL, so the comparison uses the length it returned. The link
    // holds the resolved path, so `path` must be absolute and free of symbolic links to match.
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

// Each row follows one path through ReadAt. With two failures ahead, the first closes the kept
// descriptor, the reopened one takes the second, and that error is returned: 2 calls, nothing left
// open. At offset 3 a single failure is final, as is one on a descriptor just opened.
TEST(KeptFile, AFailedReadOnAKeptDescriptorReopensOnce) {
  ostrel::testing::TempDir dir;
  const std::string path = dir / "figures";
  const std::string eio = "error: read " + path + ": input/output error";
  // A first reading, then the file is rewritten and read again at `offset` with `failures`
  // failing calls ahead.
  const struct {
    std::string name;
    int failuresFirst;
    std::string wantFirst;
    int failures;
    off_t offset;
    std::string want;
    int wantCalls;      // pread calls of the second reading
    int wantOpenAfter;  // descriptors open on the file after it
  } cases[] = {
      {"kept descriptor read again", 0, "first", 0, 0, "second", 1, 1},
      {"kept descriptor fails once: reopened", 0, "first", 1, 0, "second", 2, 1},
      {"kept descriptor fails twice: one retry only", 0, "first", 2, 0, eio, 2, 0},
      {"failure past the start of a reading: no retry", 0, "first", 1, 3, eio, 1, 0},
      {"fresh descriptor fails: no retry, next reading opens", 1, eio, 0, 0, "second", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testing::WriteFile(path, "first");
    KeptFile file(path, FlakyPread);
    gPreadFailures = c.failuresFirst;
    EXPECT_EQ(ReadingAt(file, 0), c.wantFirst);
    // The file has to be rewritten in place: the first row expects "second" from the descriptor
    // that is already open, which would go on reading "first" had another file taken over the
    // name.
    ostrel::testing::WriteFile(path, "second");
    gPreadFailures = c.failures;
    // Reset after the first reading, so that wantCalls covers the second one only.
    gPreadCalls = 0;
    EXPECT_EQ(ReadingAt(file, c.offset), c.want);
    EXPECT_EQ(gPreadCalls, c.wantCalls);
    EXPECT_EQ(ostrel::testing::OpenDescriptors(path), c.wantOpenAfter);
    EXPECT_EQ(file.is_open(), c.wantOpenAfter == 1);
    // Whatever happened, the reading after it works on one descriptor.
    gPreadFailures = 0;
    EXPECT_EQ(ReadingAt(file, 0), "second");
    EXPECT_EQ(ostrel::testing::OpenDescriptors(path), 1);
  }
  // The counter is global; a failure left over would hit the next test that uses FlakyPread.
  gPreadFailures = 0;
}

TEST(KeptFile, OpenFailureAndCopies) {
  ostrel::testing::TempDir dir;
  const std::string path = dir / "figures";
  KeptFile missing(path);
  EXPECT_EQ(ReadingAt(missing, 0), "error: open " + path + ": no such file or directory");
  // The failed open left nothing behind in the object, so the same KeptFile succeeds once the file
  // exists.
  ostrel::testing::WriteFile(path, "now here");
  EXPECT_EQ(ReadingAt(missing, 0), "now here");
  // A copy opens its own descriptor; each goes with its object.
  {
    KeptFile copy = missing;
    EXPECT_FALSE(copy.is_open());
    // Offset 4 of "now here" is where "here" starts, so even the first reading of a fresh copy may
    // begin past the start.
    EXPECT_EQ(ReadingAt(copy, 4), "here");
    // One descriptor belongs to the original and one to the copy; the copy's goes at the end of
    // this block.
    EXPECT_EQ(ostrel::testing::OpenDescriptors(path), 2);
  }
  EXPECT_EQ(ostrel::testing::OpenDescriptors(path), 1);
  // Descriptors do not outlive an exec.
  const int fd = DescriptorOn(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(ProcFS, ListsNumericDirectoriesInPidOrder) {
  FakeProcRoot root;
  // Added out of order, with lengths that tell the sorting apart: as text, 9 would come last.
  for (int32_t pid : {100, 9, 10, 32768}) root.Add({.pid = pid});
  // Each extra entry fails a different test in Pids: "1a" starts with a digit but is no number,
  // "sys" and "self" do not start with one, and 42 is a number but not a directory.
  std::filesystem::create_directories(root.path("proc/1a"));
  std::filesystem::create_directories(root.path("proc/sys"));
  ostrel::testing::WriteFile(root.path("proc/42"), "a file, not a process");
  std::filesystem::create_directory_symlink(root.path("proc/100"), root.path("proc/self"));

  auto pids = root.fs()->Pids();
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_EQ(*pids, (std::vector<int32_t>{9, 10, 100, 32768}));
}

TEST(ProcFS, ListingAMissingRootFails) {
  ostrel::testing::TempDir dir;
  HostRoots roots;
  roots.Proc = dir / "nothing";
  ProcFS fs(roots, 4096, 100);
  EXPECT_EQ(fs.Pids(), Fail("open " + roots.Proc + ": no such file or directory"));
}

TEST(ProcFS, ExistsOnlyForPresentPids) {
  FakeProcRoot root;
  root.Add({.pid = 12});
  auto fs = root.fs();
  EXPECT_TRUE(fs->Exists(12));
  EXPECT_FALSE(fs->Exists(13));
  // 0 and -12 are refused by the sign test, before any path is looked up.
  EXPECT_FALSE(fs->Exists(0));
  EXPECT_FALSE(fs->Exists(-12));
}

TEST(ProcFS, BootTimeFailureIsRetried) {
  FakeProcRoot root;
  // Moved aside and not deleted, so that the very same file can be put back for the second call.
  std::filesystem::rename(root.path("proc/stat"), root.path("stat.away"));
  auto fs = root.fs();
  EXPECT_EQ(fs->BootTime(), Fail("open " + root.path("proc") + "/stat: no such file or directory"));
  std::filesystem::rename(root.path("stat.away"), root.path("proc/stat"));
  // Asked of the same ProcFS object as the failed call, so this passes only if the failure was not
  // remembered.
  EXPECT_EQ(fs->BootTime(), testing::kBootTime);
}

TEST(ProcessHandle, ReadsEveryAttributeOfAFixtureProcess) {
  FakeProcRoot root;
  // Started 500 s after boot; 30 s user, 10 s system, 10 s waiting for I/O; 10 MiB resident.
  root.Add({.pid = 321,
            .comm = "pelgramd",
            .state = 'S',
            .cmdline = "/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0"s,
            .uid = 1000,
            .utime = 3000,
            .stime = 1000,
            .blkio = 1000,
            .starttime = 50000,
            .rssPages = 2560});
  ProcessHandle p(root.fs(), 321);

  EXPECT_EQ(p.Pid(), 321);
  EXPECT_EQ(p.State(), 'S');
  EXPECT_EQ(p.Uid(), 1000u);
  EXPECT_EQ(p.Username(), "alice");
  EXPECT_EQ(p.Arguments(),
            (std::vector<std::string>{"/usr/bin/perl", "/usr/bin/pelgramd", "--logfile", "x"}));
  EXPECT_EQ(p.CommandLine(), "/usr/bin/perl /usr/bin/pelgramd --logfile x");
  // The first argument decides, so a script shows up under its interpreter's name and not its own.
  EXPECT_EQ(p.Executable(), "perl");
  EXPECT_EQ(p.ResidentMemory(), 2560u * 4096);
  EXPECT_EQ(p.Times(), (ProcessTimes{.User = 30, .System = 10, .Iowait = 10}));
  EXPECT_EQ(p.StartTime(), testing::kBootTime + 500.0);
  // 10 MiB of 40 MiB.
  EXPECT_EQ(p.MemoryPercent(), 25.0f);
  // 50 s of processor time over the 1000 s since it started.
  EXPECT_EQ(p.CPUPercent(testing::AtSeconds(testing::kBootTime + 1500)), 5.0);
  // Four processors kept busy for its whole life.
  root.Add({.pid = 322, .utime = 400000, .starttime = 0});
  // 400000 ticks at 100 per second are 4000 s of processor time, used within the 1000 s since
  // boot: 400 percent, with no cap at 100.
  EXPECT_EQ(ProcessHandle(root.fs(), 322).CPUPercent(testing::AtSeconds(testing::kBootTime + 1000)),
            400.0);
}

TEST(ProcessHandle, CPUPercentIsZeroWithoutElapsedTime) {
  const ProcessTimes times{.User = 5};
  // The three calls give elapsed times of 0, -1 and 10 seconds. Only the last gets as far as the
  // division: 100 * 5 / 10 = 50.
  EXPECT_EQ(CPUPercentOf(times, 1000, testing::AtSeconds(1000)), 0);
  EXPECT_EQ(CPUPercentOf(times, 1000, testing::AtSeconds(999)), 0);
  EXPECT_EQ(CPUPercentOf(times, 1000, testing::AtSeconds(1010)), 50);
}

TEST(ProcessHandle, KernelThreadHasNoArguments) {
  FakeProcRoot root;
  root.Add({.pid = 2, .comm = "kthreadd", .cmdline = ""});
  ProcessHandle p(root.fs(), 2);
  // The list must have no elements at all, not a single empty string, which is what splitting
  // empty content would otherwise produce.
  EXPECT_EQ(p.Arguments(), std::vector<std::string>{});
  EXPECT_EQ(p.CommandLine(), "");
  EXPECT_EQ(p.Executable(), Fail("process 2 has no arguments"));
}

TEST(ProcessHandle, UnknownOwner) {
  FakeProcRoot root;
  root.Add({.pid = 5, .uid = 4242});
  // An entry for a uid repeated later in the file: the first one names it.
  ostrel::testing::WriteFile(root.path("etc/passwd"),
                             "# local users\n+@netgroup::::::\nold:x:7:7::/:/bin/sh\n"
                             "broken line\nnew:x:7:7::/:/bin/sh\n");
  root.Add({.pid = 6, .uid = 7});
  // Being numbered 4242 on the machine running the test makes no difference: the fixture's etc
  // root is not /etc, so the system's own database is not asked.
  EXPECT_EQ(ProcessHandle(root.fs(), 5).Username(), Fail("user: unknown userid 4242"));
  // The comment, the netgroup line and the line without colons are passed over, and of the two
  // entries for uid 7 the earlier one is kept.
  EXPECT_EQ(ProcessHandle(root.fs(), 6).Username(), "old");
}

TEST(ProcessHandle, VanishedProcessGivesErrorsNotCrashes) {
  FakeProcRoot root;
  root.AddVanished(77);
  ProcessHandle p(root.fs(), 77);
  const std::string dir = root.path("proc/77");
  // The file named in each message shows what a method reads first. MemoryPercent and CPUPercent
  // fail on stat before they get to the memory total or the boot time.
  EXPECT_EQ(p.State(), Fail("open " + dir + "/stat: no such file or directory"));
  EXPECT_EQ(p.Username(), Fail("open " + dir + "/status: no such file or directory"));
  EXPECT_EQ(p.CommandLine(), Fail("open " + dir + "/cmdline: no such file or directory"));
  EXPECT_EQ(p.Arguments(), Fail("open " + dir + "/cmdline: no such file or directory"));
  EXPECT_EQ(p.MemoryPercent(), Fail("open " + dir + "/stat: no such file or directory"));
  // The time passed in does not matter, as the reading fails before it is used.
  EXPECT_EQ(p.CPUPercent(testing::AtSeconds(0)),
            Fail("open " + dir + "/stat: no such file or directory"));
  EXPECT_EQ(p.Times(), Fail("open " + dir + "/stat: no such file or directory"));
}

TEST(ProcessHandle, LiveProcessReadsItself) {
  auto fs = std::make_shared<ProcFS>(HostRoots{});
  const int32_t self = static_cast<int32_t>(::getpid());
  auto pids = fs->Pids();
  ASSERT_TRUE(pids) << pids.error().message;
  // binary_search needs ascending input, which Pids promises.
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), self));

  ProcessHandle p(fs, self);
  EXPECT_EQ(p.State(), 'R');  // it is running: it is reading its own state
  auto args = p.Arguments();
  ASSERT_TRUE(args) << args.error().message;
  // Has to stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(args->empty());
  EXPECT_EQ(args->front(), program_invocation_name);
  EXPECT_EQ(p.Executable(), std::string(BaseName(program_invocation_name)));
  EXPECT_EQ(p.Uid(), ::getuid());
  // The uid may have no entry, for example in a container, and then there is no name to compare
  // with.
  if (passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_EQ(p.Username(), pw->pw_name);
  }

  auto start = p.StartTime();
  ASSERT_TRUE(start) << start.error().message;
  // The boot time has whole seconds only, so the computed start can be off by a fraction of one;
  // the check below allows a second for it.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started before now, and not before this test program could have been built.
  EXPECT_LT(*start, now + 1);
  EXPECT_GT(*start, now - 24 * 3600);
  auto mem = p.MemoryPercent();
  ASSERT_TRUE(mem) << mem.error().message;
  // The real share varies from run to run, so only its bounds can be checked.
  EXPECT_GT(*mem, 0.0f);
  EXPECT_LT(*mem, 100.0f);
}

}  // namespace
}  // namespace ostrel::platform
