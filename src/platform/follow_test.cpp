#include "platform/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Steady = FileFollower::Steady;

// A fixed time line: the follower reads the time only from its polls.
const Steady::time_point kT0 = Steady::time_point{} + 1000h;

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Polls once at `now` and returns the lines handed over, each written "<file>:<line>", with an r
// after the file's number when it was read as a rotated file; fails the test on an error.
std::vector<std::string> PollFrom(FileFollower& follower, Steady::time_point now = kT0) {
  std::vector<std::string> lines;
  auto more = follower.Poll(
      [&](std::string_view line, FileFollower::Origin origin) {
        lines.push_back(fmt::format("{}{}:{}", origin.file, origin.rotated ? "r" : "", line));
        return true;
      },
      now);
  EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message);
  if (more) {
    EXPECT_FALSE(*more);
  }
  return lines;
}

// The lines alone.
std::vector<std::string> PollLines(FileFollower& follower, Steady::time_point now = kT0) {
  std::vector<std::string> lines = PollFrom(follower, now);
  for (std::string& line : lines) line.erase(0, line.find(':') + 1);
  return lines;
}

FileFollower MustStart(const std::string& path, int64_t offset) {
  auto follower = FileFollower::Start(path, offset);
  EXPECT_TRUE(follower.has_value()) << follower.error().message;
  return std::move(*follower);
}

class FollowTest : public ::testing::Test {
 protected:
  ostrel::testing::TempDir dir_;
  std::string path_ = dir_ / "app.log";
};

TEST_F(FollowTest, AtEndReadsOnlyWhatIsWrittenAfterwards) {
  Append(path_, "old 1\nold 2\n");
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  EXPECT_EQ(follower.Offset(), 12);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  Append(path_, "new 1\nnew 2\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("new 1", "new 2"));
  EXPECT_EQ(follower.Offset(), 24);
}

TEST_F(FollowTest, StartsAtStoredOffset) {
  // Cases: offset inside the file, at its start, at its end, and beyond it (the file was
  // truncated or replaced since the offset was stored: read from its start).
  struct Case {
    int64_t offset;
    std::vector<std::string> lines;
    int64_t end;
  };
  const Case cases[] = {
      {7, {"line 2", "line 3"}, 21},
      {0, {"line 1", "line 2", "line 3"}, 21},
      {21, {}, 21},
      {22, {"line 1", "line 2", "line 3"}, 21},
  };
  Append(path_, "line 1\nline 2\nline 3\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    FileFollower follower = MustStart(path_, c.offset);
    EXPECT_EQ(PollLines(follower), c.lines);
    EXPECT_EQ(follower.Offset(), c.end);
  }
}

TEST_F(FollowTest, HoldsBackAnIncompleteLine) {
  FileFollower follower = MustStart(path_, 0);
  Append(path_, "first\r\nsec");
  EXPECT_THAT(PollLines(follower), ElementsAre("first\r"));
  EXPECT_EQ(follower.Offset(), 7);
  Append(path_, "ond");
  EXPECT_THAT(PollLines(follower), IsEmpty());
  EXPECT_EQ(follower.Offset(), 7);
  Append(path_, "\n\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("second", ""));
  EXPECT_EQ(follower.Offset(), 15);
}

TEST_F(FollowTest, KeepsBinaryBytesAndLongLines) {
  FileFollower follower = MustStart(path_, 0);
  const std::string binary("a\0b\xff\xfe", 5);
  // Longer than one read, so the line is assembled from several.
  const std::string longLine(200000, 'x');
  Append(path_, binary + "\n" + longLine + "\n");
  EXPECT_THAT(PollLines(follower), ElementsAre(binary, longLine));
  EXPECT_EQ(follower.Offset(), 6 + 200001);
}

TEST_F(FollowTest, WaitsForAFileThatAppearsLate) {
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  EXPECT_EQ(follower.Offset(), 0);
  // Everything in a file that appears afterwards was written after following began.
  Append(path_, "early\nlate\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("early", "late"));
  EXPECT_EQ(follower.Offset(), 11);
}

TEST_F(FollowTest, WaitsForAMissingDirectory) {
  const std::string path = dir_ / "sub/app.log";
  FileFollower follower = MustStart(path, 5);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  std::filesystem::create_directory(dir_ / "sub");
  Append(path, "x\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("x"));
}

// A writer that has not reopened its log yet still appends to the renamed file: that file is
// read beside the new one until the grace period is over, then let go.
TEST_F(FollowTest, FollowsRenameRotation) {
  const std::string renamed = dir_ / "app.log.1";
  Append(path_, "a1\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollFrom(follower), ElementsAre("1:a1"));

  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::filesystem::rename(path_, renamed);
  Append(path_, "b1\n");
  ASSERT_EQ(::write(writer, "a2\n", 3), 3);
  // The round that sees the rotation reads the renamed file and goes on with the new one.
  EXPECT_THAT(PollFrom(follower, kT0), ElementsAre("1:a2", "2:b1"));
  EXPECT_EQ(follower.Offset(), 3);  // counts in the file at the path only
  EXPECT_EQ(follower.CurrentFile(), 2u);

  // Within the grace period, however long the renamed file stays quiet between its lines.
  const Steady::time_point last = kT0 + FileFollower::kRotatedGrace - 1ms;
  EXPECT_THAT(PollFrom(follower, kT0 + 1s), IsEmpty());
  ASSERT_EQ(::write(writer, "a3\n", 3), 3);
  Append(path_, "b2\n");
  EXPECT_THAT(PollFrom(follower, last), ElementsAre("1r:a3", "2:b2"));
  EXPECT_EQ(follower.Offset(), 6);
  EXPECT_EQ(follower.RotatedFiles(), 1u);
  EXPECT_EQ(ostrel::testing::OpenDescriptors(renamed), 2);  // the writer's and the follower's

  // The round at the end of the grace period reads it one last time, with its incomplete line.
  ASSERT_EQ(::write(writer, "a4\na-tail", 9), 9);
  EXPECT_THAT(PollFrom(follower, kT0 + FileFollower::kRotatedGrace),
              ElementsAre("1r:a4", "1r:a-tail"));
  EXPECT_EQ(follower.RotatedFiles(), 0u);
  EXPECT_EQ(ostrel::testing::OpenDescriptors(renamed), 1);  // the writer's
  ASSERT_EQ(::write(writer, "a5\n", 3), 3);
  ::close(writer);
  Append(path_, "b3\n");
  EXPECT_THAT(PollFrom(follower, kT0 + 10s), ElementsAre("2:b3"));
  EXPECT_EQ(follower.Offset(), 9);
}

// Deleting a renamed file (logrotate's `rotate` count reached, or a cleanup job) ends its
// reading at once: nobody can open it any more.
TEST_F(FollowTest, LetsGoOfARenamedFileOnceDeleted) {
  const std::string renamed = dir_ / "app.log.1";
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  Append(path_, "");
  EXPECT_THAT(PollLines(follower), IsEmpty());
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::filesystem::rename(path_, renamed);
  ASSERT_EQ(::write(writer, "old 1\n", 6), 6);
  EXPECT_THAT(PollLines(follower, kT0), ElementsAre("old 1"));
  ASSERT_EQ(::write(writer, "old 2\nold-tail", 14), 14);
  ::close(writer);
  ASSERT_EQ(::unlink(renamed.c_str()), 0);
  EXPECT_THAT(PollLines(follower, kT0 + 1s), ElementsAre("old 2", "old-tail"));
  EXPECT_EQ(follower.RotatedFiles(), 0u);
  EXPECT_EQ(ostrel::testing::OpenDescriptors(renamed + " (deleted)"), 0);
}

// Rotations come faster than the grace period (a burst of size-triggered rotations): each
// renamed file is read on its own descriptor, up to the bound; one more rotation lets go of the
// oldest after a last read.
TEST_F(FollowTest, ReadsSeveralRenamedFilesUpToTheBound) {
  constexpr size_t kFiles = FileFollower::kMaxRotated + 2;
  std::vector<int> writers;
  auto rotate = [&] {
    // As logrotate does: older copies move up one number, then the file becomes ".1".
    for (size_t n = writers.size(); n > 1; --n) {
      std::filesystem::rename(fmt::format("{}.{}", path_, n - 1), fmt::format("{}.{}", path_, n));
    }
    std::filesystem::rename(path_, path_ + ".1");
  };
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      // Every file written so far gets a line just before the rotation; the poll that sees it
      // reads all of them, the oldest one included when the bound makes it the one to go.
      for (size_t w = 0; w < writers.size(); ++w) {
        const std::string line = fmt::format("w{} before {}\n", w, i);
        ASSERT_EQ(::write(writers[w], line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      rotate();
    }
    writers.push_back(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(writers.back(), 0);
    std::vector<std::string> got = PollLines(follower, kT0 + i * 100ms);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (size_t w = 0; i > 0 && w < i; ++w) want.push_back(fmt::format("w{} before {}", w, i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(follower.RotatedFiles(), std::min(i, FileFollower::kMaxRotated));
  }
  // The first file is let go; the newest kMaxRotated renamed files and the one at the path are
  // still read.
  for (size_t w = 0; w < writers.size(); ++w) {
    const std::string line = fmt::format("w{} after\n", w);
    ASSERT_EQ(::write(writers[w], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::vector<std::string> got = PollLines(follower, kT0 + 1s);
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("w1 after", "w2 after", "w3 after", "w4 after"));
  for (size_t n = 1; n < kFiles; ++n) {
    const int held = n <= FileFollower::kMaxRotated ? 2 : 1;  // the writer's, and the follower's
    EXPECT_EQ(ostrel::testing::OpenDescriptors(fmt::format("{}.{}", path_, n)), held) << n;
  }
  for (int fd : writers) ::close(fd);
}

// A renamed file that comes back to the path (renamed back, a symbolic link switched back) is
// taken up where it was, not read again from its start.
TEST_F(FollowTest, ARenamedFileBackAtThePathIsNotReadTwice) {
  Append(path_, "a1\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollFrom(follower), ElementsAre("1:a1"));
  std::filesystem::rename(path_, dir_ / "app.log.1");
  Append(path_, "b1\n");
  EXPECT_THAT(PollFrom(follower), ElementsAre("2:b1"));
  std::filesystem::rename(dir_ / "app.log.1", path_);  // replaces the new file, which is gone
  Append(path_, "a2\n");
  EXPECT_THAT(PollFrom(follower), ElementsAre("1r:a2"));
  EXPECT_EQ(follower.CurrentFile(), 1u);
  EXPECT_EQ(follower.Offset(), 6);
  EXPECT_EQ(follower.RotatedFiles(), 0u);
  Append(path_, "a3\n");
  EXPECT_THAT(PollFrom(follower), ElementsAre("1:a3"));
  EXPECT_EQ(follower.Offset(), 9);
}

TEST_F(FollowTest, FollowsCopyTruncate) {
  Append(path_, "aaaa\nbbbb\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), ElementsAre("aaaa", "bbbb"));
  Append(path_, "cc");  // incomplete when the file is cut: it is copied away with the rest
  EXPECT_THAT(PollLines(follower), IsEmpty());
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Append(path_, "d\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("cc", "d"));
  EXPECT_EQ(follower.Offset(), 2);
}

TEST_F(FollowTest, FollowsAFileDeletedAndRecreated) {
  Append(path_, "one\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), ElementsAre("one"));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_THAT(PollLines(follower), IsEmpty());  // sees the deletion, lets the file go
  EXPECT_EQ(follower.RotatedFiles(), 0u);
  EXPECT_EQ(follower.Offset(), 0);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  Append(path_, "two\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("two"));
  EXPECT_EQ(follower.Offset(), 4);
}

TEST_F(FollowTest, FollowsAFileDeletedAndRecreatedBetweenPolls) {
  Append(path_, "one\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), ElementsAre("one"));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Append(path_, "two\nthree\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("two", "three"));
  EXPECT_EQ(follower.RotatedFiles(), 0u);
  EXPECT_EQ(follower.Offset(), 10);
}

// Offsets of different contents must never be compared: each change of what the offset counts
// in gives a new generation.
TEST_F(FollowTest, GenerationChangesWithTheContentCounted) {
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  const uint64_t waiting = follower.Generation();
  Append(path_, "a\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("a"));
  const uint64_t opened = follower.Generation();
  EXPECT_NE(opened, waiting);
  Append(path_, "b\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("b"));
  EXPECT_EQ(follower.Generation(), opened);  // same content, same generation

  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Append(path_, "c\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("c"));
  const uint64_t truncated = follower.Generation();
  EXPECT_NE(truncated, opened);

  std::filesystem::rename(path_, dir_ / "app.log.1");
  Append(path_, "d\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("d"));
  const uint64_t rotated = follower.Generation();
  EXPECT_NE(rotated, truncated);
  EXPECT_NE(rotated, opened);
  // Lines of the renamed file do not count at the path.
  Append(dir_ / "app.log.1", "e\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("e"));
  EXPECT_EQ(follower.Generation(), rotated);
  EXPECT_EQ(follower.Offset(), 2);
}

TEST_F(FollowTest, SinkCanInterruptARound) {
  Append(path_, "1\n2\n3\n4\n5\n");
  FileFollower follower = MustStart(path_, 0);
  std::vector<std::string> lines;
  auto twoAtATime = [&](std::string_view line, FileFollower::Origin) {
    lines.emplace_back(line);
    return lines.size() % 2 != 0;
  };
  auto more = follower.Poll(twoAtATime);
  ASSERT_TRUE(more.has_value());
  EXPECT_TRUE(*more);
  EXPECT_THAT(lines, ElementsAre("1", "2"));
  EXPECT_EQ(follower.Offset(), 4);
  more = follower.Poll(twoAtATime);
  ASSERT_TRUE(more.has_value());
  EXPECT_TRUE(*more);
  EXPECT_EQ(follower.Offset(), 8);
  more = follower.Poll(twoAtATime);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  EXPECT_THAT(lines, ElementsAre("1", "2", "3", "4", "5"));
  EXPECT_EQ(follower.Offset(), 10);
}

// An interrupted round resumes where it stopped, in a renamed file as in the new one.
TEST_F(FollowTest, SinkCanInterruptARoundAcrossARotation) {
  Append(path_, "");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  std::vector<std::string> lines;
  int interrupted = 0;
  auto pollUntilDone = [&] {
    auto twoAtATime = [&](std::string_view line, FileFollower::Origin origin) {
      lines.push_back(fmt::format("{}{}:{}", origin.file, origin.rotated ? "r" : "", line));
      return lines.size() % 2 != 0;
    };
    for (int round = 0; round < 20; ++round) {
      auto more = follower.Poll(twoAtATime, kT0);
      ASSERT_TRUE(more.has_value()) << more.error().message;
      if (!*more) return;
      ++interrupted;
    }
    ADD_FAILURE() << "the rounds never end";
  };
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "o1\no2\no3\n", 9), 9);
  std::filesystem::rename(path_, dir_ / "app.log.1");
  Append(path_, "n1\nn2\nn3\n");
  pollUntilDone();
  ASSERT_EQ(::write(writer, "o4\no5\no6\n", 9), 9);
  Append(path_, "n4\n");
  pollUntilDone();
  ::close(writer);
  EXPECT_THAT(lines, ElementsAre("1:o1", "1:o2", "1:o3", "2:n1", "2:n2", "2:n3", "1r:o4", "1r:o5",
                                 "1r:o6", "2:n4"));
  EXPECT_GE(interrupted, 4);
  EXPECT_EQ(follower.Offset(), 12);
}

TEST_F(FollowTest, ADirectoryCannotBeFollowed) {
  std::filesystem::create_directory(path_);
  auto follower = FileFollower::Start(path_, FileFollower::kAtEnd);
  ASSERT_FALSE(follower.has_value());
  EXPECT_EQ(follower.error().message, "read " + path_ + ": is a directory");
}

TEST_F(FollowTest, StopsWhenADirectoryAppearsAtThePath) {
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  EXPECT_THAT(PollLines(follower), IsEmpty());
  std::filesystem::create_directory(path_);
  const std::string want = "read " + path_ + ": is a directory";
  for (int i = 0; i < 2; ++i) {  // and stays stopped with that reason
    auto more = follower.Poll([](std::string_view, FileFollower::Origin) { return true; });
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().message, want);
  }
  EXPECT_TRUE(follower.Stopped());
  EXPECT_EQ(follower.Offset(), 0);
}

TEST_F(FollowTest, StopClosesTheFile) {
  Append(path_, "x\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), ElementsAre("x"));
  follower.Stop();
  EXPECT_EQ(follower.Offset(), 0);
  auto more = follower.Poll([](std::string_view, FileFollower::Origin) { return true; });
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "follower stopped");
}

}  // namespace
}  // namespace ostrel::platform
