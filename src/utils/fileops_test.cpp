/*
 * Runs the file operations against real files, each test in a temporary directory of its own.
 * Files are written through the operations under test, and their effect is mostly checked by other
 * means: a direct stat for the mode, a directory listing for the names, the test support's reader
 * for the content. Failures are compared as whole messages, so the wording of the errors is part
 * of what is tested. Steps within a test build on the files the earlier ones left.
 */
#include "utils/fileops.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::utils {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no particular order, while ElementsAre compares position by position.
  std::sort(names.begin(), names.end());
  return names;
}

// The permission bits alone: a regular file's st_mode of 0100600 gives 0600. If stat fails, the
// test is marked failed but goes on, with 0 from the zeroed struct.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LocalFileOpsTest, WriteRenameReadRemove) {
  ostrel::testing::TempDir dir;
  const FileOps ops = LocalFileOps();
  const std::string a = dir / "a", b = dir / "b", missing = dir / "missing";

  ASSERT_TRUE(WriteFileSynced(ops, a, "body", 0600).has_value());
  EXPECT_EQ(ModeOf(a), 0600u);
  EXPECT_EQ(ops.readFile(a, 100).value(), "body");
  // "body" is 4 bytes, so a limit of 3 is an error, not a shortened result.
  EXPECT_EQ(ops.readFile(a, 3).error().message, "read " + a + ": larger than 3 bytes");
  EXPECT_TRUE(ops.fileExists(a));
  EXPECT_FALSE(ops.fileExists(missing));

  // A rename never replaces what is already there.
  ostrel::testing::WriteFile(b, "other");
  Result<> clash = ops.renameFile(a, b);
  // Stops the test here on an unexpected success, since error() is read next.
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message, "rename " + a + " " + b + ": file exists");
  EXPECT_EQ(ostrel::testing::ReadFile(a), "body");
  EXPECT_EQ(ostrel::testing::ReadFile(b), "other");

  // With the name free again, the same rename that just failed must succeed.
  ASSERT_TRUE(ops.removeFile(b).has_value());
  ASSERT_TRUE(ops.renameFile(a, b).has_value());
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("b"));
  EXPECT_EQ(ostrel::testing::ReadFile(b), "body");

  EXPECT_EQ(ops.readFile(missing, 100).error().message,
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(ops.removeFile(missing).error().message,
            "remove " + missing + ": no such file or directory");
  EXPECT_EQ(WriteFileSynced(ops, dir / "no/such", "x", 0600).error().message,
            "open " + (dir / "no/such") + ": no such file or directory");
}

// Replacing takes the place of the old file in one step; the new content comes with the
// permission it was written with, also over a longer file left with a looser one.
TEST(LocalFileOpsTest, ReplaceAndDirectorySync) {
  ostrel::testing::TempDir dir;
  const FileOps ops = LocalFileOps();
  const std::string target = dir / "position", temporary = dir / ".position.tmp";
  ostrel::testing::WriteFile(target, "old content");
  ostrel::testing::WriteFile(temporary, "a longer temporary left behind by a crash");
  ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);

  // The 41 bytes left behind must be truncated, or "new" would be followed by their tail; the mode
  // must go from 0644 to 0600 although the file already exists.
  ASSERT_TRUE(WriteFileSynced(ops, temporary, "new", 0600).has_value());
  EXPECT_EQ(ModeOf(temporary), 0600u);
  ASSERT_TRUE(ops.replaceFile(temporary, target).has_value());
  ASSERT_TRUE(ops.syncDirectory(target).has_value());
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("position"));
  EXPECT_EQ(ostrel::testing::ReadFile(target), "new");

  // The first replace moved the temporary away, so its name is gone.
  EXPECT_EQ(ops.replaceFile(temporary, target).error().message,
            "rename " + temporary + " " + target + ": no such file or directory");
  // The error names the parent directory, which is what gets opened, not the path passed in.
  EXPECT_EQ(ops.syncDirectory(dir / "gone/position").error().message,
            "open " + (dir / "gone") + ": no such file or directory");
}

// Operations left empty are the local ones (none is left empty, which would throw when
// called); given ones stay.
TEST(LocalFileOpsTest, EmptyOperationsAreFilledWithLocalOnes) {
  ostrel::testing::TempDir dir;
  FileOps given;
  given.readFile = [](const std::string&, size_t) -> Result<std::string> { return "replaced"; };
  const FileOps ops = WithLocalFileOps(given);
  EXPECT_TRUE(ops.listFiles && ops.readFile && ops.fileExists && ops.createFile && ops.renameFile &&
              ops.replaceFile && ops.syncDirectory && ops.removeFile);
  ASSERT_TRUE(WriteFileSynced(ops, dir / "a", "local", 0600).has_value());
  EXPECT_EQ(ostrel::testing::ReadFile(dir / "a"), "local");
  // The disk holds "local", so "replaced" can only come from the given function.
  EXPECT_EQ(ops.readFile(dir / "a", 100).value(), "replaced");
}

}  // namespace
}  // namespace ostrel::utils
