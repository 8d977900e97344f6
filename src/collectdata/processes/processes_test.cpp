/*
 * Checks the host-wide counter on fake process trees, with states and unreadable processes laid
 * out by hand, and then on the live host, where only lower bounds can be held. Each fake tree is
 * read through a cache of its own.
 */
#include "collectdata/processes/processes.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "collectdata/process/process_testing.h"
#include "platform/procfs_testing.h"

namespace ostrel::collectdata::processes {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Metrics, outside the unnamed one below.
void PrintTo(const Metrics& m, std::ostream* os) {
  *os << "{total " << m.Total << ", R " << m.Running << ", S " << m.Sleeping << ", T " << m.Stopped
      << ", I " << m.Idle << ", Z " << m.Zombie << ", W " << m.Wait << ", L " << m.Lock << "}";
}

namespace {

using namespace std::string_literals;
using collectdata::testing::CapturedLog;
using collectdata::testing::LogLine;
using platform::testing::FakeProcRoot;

std::shared_ptr<utils::Processes> Cache(const FakeProcRoot& root) {
  return std::make_shared<utils::Processes>(
      "1m", root.fs(),
      std::make_shared<platform::testing::FakeClock>(platform::testing::AtSeconds(1'000'000)));
}

TEST(Processes, CountsTheWholeSnapshotByState) {
  FakeProcRoot root;
  int32_t pid = 1;
  // Two of R and S, one of each other letter the kernel uses (and two it no longer does).
  for (char state : {'R', 'R', 'S', 'S', 'T', 'I', 'Z', 'W', 'L', 'D', 't', 'X', 'P'}) {
    root.Add({.pid = pid++, .state = state, .cmdline = "x\0"s, .uid = 1000});
  }
  root.Add({.pid = pid++, .state = 'I', .cmdline = ""});  // a kernel thread counts too
  root.AddVanished(pid++);                                // exited since the listing
  const std::string broken = root.path("proc/" + std::to_string(pid++));
  std::filesystem::create_directories(broken);
  ostrel::testing::WriteFile(broken + "/status", "Name:\tbroken\n");  // no State line
  CapturedLog log;

  Processes counter = NewProcesses(Cache(root), log.logger);
  // The 13 letters and the kernel thread make 14, and the thread is the second idle one. D, t, X
  // and P are in the total only, so the states add up to 10; the lower-case t is not taken for T.
  // The vanished process and the one without a State line are missing even from the total.
  EXPECT_EQ(counter.Collect(Context{}), (Metrics{.Total = 14,
                                                 .Running = 2,
                                                 .Sleeping = 2,
                                                 .Stopped = 1,
                                                 .Idle = 2,
                                                 .Zombie = 1,
                                                 .Wait = 1,
                                                 .Lock = 1}));
  // Processes that are skipped are passed over without a log line.
  EXPECT_EQ(log.Lines(), std::vector<LogLine>{});
}

// The error must come back itself, as zero counts would read as a host without processes.
TEST(Processes, ListingErrorGivesNoCounts) {
  FakeProcRoot root;
  root.Add({.pid = 1});
  std::filesystem::remove_all(root.path("proc"));
  Processes counter = NewProcesses(Cache(root), nullptr);
  EXPECT_EQ(counter.Collect(Context{}),
            Fail("open " + root.path("proc") + ": no such file or directory"));
}

TEST(Processes, CountsTheLiveHost) {
  Processes counter = NewProcesses(utils::NewProcesses("1m"), nullptr);
  auto m = counter.Collect(Context{});
  ASSERT_TRUE(m) << m.error().message;
  // At least this test program, which is running while it reads its own state.
  EXPECT_GE(m->Running, 1);
  // Not an equality, since processes in states such as D are in Total alone.
  EXPECT_GE(m->Total,
            m->Running + m->Sleeping + m->Stopped + m->Idle + m->Zombie + m->Wait + m->Lock);
}

}  // namespace
}  // namespace ostrel::collectdata::processes
