#include "platform/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Polls once and returns the lines handed over; fails the test on an error.
std::vector<std::string> PollLines(FileFollower& follower) {
  std::vector<std::string> lines;
  auto more = follower.Poll([&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message);
  if (more) {
    EXPECT_FALSE(*more);
  }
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

TEST_F(FollowTest, FollowsRenameRotation) {
  Append(path_, "a1\n");
  FileFollower follower = MustStart(path_, 0);
  EXPECT_THAT(PollLines(follower), ElementsAre("a1"));

  // The writer still holds the old file after the rename and finishes a line in it, ending it
  // with an incomplete one; the new file already has its first line.
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::filesystem::rename(path_, dir_ / "app.log.1");
  Append(path_, "b1\n");
  ASSERT_EQ(::write(writer, "a2\n", 3), 3);
  // The round that sees the rotation drains the old file and stays on it.
  EXPECT_THAT(PollLines(follower), ElementsAre("a2"));
  EXPECT_EQ(follower.Offset(), 0);  // nothing of the file now at the path was read
  ASSERT_EQ(::write(writer, "a3\na-tail", 9), 9);
  EXPECT_THAT(PollLines(follower), ElementsAre("a3"));
  ::close(writer);
  // Nothing more in the old file: its incomplete line goes out, then the new file from its start.
  EXPECT_THAT(PollLines(follower), ElementsAre("a-tail", "b1"));
  EXPECT_EQ(follower.Offset(), 3);
  Append(path_, "b2\n");
  EXPECT_THAT(PollLines(follower), ElementsAre("b2"));
  EXPECT_EQ(follower.Offset(), 6);
}

TEST_F(FollowTest, MovesOnFromAFileStillWrittenAfterTheDrainLimit) {
  Append(path_, "a\n");
  FileFollower follower = MustStart(path_, FileFollower::kAtEnd);
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::filesystem::rename(path_, dir_ / "app.log.1");
  Append(path_, "new\n");
  for (int i = 0; i < FileFollower::kMaxDrainPolls; ++i) {
    ASSERT_EQ(::write(writer, "old\n", 4), 4);
    EXPECT_THAT(PollLines(follower), ElementsAre("old")) << i;
  }
  ASSERT_EQ(::write(writer, "old\n", 4), 4);
  EXPECT_THAT(PollLines(follower), ElementsAre("old", "new"));
  ::close(writer);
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
  EXPECT_THAT(PollLines(follower), IsEmpty());  // sees the deletion, drains
  EXPECT_THAT(PollLines(follower), IsEmpty());  // quiet: lets the old file go, waits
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
  EXPECT_THAT(PollLines(follower), IsEmpty());
  EXPECT_THAT(PollLines(follower), ElementsAre("two", "three"));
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
  EXPECT_THAT(PollLines(follower), IsEmpty());  // draining the old file
  const uint64_t draining = follower.Generation();
  EXPECT_NE(draining, truncated);
  EXPECT_THAT(PollLines(follower), ElementsAre("d"));
  EXPECT_NE(follower.Generation(), draining);
  EXPECT_NE(follower.Generation(), truncated);
}

TEST_F(FollowTest, SinkCanInterruptARound) {
  Append(path_, "1\n2\n3\n4\n5\n");
  FileFollower follower = MustStart(path_, 0);
  std::vector<std::string> lines;
  auto twoAtATime = [&](std::string_view line) {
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
    auto more = follower.Poll([](std::string_view) { return true; });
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
  auto more = follower.Poll([](std::string_view) { return true; });
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "follower stopped");
}

}  // namespace
}  // namespace ostrel::platform
