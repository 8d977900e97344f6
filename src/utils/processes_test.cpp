/*
 * Runs the process cache against a fake proc root and a clock moved by hand, so that expiry, exits
 * and renames happen at exact moments. Most checks change the root after a first lookup and then
 * see whether the next lookup notices: the list of pids may lag by its lifetime, while command
 * lines are read anew outside a cycle. Lookups are compared by pid, in the ascending order of the
 * list. The last test uses the real host instead.
 */
#include "utils/processes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/procfs_testing.h"

namespace ostrel::utils {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::testing::FakeProcess;
using platform::testing::FakeProcRoot;

// A failed lookup gives an empty list here, just like one without matches. Tests that must tell
// the two apart use PidsOrError.
std::vector<int32_t> Pids(const Result<std::vector<platform::ProcessHandle>>& handles) {
  std::vector<int32_t> pids;
  if (handles) {
    for (const auto& h : *handles) pids.push_back(h.Pid());
  }
  return pids;
}

Result<std::vector<int32_t>> PidsOrError(
    const Result<std::vector<platform::ProcessHandle>>& handles) {
  if (!handles) return std::unexpected(handles.error());
  return Pids(handles);
}

// The cache shares the fixture's clock, so Advance ages its list. The clock starts on a whole
// second, which makes the rounding in the expiry check predictable.
struct Fixture {
  FakeProcRoot root;
  std::shared_ptr<platform::testing::FakeClock> clock =
      std::make_shared<platform::testing::FakeClock>(platform::testing::AtSeconds(1'000'000));

  Processes Cache(std::string_view ttl = "1m") { return Processes(ttl, root.fs(), clock); }
};

// Within a cycle the lookups share the command lines as the first of them read them; before,
// after and between cycles, and once the snapshot is renewed, a lookup sees the kernel's
// current ones.
TEST(Processes, LookupsOfACycleShareOneReading) {
  enum class Step { kRename, kLookUp, kStartCycle, kEndCycle, kExpireSnapshot };
  struct Action {
    Step step;
    std::vector<int32_t> want = {};  // pids named "new" or matching "^new": kLookUp only
  };
  const struct {
    std::string name;
    std::vector<Action> actions;
  } cases[] = {
      {"no cycle: every lookup reads",
       {{Step::kLookUp, {}}, {Step::kRename}, {Step::kLookUp, {10}}}},
      {"in a cycle: the first lookup's reading holds",
       {{Step::kStartCycle}, {Step::kLookUp, {}}, {Step::kRename}, {Step::kLookUp, {}}}},
      {"after the cycle: read again",
       {{Step::kStartCycle},
        {Step::kLookUp, {}},
        {Step::kRename},
        {Step::kEndCycle},
        {Step::kLookUp, {10}}}},
      {"a reading from before the cycle is not the cycle's",
       {{Step::kLookUp, {}}, {Step::kRename}, {Step::kStartCycle}, {Step::kLookUp, {10}}}},
      {"a renewed snapshot is read again",
       {{Step::kStartCycle},
        {Step::kLookUp, {}},
        {Step::kRename},
        {Step::kExpireSnapshot},
        {Step::kLookUp, {10}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The s suffix builds the string with its full length; as a plain C string it would end at the
    // first null byte, and the arguments after it would be lost.
    f.root.Add({.pid = 10, .cmdline = "/usr/bin/old\0-x\0"s});
    f.root.Add({.pid = 20, .cmdline = "other\0"s});
    Processes cache = f.Cache("30s");
    // Optional, so that steps can open and close the cycle. It is declared after the cache and
    // thus destroyed first, as its destructor still changes the cache.
    std::optional<Processes::Cycle> cycle;
    for (const Action& a : c.actions) {
      switch (a.step) {
        case Step::kRename:
          // Same pid, new command line: the cached list stays correct, so only the age of the
          // reading decides what the lookup finds.
          f.root.Add({.pid = 10, .cmdline = "/usr/bin/new\0-x\0"s});
          break;
        case Step::kLookUp:
          // The two lookups use the same kind of reading, so inside a cycle the second must agree
          // with the first.
          EXPECT_EQ(Pids(cache.FindByCommandName("new")), a.want);
          EXPECT_EQ(Pids(cache.FindByCommandPattern("^/usr/bin/new -x$")), a.want);
          break;
        case Step::kStartCycle:
          cycle.emplace(cache);
          break;
        case Step::kEndCycle:
          cycle.reset();
          break;
        case Step::kExpireSnapshot:
          // One second past the 30s lifetime, so the next lookup reloads and drops the reading
          // although the cycle is still open.
          f.clock->Advance(31s);
          break;
      }
    }
  }
}

TEST(NewProcesses, LifetimeFromTheConfiguredText) {
  // ttl() is minus the lifetime, hence the negative values. A number needs a unit, except for a
  // bare "0". Texts with their own sign end up as "--5s" or "-+5s" and fall back to one minute.
  const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
      {"30s", -30s},  {"1m", -1min}, {"1h30m", -90min}, {"1.5s", -1500ms},
      {"0", 0s},      {"0s", 0s},    {"", -1min},       {"-5s", -1min},
      {"+5s", -1min}, {"5", -1min},  {"abc", -1min},    {"5 s", -1min},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Processes(text, nullptr, nullptr).ttl(), want) << '"' << text << '"';
  }
}

TEST(Processes, SnapshotIsKeptForItsLifetime) {
  Fixture f;
  f.root.Add({.pid = 10});
  f.root.Add({.pid = 20});
  Processes cache = f.Cache("30s");
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{10, 20}));

  f.root.Add({.pid = 30});
  f.root.Remove(10);
  f.clock->Advance(10s);
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{10, 20})) << "10 s after the load";
  // Load times are whole seconds: at 30.9 s the limit still rounds down to the second of the load,
  // and the next 100 ms carry it past.
  f.clock->Advance(20s + 900ms);
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{10, 20})) << "30.9 s after the load";
  f.clock->Advance(100ms);
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{20, 30})) << "31 s after the load";

  // The lifetime counts from the reload, not from the first load.
  f.root.Add({.pid = 40});
  // The reload happened at 31 s, so the list holds at 61 s and expires at 62 s. Counted from the
  // first load it would already have expired here.
  f.clock->Advance(30s);
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{20, 30}));
  f.clock->Advance(1s);
  EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{20, 30, 40}));
}

TEST(Processes, UnparsableLifetimeIsOneMinute) {
  for (std::string ttl : {"", "garbage", "-30s"}) {
    SCOPED_TRACE(ttl);
    Fixture f;
    f.root.Add({.pid = 10});
    Processes cache = f.Cache(ttl);
    EXPECT_EQ(Pids(cache.All()), std::vector<int32_t>{10});
    f.root.Add({.pid = 11});
    // At exactly 60 s the load time equals the limit and the list is kept. This also tells the
    // fallback from the 30 s that "-30s" might suggest.
    f.clock->Advance(60s);
    EXPECT_EQ(Pids(cache.All()), std::vector<int32_t>{10});
    f.clock->Advance(1s);
    EXPECT_EQ(Pids(cache.All()), (std::vector<int32_t>{10, 11}));
  }
}

TEST(Processes, EveryLookupSharesTheSnapshot) {
  Fixture f;
  f.root.Add({.pid = 10, .cmdline = "crond\0"s, .uid = 1000});
  Processes cache = f.Cache("1m");
  EXPECT_EQ(Pids(cache.FindByCommandName("crond")), std::vector<int32_t>{10});
  f.root.Add({.pid = 11, .cmdline = "crond\0"s, .uid = 1000});
  // Pid 11 already matches all three lookups, but at 59 s it is not in the list they share. Two
  // seconds later, at 61 s, the lookup by user renews the list, whichever kind of lookup loaded it
  // first.
  f.clock->Advance(59s);
  EXPECT_EQ(Pids(cache.FindByCommandName("crond")), std::vector<int32_t>{10});
  EXPECT_EQ(Pids(cache.FindByCommandPattern("cron")), std::vector<int32_t>{10});
  EXPECT_EQ(Pids(cache.FindByUser("alice")), std::vector<int32_t>{10});
  f.clock->Advance(2s);
  EXPECT_EQ(Pids(cache.FindByUser("alice")), (std::vector<int32_t>{10, 11}));
}

TEST(Processes, ListingFailureIsReturnedUntilALoadSucceeds) {
  Fixture f;
  f.root.Add({.pid = 10, .cmdline = "crond\0"s});
  Processes cache = f.Cache("30s");
  ASSERT_EQ(Pids(cache.All()), std::vector<int32_t>{10});

  // Moving the directory away makes the listing itself fail, as opposed to a single process that
  // cannot be read.
  std::filesystem::rename(f.root.path("proc"), f.root.path("proc.away"));
  f.clock->Advance(31s);
  const auto listing = Fail("open " + f.root.path("proc") + ": no such file or directory");
  EXPECT_EQ(PidsOrError(cache.All()), listing);
  // The failed load recorded no load time, so the next lookup tries again at once.
  EXPECT_EQ(PidsOrError(cache.FindByCommandName("crond")), listing);
  EXPECT_EQ(PidsOrError(cache.FindByCommandPattern("crond")), listing);
  EXPECT_EQ(PidsOrError(cache.FindByUser("root")), listing);

  std::filesystem::rename(f.root.path("proc.away"), f.root.path("proc"));
  // The clock has not moved since the failures, so this success comes from the retry and not from
  // a new expiry.
  EXPECT_EQ(PidsOrError(cache.FindByCommandName("crond")), std::vector<int32_t>{10});
}

TEST(Processes, FindByCommandNameComparesTheFirstArgumentsLastElement) {
  Fixture f;
  f.root.Add({.pid = 100, .cmdline = "/usr/sbin/crond\0-n\0"s});
  f.root.Add({.pid = 101, .cmdline = "crond\0"s});
  f.root.Add({.pid = 102, .cmdline = "crond.sh\0"s});
  f.root.Add({.pid = 103, .comm = "kworker/0:1", .cmdline = ""});
  f.root.Add({.pid = 104, .cmdline = "/usr/sbin/crond/\0"s});
  f.root.Add({.pid = 105, .cmdline = "/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0"s});
  f.root.AddVanished(106);
  f.root.Add({.pid = 107, .cmdline = "Crond\0"s});
  f.root.Add({.pid = 108, .cmdline = "/bin/sh\0/usr/sbin/crond\0"s});
  f.root.Add({.pid = 109, .cmdline = "/usr/sbin/crond -n"s});  // rewritten: one argument
  Processes cache = f.Cache();

  // A trailing slash is ignored, so 104 counts as "crond". Scripts go by their interpreter: 105 is
  // "perl" and not "pelgramd". In 109 the space belongs to the only argument, so its last path
  // element is "crond -n". Pids 103 (no arguments) and 106 (vanished) match nothing, and letter
  // case counts.
  const std::pair<std::string, std::vector<int32_t>> cases[] = {
      {"crond", {100, 101, 104}}, {"crond.sh", {102}}, {"perl", {105}}, {"pelgramd", {}},
      {"kworker/0:1", {}},        {"crond -n", {109}}, {"cron", {}},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(PidsOrError(cache.FindByCommandName(name)), want) << name;
  }
}

TEST(Processes, FindByCommandPatternSearchesTheJoinedCommandLine) {
  Fixture f;
  f.root.Add({.pid = 100, .cmdline = "/usr/sbin/crond\0-n\0"s});
  f.root.Add({.pid = 105, .cmdline = "/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0"s});
  f.root.Add({.pid = 106, .cmdline = ""});
  f.root.AddVanished(107);
  f.root.Add({.pid = 108, .cmdline = "/usr/bin/pelgramd\0"s});
  Processes cache = f.Cache();

  // "logfile x" matches across two arguments because they are joined by a space. Pid 106 has an
  // empty command line that was read, so "^$" and "" find it; 107 could not be read and is found
  // by neither.
  const std::pair<std::string, Result<std::vector<int32_t>>> cases[] = {
      {".*perl .*pelgramd.*", std::vector<int32_t>{105}},
      {"pelgramd", std::vector<int32_t>{105, 108}},
      {"crond -n$", std::vector<int32_t>{100}},
      {"^/usr/bin/pelgramd$", std::vector<int32_t>{108}},
      {"logfile x", std::vector<int32_t>{105}},
      {"(?i)CROND", std::vector<int32_t>{100}},
      {"CROND", std::vector<int32_t>{}},
      {"^$", std::vector<int32_t>{106}},
      {"", std::vector<int32_t>{100, 105, 106, 108}},
      {"(crond", Fail("error parsing regexp: missing ): (crond")},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(PidsOrError(cache.FindByCommandPattern(pattern)), want) << pattern;
  }
}

TEST(Processes, FindByUserNamesTheRealUser) {
  Fixture f;
  f.root.Add({.pid = 1, .uid = 0});
  f.root.Add({.pid = 2, .uid = 1000});
  f.root.Add({.pid = 3, .uid = 1001});
  f.root.Add({.pid = 4, .uid = 1000});
  f.root.Add({.pid = 5, .uid = 4242});  // in no user database of the fixture
  f.root.AddVanished(6);
  Processes cache = f.Cache();

  // Uid 4242 has no name, so pid 5 is found neither by the number as text nor by the empty name,
  // and the vanished pid 6 is not found either. Names are compared with their letter case.
  const std::pair<std::string, std::vector<int32_t>> cases[] = {
      {"alice", {2, 4}}, {"bob", {3}}, {"root", {1}}, {"4242", {}}, {"Alice", {}}, {"", {}},
  };
  for (const auto& [user, want] : cases) {
    EXPECT_EQ(PidsOrError(cache.FindByUser(user)), want) << user;
  }
}

TEST(Processes, FindsItselfOnTheLiveHost) {
  Processes cache("1m");
  const int32_t self = static_cast<int32_t>(::getpid());
  auto all = Pids(cache.All());
  // Other processes of the host come and go, so the test relies only on the order of the pids and
  // on its own pid.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), self), all.end());
  // The test looks for the last path element of the name it was started with, the same part the
  // cache takes from the first argument.
  auto byName = Pids(cache.FindByCommandName(platform::BaseName(program_invocation_name)));
  EXPECT_NE(std::find(byName.begin(), byName.end(), self), byName.end());
}

}  // namespace
}  // namespace ostrel::utils
