#include "platform/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

using namespace std::string_literals;

// Every kind of file is cut off one byte past the limit at most: regular files by their size,
// before a byte is read; devices and pipes, which have none, as their bytes come.
TEST(ReadWholeFile, RefusesMoreThanTheLimit) {
  testing::TempDir dir;
  testing::WriteFile(dir / "exact", std::string(100, 'a'));
  testing::WriteFile(dir / "over", std::string(101, 'a'));
  testing::WriteFile(dir / "empty", "");
  testing::WriteFile(dir / "sparse", "");
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), off_t{1} << 40), 0);
  struct Case {
    std::string path;
    size_t limit;
    Result<std::string> want;
  };
  const Case cases[] = {
      {dir / "exact", 100, std::string(100, 'a')},
      {dir / "over", 100, Fail("read " + (dir / "over") + ": larger than 100 bytes")},
      {dir / "empty", 0, ""s},
      {dir / "exact", 0, Fail("read " + (dir / "exact") + ": larger than 0 bytes")},
      {dir / "sparse", size_t{1} << 20,
       Fail("read " + (dir / "sparse") + ": larger than 1048576 bytes")},
      {"/dev/zero", 4096, Fail("read /dev/zero: larger than 4096 bytes")},
      {"/dev/null", 4096, ""s},
      {dir.path().string(), 4096, Fail("read " + dir.path().string() + ": is a directory")},
      {dir / "missing", 4096, Fail("open " + (dir / "missing") + ": no such file or directory")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWholeFile(c.path, c.limit), c.want) << c.path << " limit " << c.limit;
  }
}

TEST(ReadWholeFile, PipeThatNeverEnds) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer goes on until the reader has gone, and then sees EPIPE instead of the signal.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string chunk(1000, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  });
  EXPECT_EQ(ReadWholeFile(fifo, 50000), Fail("read " + fifo + ": larger than 50000 bytes"));
  writer.join();
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(FileReadAllInto, ReusesTheBufferAndEmptiesItOnError) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a", "first");
  std::string out(100000, 'z');
  {
    Result<File> file = OpenForReading(dir / "a");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->ReadAllInto(out, 10));
    EXPECT_EQ(out, "first");
  }
  Result<File> zero = OpenForReading("/dev/zero");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->ReadAllInto(out, 10), Fail("read /dev/zero: larger than 10 bytes"));
  EXPECT_EQ(out, "");
}

// The names a listing gives, sorted, without "." and "..", or the error's text.
std::string Listing(KeptDirectory& dir) {
  std::vector<std::string> names;
  auto listed = dir.List([&](const dirent& entry, int) {
    const std::string name = entry.d_name;
    if (name != "." && name != "..") names.push_back(name);
  });
  if (!listed) return "error: " + listed.error().message;
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// Each listing through the one kept descriptor shows the directory as it is then; a directory
// replaced at its path is listed anew, and a missing one gives the open error until it is back.
TEST(KeptDirectory, ListsTheDirectoryAsItIsNowThroughOneDescriptor) {
  testing::TempDir root;
  const std::string path = root / "d";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testing::WriteFile(path + "/1", "");
  KeptDirectory dir(path);
  EXPECT_FALSE(dir.is_open());
  EXPECT_EQ(Listing(dir), "1 ");
  EXPECT_EQ(testing::OpenDescriptors(path), 1);

  testing::WriteFile(path + "/2", "");
  EXPECT_EQ(Listing(dir), "1 2 ");
  ASSERT_EQ(::unlink((path + "/1").c_str()), 0);
  EXPECT_EQ(Listing(dir), "2 ");
  EXPECT_EQ(testing::OpenDescriptors(path), 1);

  // Replaced: the kept descriptor is on a removed directory, which the kernel refuses to list.
  ASSERT_EQ(::unlink((path + "/2").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testing::WriteFile(path + "/3", "");
  EXPECT_EQ(Listing(dir), "3 ");
  EXPECT_EQ(testing::OpenDescriptors(path), 1);

  // Gone: nothing to reopen.
  ASSERT_EQ(::unlink((path + "/3").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  EXPECT_EQ(Listing(dir), "error: open " + path + ": no such file or directory");
  EXPECT_FALSE(dir.is_open());
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(Listing(dir), "");

  // A copy opens its own; the original's closes with it.
  {
    KeptDirectory copy = dir;
    EXPECT_FALSE(copy.is_open());
    EXPECT_EQ(Listing(copy), "");
    EXPECT_EQ(testing::OpenDescriptors(path), 2);
  }
  EXPECT_EQ(testing::OpenDescriptors(path), 1);
}

}  // namespace
}  // namespace ostrel::platform
