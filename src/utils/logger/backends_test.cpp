/*
 * Runs the logging backends against real files, captured streams and a backend that records what
 * it receives. The LocalBackend and OpenLogFile tests compare the exact text on the stream or
 * disk, including line breaks, file mode and error wording. The ModuleLeveled and FanOutBackend
 * tests wrap CountingBackend, so they can tell a record that was filtered out from one that was
 * delivered and failed. The last test drives the whole path from Logger to file with several
 * threads at once.
 */
#include "utils/logger/backends.h"

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::logger {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using testing::CapturedStream;

// Fills in just the level and the message; the other fields keep their defaults, and the templates
// used here do not print them.
Record MakeRecord(Level level, std::string message) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  return r;
}

TEST(LocalBackendTest, WritesOneLinePerRecord) {
  struct Case {
    std::string message;
    std::string want;
  };
  // Only a missing final break is added. A break inside the message stays, so one record can take
  // two lines in the file, and an empty message still leaves the "INFO " of the template.
  const Case cases[] = {
      {"disk full", "INFO disk full\n"},
      {"ends with a break\n", "INFO ends with a break\n"},
      {"two\nlines", "INFO two\nlines\n"},
      {"", "INFO \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CapturedStream out;
    LocalBackend backend(BorrowStream(out.get()),
                         std::make_shared<Formatter>("%{level} %{message}"));
    ASSERT_TRUE(backend.Log(Level::Info, 0, MakeRecord(Level::Info, c.message)));
    EXPECT_EQ(out.Text(), c.want);
  }
}

// With this template an empty message formats to nothing at all, which is the case where the
// backend may not look at the last character. The second record shows that exactly one break was
// added.
TEST(LocalBackendTest, EmptyLineGetsItsBreak) {
  CapturedStream out;
  LocalBackend backend(BorrowStream(out.get()), std::make_shared<Formatter>("%{message}"));
  ASSERT_TRUE(backend.Log(Level::Info, 0, MakeRecord(Level::Info, "")));
  ASSERT_TRUE(backend.Log(Level::Info, 0, MakeRecord(Level::Info, "x")));
  EXPECT_EQ(out.Text(), "\nx\n");
}

TEST(LocalBackendTest, WriteFailureIsReturned) {
  // A stream opened for reading refuses writes.
  TempDir dir;
  // The file has to exist first, because fopen with "r" does not create it.
  WriteFile(dir / "ro", "");
  std::FILE* readOnly = std::fopen((dir / "ro").c_str(), "r");
  ASSERT_NE(readOnly, nullptr);
  // The backend becomes the sole owner, and the deleter closes the stream when the backend goes.
  LocalBackend backend(std::shared_ptr<std::FILE>(readOnly, [](std::FILE* f) { std::fclose(f); }),
                       std::make_shared<Formatter>("%{message}"));
  auto result = backend.Log(Level::Info, 0, MakeRecord(Level::Info, "lost"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "write log line: Bad file descriptor");
}

TEST(OpenLogFileTest, AppendsToAnExistingFile) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  WriteFile(path, "old line\n");
  {
    // The inner scope matters: at its end both holders of the stream, file and backend, are gone,
    // so it is closed and the next block really opens the file anew.
    auto file = OpenLogFile(path);
    ASSERT_TRUE(file) << file.error().message;
    LocalBackend backend(*file, std::make_shared<Formatter>("%{message}"));
    ASSERT_TRUE(backend.Log(Level::Info, 0, MakeRecord(Level::Info, "new line")));
  }
  {
    auto file = OpenLogFile(path);
    ASSERT_TRUE(file);
    LocalBackend backend(*file, std::make_shared<Formatter>("%{message}"));
    ASSERT_TRUE(backend.Log(Level::Info, 0, MakeRecord(Level::Info, "next start")));
    // Visible before the stream is closed: every record is flushed.
    EXPECT_EQ(ReadFile(path), "old line\nnew line\nnext start\n");
  }
}

TEST(OpenLogFileTest, CreatesAMissingFileWith0640) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  // The umask belongs to the whole process and would change the result: 077 would turn 0640 into
  // 0600, while 022 shares no bit with 0640. It is put back before the first assertion, since a
  // failed ASSERT leaves the function at once.
  const mode_t saved = ::umask(022);
  auto file = OpenLogFile(path);
  ::umask(saved);
  ASSERT_TRUE(file) << file.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(OpenLogFileTest, FailureNamesThePathAndTheReason) {
  TempDir dir;
  // O_CREAT makes the last part of a path but not its directories, so the open fails.
  const std::string path = (dir.path() / "missing" / "agent.log").string();
  auto file = OpenLogFile(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "open " + path + ": No such file or directory");
}

// Counts records; its own Log result can be chosen.
class CountingBackend final : public Backend {
 public:
  explicit CountingBackend(Result<> result = {}) : result_(std::move(result)) {}
  Result<> Log(Level, int, const Record& record) override {
    // Recorded before the chosen result is returned, so a failing backend still shows what reached
    // it. The list has no lock, so it suits one thread at a time.
    messages.push_back(record.message);
    return result_;
  }
  std::vector<std::string> messages;

 private:
  Result<> result_;
};

// A module with its own level ignores the default in both directions: "chatty" lets Debug through
// although the default is Warning, and "quiet" stops Error although the default would pass it.
TEST(ModuleLeveledTest, DefaultAndModuleLevels) {
  auto inner = std::make_shared<CountingBackend>();
  ModuleLeveled leveled(inner, Level::Warning);
  leveled.SetLevel(Level::Debug, "chatty");
  leveled.SetLevel(Level::Critical, "quiet");

  EXPECT_EQ(leveled.GetLevel("agent"), Level::Warning);
  EXPECT_EQ(leveled.GetLevel("chatty"), Level::Debug);
  EXPECT_EQ(leveled.GetLevel("quiet"), Level::Critical);

  struct Case {
    std::string_view module;
    Level level;
    bool want;
  };
  const Case cases[] = {
      {"agent", Level::Critical, true}, {"agent", Level::Warning, true},
      {"agent", Level::Notice, false},  {"agent", Level::Debug, false},
      {"chatty", Level::Debug, true},   {"quiet", Level::Critical, true},
      {"quiet", Level::Error, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::string(LevelName(c.level)));
    EXPECT_EQ(leveled.IsEnabledFor(c.level, c.module), c.want);
  }

  // The empty name changes the default only: "agent" has no entry and moves from Warning to Info,
  // while "quiet" keeps Critical.
  leveled.SetLevel(Level::Info, "");
  EXPECT_EQ(leveled.GetLevel("agent"), Level::Info);
  EXPECT_EQ(leveled.GetLevel("quiet"), Level::Critical);
}

TEST(ModuleLeveledTest, LogForwardsToTheWrappedBackend) {
  auto inner = std::make_shared<CountingBackend>(Fail("inner failed"));
  ModuleLeveled leveled(inner, Level::Error);
  auto result = leveled.Log(Level::Error, 0, MakeRecord(Level::Error, "m"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "inner failed");
  EXPECT_EQ(inner->messages, std::vector<std::string>{"m"});
}

TEST(FanOutBackendTest, EachBackendGetsWhatItsLevelPasses) {
  auto local = std::make_shared<CountingBackend>();
  auto cloud = std::make_shared<CountingBackend>();
  // CountingBackend has no level of its own, so each is wrapped in a ModuleLeveled to give the
  // fan-out something to ask.
  FanOutBackend fanOut({std::make_shared<ModuleLeveled>(local, Level::Info),
                        std::make_shared<ModuleLeveled>(cloud, Level::Warning)});
  // Debug passes neither backend and Info just the first. Log must succeed even then, because a
  // skipped backend is not a failure.
  for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Critical}) {
    ASSERT_TRUE(fanOut.Log(level, 0, MakeRecord(level, std::string(LevelName(level)))));
  }
  EXPECT_EQ(local->messages, (std::vector<std::string>{"INFO", "WARNING", "CRITICAL"}));
  EXPECT_EQ(cloud->messages, (std::vector<std::string>{"WARNING", "CRITICAL"}));

  EXPECT_EQ(fanOut.GetLevel("agent"), Level::Info);
  EXPECT_TRUE(fanOut.IsEnabledFor(Level::Info, "agent"));
  EXPECT_FALSE(fanOut.IsEnabledFor(Level::Debug, "agent"));

  // SetLevel replaces the level of both backends, so the earlier difference between Info and
  // Warning is gone.
  fanOut.SetLevel(Level::Error, "");
  EXPECT_EQ(fanOut.GetLevel("agent"), Level::Error);
  EXPECT_EQ(fanOut.backends()[0]->GetLevel("agent"), Level::Error);
  EXPECT_EQ(fanOut.backends()[1]->GetLevel("agent"), Level::Error);
  EXPECT_FALSE(fanOut.IsEnabledFor(Level::Warning, "agent"));
}

TEST(FanOutBackendTest, ReturnsTheLastFailure) {
  struct Case {
    std::string name;
    std::optional<std::string> first, second;  // failure of each backend, if any
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"first", "first failed", std::nullopt, "first failed"},
      {"second", std::nullopt, "second failed", "second failed"},
      {"both", "first failed", "second failed", "second failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [](const std::optional<std::string>& failure) {
      // Both branches are spelled as Result<>, because the conditional operator needs a common
      // type and Fail may return another one.
      return std::make_shared<CountingBackend>(failure ? Result<>(Fail(*failure)) : Result<>());
    };
    auto first = make(c.first);
    auto second = make(c.second);
    // Both levels are Debug, so the Info record passes both filters and the outcome depends on the
    // failures alone.
    FanOutBackend fanOut({std::make_shared<ModuleLeveled>(first, Level::Debug),
                          std::make_shared<ModuleLeveled>(second, Level::Debug)});
    auto result = fanOut.Log(Level::Info, 0, MakeRecord(Level::Info, "m"));
    if (c.want) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.want);
    } else {
      EXPECT_TRUE(result);
    }
    // A failure never keeps the record from a later backend.
    EXPECT_EQ(first->messages.size(), 1u);
    EXPECT_EQ(second->messages.size(), 1u);
  }
}

// Each thread numbers its own records, so a torn, lost, repeated or reordered line shows up when
// the file is parsed back. Lines of different threads may mix in any order.
TEST(LocalBackendTest, ConcurrentRecordsGiveWholeLines) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  auto file = OpenLogFile(path);
  ASSERT_TRUE(file);
  auto backend = std::make_shared<ModuleLeveled>(
      std::make_shared<LocalBackend>(*file, std::make_shared<Formatter>("[%{level}] %{message}")),
      Level::Debug);
  Logger logger(backend);

  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  // Long enough that a torn write would be likely to show.
  const std::string padding(300, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r) logger.Infof("t{} r{} {}", t, r, padding);
    });
  }
  for (auto& thread : threads) thread.join();

  // The file is read while its stream is still open, which works because each record was flushed
  // before its Log call returned; the join above makes sure all of them have.
  std::istringstream lines(ReadFile(path));
  // Holds, for each thread, the record number its next line must carry.
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1, r = -1;
    // The width of 511 in the format leaves room for the closing zero. The padding has 300 dots
    // and no space, so %s reads it in one go.
    char rest[512] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "[INFO] t%d r%d %511s", &t, &r, rest), 3) << line;
    // Checked with ASSERT before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(r, next[t]) << line;  // each thread's records in its own order
    next[t] = r + 1;
    EXPECT_EQ(rest, padding) << line;
    // Building the line again from its parts also catches text after the padding, which sscanf
    // would ignore.
    EXPECT_EQ(line, fmt::format("[INFO] t{} r{} {}", t, r, padding));
  }
  // The order check cannot see records missing from the end of a thread's run, so the total must
  // be 8 times 300, or 2400.
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace ostrel::logger
