/*
 * Checks that offsets survive the way through the position file and back. Load and Save return
 * nothing, so the tests judge them by the offsets found afterwards, the bytes on disk and the
 * recorded log lines. The first tests use a real temporary directory for naming, good and bad
 * content, permissions and a failing save. The last one repeats a series of saves on a simulated
 * file system, stops it after each possible step and loads what is left.
 */
#include "collectdata/log/position.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "utils/fileops_testing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::log {
namespace {

using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAre;

// The directory starts out empty, so no position file exists until a test writes or saves one.
struct PositionTest : ::testing::Test {
  ostrel::testing::TempDir dir;
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);
  std::string filename = PositionFileName(dir.path().string());
};

TEST_F(PositionTest, NameIsThePlainConcatenation) {
  EXPECT_EQ(PositionFileName("/var/lib/ostrel-agent"), "/var/lib/ostrel-agent/position");
  // A trailing slash is not trimmed. The doubled slash names the same file on POSIX systems.
  EXPECT_EQ(PositionFileName("/var/lib/ostrel-agent/"), "/var/lib/ostrel-agent//position");
}

TEST_F(PositionTest, MissingFileGivesAnEmptyMap) {
  PositionFile position(filename, logger);
  position.Load();
  // The answer is -1 and not 0, because 0 is a valid stored offset: the start of the file.
  EXPECT_EQ(position.GetPosition("/var/log/app.log"), -1);
  EXPECT_THAT(backend->Lines(),
              ElementsAre(LogLine{Level::Info, "Position file does not exists, use a new one"}));
}

TEST_F(PositionTest, LoadsTheStoredOffsets) {
  // The escaped quote must come back as a plain one in the path, and the blank after the closing
  // brace is allowed. "/x" is given twice to show that the later 7 replaces the -1.
  ostrel::testing::WriteFile(filename,
                             R"({"/var/log/a.log":1234,"/var/log/b\"c.log":0,"/x":-1,"/x":7} )");
  PositionFile position(filename, logger);
  position.Load();
  EXPECT_EQ(position.GetPosition("/var/log/a.log"), 1234);
  EXPECT_EQ(position.GetPosition("/var/log/b\"c.log"), 0);
  EXPECT_EQ(position.GetPosition("/x"), 7);  // a repeated key: the last one wins
  EXPECT_EQ(position.GetPosition("/other"), -1);
  EXPECT_TRUE(backend->Lines().empty());
}

TEST_F(PositionTest, UnreadableContentGivesAnEmptyMap) {
  struct Case {
    std::string content;
    std::string reason;
  };
  // The cases fail at different stages: parsing, the check for an object, and the conversion of a
  // value. 18446744073709551615 is 2^64-1, which fits an unsigned 64-bit integer but not the
  // signed one used for offsets. The last case has a complete object before the stray x, and still
  // nothing of it is kept.
  const Case cases[] = {
      {"", "Invalid JSON: Empty: no JSON found"},
      {"{\"/a\":1",
       "Invalid JSON: The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc."},
      {"[1,2]", "Invalid JSON: not an object"},
      {"{\"/a\":1.5}", "Bad position for /a"},
      {"{\"/a\":\"12\"}", "Bad position for /a"},
      {"{\"/a\":18446744073709551615}", "Bad position for /a"},
      {"{\"/a\":1} x",
       "Invalid JSON: The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ostrel::testing::WriteFile(filename, c.content);
    // Hides the fixture's backend on purpose: with a new one per case, the exact comparison below
    // does not see the lines of earlier cases.
    auto backend = std::make_shared<RecordingBackend>();
    PositionFile position(filename, std::make_shared<logger::Logger>(backend));
    position.SetPosition("/kept", 5);  // what was in memory before does not survive a Load
    position.Load();
    EXPECT_EQ(position.GetPosition("/a"), -1);
    EXPECT_EQ(position.GetPosition("/kept"), -1);
    EXPECT_THAT(backend->Lines(),
                ElementsAre(LogLine{Level::Error, "Position file cannot be read, use a new one"},
                            LogLine{Level::Debug, c.reason}));
  }
}

// DecodePositions returns the empty map for null before it checks for an object, so nothing is
// logged, unlike for "[1,2]".
TEST_F(PositionTest, NullIsAnEmptyMap) {
  ostrel::testing::WriteFile(filename, "null");
  PositionFile position(filename, logger);
  position.Load();
  EXPECT_EQ(position.GetPosition("/a"), -1);
  EXPECT_TRUE(backend->Lines().empty());
}

TEST_F(PositionTest, SavesCompactSortedJSONWithOwnerOnlyPermission) {
  PositionFile position(filename, logger);
  // The paths are set out of order and a.log twice, so the file must show both the sorting and the
  // last value, 1235.
  position.SetPosition("/var/log/b.log", 20);
  position.SetPosition("/var/log/a.log", 1234);
  position.SetPosition("/var/log/<&>\n.log", 3);
  position.SetPosition("/var/log/a.log", 1235);
  position.Save();
  EXPECT_EQ(ostrel::testing::ReadFile(filename),
            R"({"/var/log/\u003c\u0026\u003e\n.log":3,"/var/log/a.log":1235,"/var/log/b.log":20})");
  struct stat st {};
  ASSERT_EQ(::stat(filename.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing left beside it.
  size_t entries = 0;
  // The iterator lists names with a leading dot too, so a temporary file left behind would be
  // counted.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(backend->Lines().empty());

  // A second object, so the offsets must come from the file and not from memory; it also shows
  // that the escapes are undone.
  PositionFile reread(filename, logger);
  reread.Load();
  EXPECT_EQ(reread.GetPosition("/var/log/a.log"), 1235);
  EXPECT_EQ(reread.GetPosition("/var/log/<&>\n.log"), 3);
}

TEST_F(PositionTest, SaveReplacesAnOlderFileAndItsPermission) {
  ostrel::testing::WriteFile(filename, R"({"/old":1})");
  // Sets the mode explicitly, so the test does not depend on the umask.
  ASSERT_EQ(::chmod(filename.c_str(), 0644), 0);
  PositionFile position(filename, logger);
  // Without a Load the map is empty, and Save writes just the map: "/old" is replaced, not merged.
  // The mode becomes 0600 because a new file is renamed over the old one, which takes its 0644
  // with it.
  position.Save();
  EXPECT_EQ(ostrel::testing::ReadFile(filename), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PositionTest, SaveFailureIsLogged) {
  const std::string missing = dir / "no-such-dir/position";
  PositionFile position(missing, logger);
  position.SetPosition("/a", 1);
  position.Save();
  // Save does not create the directory. It fails on opening the temporary file, so the reason
  // names ".position.tmp" and not "position".
  EXPECT_THAT(backend->Lines(),
              ElementsAre(LogLine{Level::Error, "Error saving position status file"},
                          LogLine{Level::Debug, "open " + (dir / "no-such-dir/.position.tmp") +
                                                    ": no such file or directory"}));
}

// A crash at any step of saving, whatever the disk kept of what was not synced (data or names),
// leaves the offsets of the last save that was reported done, or those of the save under way: never
// a file that cannot be read, and never an older state.
TEST(PositionCrashTest, ReportedSavesSurviveACrashAtAnyStep) {
  using utils::testing::CrashingFileSystem;
  using Offsets = std::map<std::string, int64_t>;
  // Only in the simulated file system.
  const std::string filename = PositionFileName("/simulated/store");
  // Each set changes "/a", so a loaded state shows which save it came from. Each also repeats the
  // paths of the one before, because SetPosition only adds or overwrites: the map then equals the
  // set being saved.
  const std::vector<Offsets> saves = {
      {{"/a", 1}}, {{"/a", 2}, {"/b", 7}}, {{"/a", 3}, {"/b", 7}, {"/c", 9}}};
  // PositionFile cannot list its paths, so the three used here are looked up one by one, and those
  // answering -1 are left out.
  const auto offsets = [](const PositionFile& position) {
    Offsets found;
    for (const char* path : {"/a", "/b", "/c"}) {
      if (int64_t offset = position.GetPosition(path); offset >= 0) found[path] = offset;
    }
    return found;
  };
  // Gives its results through references, because ASSERT needs a function that returns void.
  // `reported` is the last save that finished, and `underway` stays empty unless the crash came
  // during one.
  const auto save_all = [&](PositionFile& position, RecordingBackend& backend,
                            CrashingFileSystem& fs, Offsets& reported,
                            std::optional<Offsets>& underway) {
    for (const Offsets& save : saves) {
      for (const auto& [path, offset] : save) position.SetPosition(path, offset);
      position.Save();
      if (fs.Crashed()) {  // the process died during this save: nobody saw how it went
        underway = save;
        return;
      }
      // An empty log is the only sign that Save succeeded, so it is checked before the save counts
      // as reported.
      ASSERT_TRUE(backend.Lines().empty()) << fs.Trace();
      reported = save;
    }
  };

  // The steps of every save without a crash: the crash comes after each of them.
  int steps;
  {
    std::shared_ptr<CrashingFileSystem> fs = CrashingFileSystem::New();
    auto backend = std::make_shared<RecordingBackend>();
    PositionFile position(filename, std::make_shared<logger::Logger>(backend), fs->Ops());
    Offsets reported;
    std::optional<Offsets> underway;
    save_all(position, *backend, *fs, reported, underway);
    ASSERT_EQ(reported, saves.back());
    // The number of steps for all three saves, used below as the last crash point.
    steps = fs->Steps();
  }

  for (const CrashingFileSystem::Outcome& outcome : CrashingFileSystem::Outcomes()) {
    // Both ends count: 0 crashes before anything is done, and `steps` lets all the saves run
    // through.
    for (int crash_at = 0; crash_at <= steps; ++crash_at) {
      SCOPED_TRACE(fmt::format("crash after {} steps, {}", crash_at, outcome.description));
      std::shared_ptr<CrashingFileSystem> fs = CrashingFileSystem::New();
      fs->CrashAfter(crash_at);
      Offsets reported;  // nothing saved reads as no offsets, like a missing file
      std::optional<Offsets> underway;
      {
        auto backend = std::make_shared<RecordingBackend>();
        PositionFile position(filename, std::make_shared<logger::Logger>(backend), fs->Ops());
        save_all(position, *backend, *fs, reported, underway);
      }
      // Called even if the saves all finished, so the last reported one is exposed to the same
      // loss.
      fs->Crash(outcome.loss, outcome.names);

      auto backend = std::make_shared<RecordingBackend>();
      // Stands for the process after a restart: it shares only the file system with the object
      // that saved.
      PositionFile restarted(filename, std::make_shared<logger::Logger>(backend), fs->Ops());
      restarted.Load();
      // The info line about a missing file is fine, since the crash may come before the first save
      // is in place. An error would mean that a broken file was left.
      for (const LogLine& line : backend->Lines()) {
        EXPECT_NE(line.level, Level::Error) << line.message << "\n" << fs->Trace();
      }
      const Offsets loaded = offsets(restarted);
      // An empty `underway` equals no map, so without a save under way only `reported` passes.
      // After a crash in the second save, {"/a": 1} and {"/a": 2, "/b": 7} are both accepted, but
      // an empty map is not.
      EXPECT_TRUE(loaded == reported || loaded == underway)
          << "loaded " << ::testing::PrintToString(loaded) << ", last reported "
          << ::testing::PrintToString(reported) << "\n"
          << fs->Trace();
    }
  }
}

}  // namespace
}  // namespace ostrel::collectdata::log
