/*
 * Checks the helpers against real files, FIFOs, symbolic links and permissions in temporary
 * directories, and the text and value helpers against tables of input and wanted result.
 * Permission cases run in a forked child, because root would pass every permission check. The
 * time-out cases use a FIFO without a writer as the file that never answers. The time-out helpers
 * keep their claimed paths in one set for the whole process, so a test that leaves a thread
 * stalled has to let it finish: it would otherwise hold a place in that set during later tests.
 */
#include "utils/helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `fn` in a child process without the power to bypass file permissions (root is turned
// into nobody there) and returns what it produced, so permission cases can be tested whoever
// runs the tests.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  // The child's memory is a copy, so its result can reach the parent only as text through this
  // pipe. A gtest failure recorded inside `fn` would be lost with the child, which is why callers
  // return a string and compare it in the parent.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group is changed first: once setuid has given up root, setgid to another group is
    // refused.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string out = fn();
    const ssize_t n = write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and static destructors inherited from the test program and
    // does not flush its copied stdio buffers a second time.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  // The parent has to drop its own copy of the write end, or the read loop below would never see
  // the end of the data.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // and a parent waiting for it would hang together.
  waitpid(pid, &status, 0);
  // A failed child yields a text that no caller expects, so the comparison fails and shows it. The
  // number is the raw wait status: on Linux _exit(2) appears as 512, not 2.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child status {}", status);
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(TagsToStringTest, Renders) {
  struct Case {
    Tags tags;
    std::string want;
  };
  // Only values are escaped, and only for comma, equals sign and closing brace: the key "a,b=c}"
  // and the percent sign in "50%" pass through as they are. The value ",,=}}" has escapes back to
  // back, so the run of plain characters copied before each one is empty. When every value is
  // empty, nothing is written at all.
  const Case cases[] = {
      {{}, ""},
      {{{"a", ""}, {"b", ""}}, ""},
      {{{"host", "a,b"}, {"env", "x=y}"}, {"empty", ""}}, "env=x%3Dy%7D,host=a%2Cb"},
      {{{"a", "1,2"}}, "a=1%2C2"},
      {{{"a", "x y"}}, "a=x y"},
      {{{"a", "50%\"q\"{"}}, "a=50%\"q\"{"},
      {{{"a,b=c}", "1"}}, "a,b=c}=1"},
      {{{"a", ",,=}}"}}, "a=%2C%2C%3D%7D%7D"},
      {{{"a", "=start"}, {"b", "end}"}}, "a=%3Dstart,b=end%7D"},
      // ascending byte order: upper case, then "_", then lower case, then non-ASCII bytes
      {{{"b", "1"}, {"a", "2"}, {"_x", "3"}, {"B", "4"}, {"\xc3\xa9", "5"}},
       "B=4,_x=3,a=2,b=1,\xc3\xa9=5"},
      {{{"ab", "1"}, {"a", "2"}, {"a_", "3"}}, "a=2,a_=3,ab=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TagsToString(c.tags), c.want);
  }
}

TEST(TagsToStringTest, ManyTagsStaySorted) {
  Tags tags;
  // Filled from t39 down to t00, so ascending output cannot come from insertion order. The
  // two-digit names make byte order agree with numeric order; unpadded, t10 would sort before t2.
  for (int i = 39; i >= 0; --i) tags[fmt::format("t{:02}", i)] = fmt::format("v{}", i);
  tags["t20"] = "";  // left out
  const std::string got = TagsToString(tags);
  EXPECT_EQ(got.substr(0, 23), "t00=v0,t01=v1,t02=v2,t0");
  EXPECT_NE(got.find("t19=v19,t21=v21"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 15), "t38=v38,t39=v39");
  // Without t20, 39 pairs remain: ten like "t00=v0" with 6 characters, 29 like "t10=v10" with 7,
  // and 38 commas between them, 301 in all. A stray or missing comma at the gap would change the
  // sum.
  EXPECT_EQ(got.size(), 10 * 6 + 29 * 7 + 38);  // pairs plus separators
}

TEST(TagsToStringTest, AppendsToCallerBuffer) {
  // The text already in the buffer is kept and gets no comma after it, since AppendTags puts
  // commas only between its own tags. The closing brace is left to the caller.
  std::string line = "cpu{";
  AppendTags(line, {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(line, "cpu{a=1,b=2");
  // Neither an empty set nor one whose only value is empty may leave a trace, such as a separator.
  AppendTags(line, {});
  AppendTags(line, {{"x", ""}});
  EXPECT_EQ(line, "cpu{a=1,b=2");
}

// ---------------------------------------------------------------------------------------------

TEST(InArrayTest, FindsFirstDeeplyEqualElement) {
  struct Case {
    Value needle;
    Value haystack;
    std::pair<bool, int64_t> want;
  };
  // Kind counts as well as value: the integer 1 passes over "1", 1.0 and true and is found at
  // index 3. Lists and maps are compared by content, with element order significant in lists. A
  // haystack that is a string or a map gives -1 even if it equals or contains the needle.
  const Case cases[] = {
      {"a", List{"b", "a", "a"}, {true, 1}},
      {"a", "a", {false, -1}},
      {"a", List{}, {false, -1}},
      {"c", List{"a", "b"}, {false, -1}},
      {1, List{"1", 1.0, true, 1}, {true, 3}},
      {1.0, List{1}, {false, -1}},
      {true, List{1, true}, {true, 1}},
      {Value(), List{0, "", Value()}, {true, 2}},
      {List{1, "x"}, List{List{1}, List{1, "x"}}, {true, 1}},
      {List{1, "x"}, List{List{"x", 1}}, {false, -1}},
      {Map{{"k", 1}}, List{Map{{"k", 2}}, Map{{"k", 1}}}, {true, 1}},
      {"k", Map{{"k", "k"}}, {false, -1}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(InArray(cases[i].needle, cases[i].haystack), cases[i].want) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ToArrayOfStringTest, AcceptsOnlyListsOfStrings) {
  struct Case {
    Value in;
    Result<std::vector<std::string>> want;
  };
  // In {"a", 1} the first element has already been collected when the second one fails, so this
  // row shows that the partial list is dropped. An empty list is a success with no strings, not a
  // bad format.
  const Case cases[] = {
      {List{"a", "b", "a"}, std::vector<std::string>{"a", "b", "a"}},
      {List{}, std::vector<std::string>{}},
      {List{"a", 1}, Fail("Bad format")},
      {List{1, "a"}, Fail("Bad format")},
      {List{List{"a"}}, Fail("Bad format")},
      {"a", Fail("Bad format")},
      {Value(), Fail("Bad format")},
      {Map{{"a", "b"}}, Fail("Bad format")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ToArrayOfString(cases[i].in), cases[i].want) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------

class ListFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ListFiles reports paths under the resolved base. If the temporary directory itself lies
    // behind a symbolic link, expectations built from the unresolved path would not match.
    root_ = fs::canonical(dir_.path()).string();
    // create_directory makes one level only, so "b" has to come before "b/d".
    for (const char* d : {"b", "b/d", "x"}) fs::create_directory(root_ + "/" + d);
    for (const char* f : {"a.txt", "B.txt", "b.txt", "b/c.log", "b/d/e.txt"}) {
      testing::WriteFile(root_ + "/" + f, f);
    }
    // One link leads to a directory with contents, to show that the walk does not enter it; the
    // other leads nowhere, to show that it is still listed, as lstat looks at the link and not at
    // its target.
    fs::create_directory_symlink(root_ + "/b", root_ + "/link-to-b");
    fs::create_symlink(root_ + "/missing", root_ + "/z-dangling");
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir dir_;
  // The resolved path of dir_, without a trailing slash; P and the tests add the separator
  // themselves.
  std::string root_;
};

TEST_F(ListFilesTest, WalksDepthFirstInNameOrder) {
  Result<std::vector<std::string>> got = ListFiles(root_, "");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // "b" and its contents come before "b.txt": the order is per directory, not of whole paths.
  EXPECT_THAT(*got,
              ElementsAre(P("B.txt"), P("a.txt"), P("b"), P("b/c.log"), P("b/d"), P("b/d/e.txt"),
                          P("b.txt"), P("link-to-b"), P("x"), P("z-dangling")));
}

TEST_F(ListFilesTest, FiltersOnBaseName) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // The filter decides what is listed, not where the walk goes: "txt$" leaves out the directories
  // "b" and "b/d" but still finds "b/d/e.txt" below them. "b/c" finds nothing because a base name
  // never contains a slash. Matching is case-sensitive, so "^b" does not take "B.txt".
  const std::vector<Case> cases = {
      {"txt$", {P("B.txt"), P("a.txt"), P("b/d/e.txt"), P("b.txt")}},
      {"^d$", {P("b/d")}},
      {"^b", {P("b"), P("b.txt")}},
      {"b/c", {}},
      {"link", {P("link-to-b")}},
      {"(", {}},  // does not compile: matches nothing
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = ListFiles(root_, c.pattern);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern;
  }
}

TEST_F(ListFilesTest, AnchoredPatternMatchesBaseNameAtAnyDepth) {
  testing::WriteFile(P("1-morva-data.json"), "");
  testing::WriteFile(P("x/2-morva-data.json"), "");
  // The leading "a" defeats the "^" anchor. The file in "x" does match, since the anchor applies
  // to the base name and not to the path.
  testing::WriteFile(P("a1-morva-data.json"), "");
  Result<std::vector<std::string>> got = ListFiles(root_, "^[0-9]+-morva-data.json$");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(P("1-morva-data.json"), P("x/2-morva-data.json")));
}

TEST_F(ListFilesTest, ResolvesBaseThroughSymlinks) {
  // A link met during the walk is not followed, but one given as the base is. The results
  // therefore start with the real "b", and neither "x/to-b" nor the trailing slash of the argument
  // shows up in them.
  fs::create_directory_symlink(root_ + "/b", root_ + "/x/to-b");
  Result<std::vector<std::string>> got = ListFiles(root_ + "/x/to-b/", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(P("b/c.log"), P("b/d"), P("b/d/e.txt")));
}

TEST_F(ListFilesTest, BaseProblems) {
  // Resolving the base is the only step that can make ListFiles fail. The two failing bases give
  // different system errors: here the last element is missing, below a regular file stands where a
  // directory is needed.
  Result<std::vector<std::string>> missing = ListFiles(P("nope"), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "realpath " + P("nope") + ": no such file or directory");

  Result<std::vector<std::string>> through_file = ListFiles(P("a.txt/sub"), "");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().message, "realpath " + P("a.txt/sub") + ": not a directory");

  // A base that is a file has no entries below it.
  Result<std::vector<std::string>> file = ListFiles(P("a.txt"), "");
  ASSERT_TRUE(file.has_value());
  EXPECT_THAT(*file, IsEmpty());

  // Same outcome as for the file, by another route: here the directory is read and has no names,
  // while for the file ReadNames gives nothing and Walk is not called.
  Result<std::vector<std::string>> empty = ListFiles(P("x"), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(ListFilesTest, SkipsUnreadableDirectoryWithItsContents) {
  fs::create_directory(P("x/closed"));
  testing::WriteFile(P("x/closed/secret"), "");
  testing::WriteFile(P("x/open"), "");
  // The unprivileged child needs to pass through the temporary directory; otherwise the base
  // itself would not resolve and the test would see an error instead of a skipped entry.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // lstat on "closed" still succeeds, because that needs search permission on its parent only.
  // Opening it then fails, and Walk moves on before the directory's own name is added, so "closed"
  // is missing as well as "secret".
  chmod(P("x/closed").c_str(), 0);
  const std::string got = RunUnprivileged([&] {
    Result<std::vector<std::string>> files = ListFiles(P("x"), "");
    if (!files) return "error: " + files.error().message;
    std::string joined;
    for (const std::string& f : *files) joined += f + "\n";
    return joined;
  });
  // Permissions are given back so that the tree can be removed afterwards even when the tests do
  // not run as root.
  chmod(P("x/closed").c_str(), 0755);
  EXPECT_EQ(got, P("x/open") + "\n");
}

// ---------------------------------------------------------------------------------------------

TEST(FileExistsTest, FalseOnlyForMissingPaths) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  testing::WriteFile(root + "/file", "x");
  fs::create_symlink(root + "/file", root + "/link");
  fs::create_symlink(root + "/missing", root + "/dangling");
  struct Case {
    std::string path;
    bool want;
  };
  // stat follows links, so "link" answers for its target and "dangling" fails with ENOENT, as does
  // the empty path. "file/sub" fails with ENOTDIR, the other error that counts as missing.
  const Case cases[] = {
      {root + "/file", true},
      {root, true},
      {root + "/link", true},
      {root + "/missing", false},
      {root + "/dangling", false},
      {root + "/file/sub", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.want) << c.path;
}

TEST(FileExistsTest, PermissionErrorCountsAsExisting) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directory(root + "/closed");
  // Opens the way to "closed", so that the permission error comes from that directory and not
  // already from the one above it.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  chmod((root + "/closed").c_str(), 0);
  // "anything" is never created. Root would get ENOENT and the answer "no"; the child gets EACCES,
  // which leaves open whether the file exists, and that counts as "yes".
  const std::string got = RunUnprivileged(
      [&] { return std::string(FileExists(root + "/closed/anything") ? "yes" : "no"); });
  chmod((root + "/closed").c_str(), 0755);
  EXPECT_EQ(got, "yes");
}

// ---------------------------------------------------------------------------------------------

TEST(PathInsideTest, JoinsNamesThatStayInsideAndRefusesTheOthers) {
  struct Case {
    std::string dir;
    std::string name;
    std::optional<std::string> want;
  };
  // Parts are compared whole, so "a..lua" and "..a.lua" are ordinary names. "sub/../a.lua" is
  // refused although it would end up inside: any ".." part is rejected before the path is cleaned.
  const Case cases[] = {
      {"/scripts", "a.lua", "/scripts/a.lua"},
      {"/scripts/", "a.lua", "/scripts/a.lua"},
      {"/scripts", "sub/a.lua", "/scripts/sub/a.lua"},
      {"/scripts", "./sub//a.lua/", "/scripts/sub/a.lua"},
      {"scripts", "a.lua", "scripts/a.lua"},
      {"/opt/../scripts", "a.lua", "/scripts/a.lua"},  // the directory is the operator's
      {"/scripts", "a..lua", "/scripts/a..lua"},
      {"/scripts", "..a.lua", "/scripts/..a.lua"},
      // absolute: joining would drop the directory
      {"/scripts", "/etc/passwd", std::nullopt},
      {"/scripts", "//a.lua", std::nullopt},
      // a ".." part
      {"/scripts", "../etc/passwd", std::nullopt},
      {"/scripts", "sub/../../a.lua", std::nullopt},
      {"/scripts", "sub/../a.lua", std::nullopt},
      {"/scripts", "..", std::nullopt},
      // the directory itself
      {"/scripts", "", std::nullopt},
      {"/scripts", ".", std::nullopt},
      {"/scripts", "./", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathInside(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Above every content these tests read; the limit itself is tested with File::ReadAll.
constexpr size_t kLimit = size_t{1} << 20;

TEST(ReadFileWithTimeoutTest, ReadsWholeFile) {
  testing::TempDir dir;
  const std::string path = dir / "data";
  std::string content(200 * 1024, 'x');  // larger than one read
  // The zero byte shows that the length comes from the bytes read and not from a C string; the
  // final newline shows that nothing is trimmed.
  content[7] = '\0';
  content.back() = '\n';
  testing::WriteFile(path, content);
  Result<std::string> got = ReadFileWithTimeout(path, 5, kLimit);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, content);

  // An empty file is a success with an empty string, not an error or a time-out.
  testing::WriteFile(path, "");
  got = ReadFileWithTimeout(path, 5, kLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(ReadFileWithTimeoutTest, ReadsFromPipeUntilWriterCloses) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened too, so writer and reader need separate
  // threads.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "first ", 6), 6);
    // The pause makes it likely that the reader takes "first " alone and then has to wait. A short
    // read must not be taken for the end of the file; only the writer's close is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(fd, "second", 6), 6);
    close(fd);
  });
  Result<std::string> got = ReadFileWithTimeout(fifo, 10, kLimit);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "first second");
}

TEST(ReadFileWithTimeoutTest, FileSystemErrorsPassThrough) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  struct Case {
    std::string path;
    std::string want;
  };
  // A directory can be opened read-only and fails only when it is read, hence the different
  // prefixes "open" and "read".
  const Case cases[] = {
      {root + "/missing", "open " + root + "/missing: no such file or directory"},
      {root, "read " + root + ": is a directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadFileWithTimeout(c.path, 5, kLimit);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ReadFileWithTimeoutTest, TimesOutOnStalledRead) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Holding both ends lets the reader open the FIFO at once and then block in read.
  const int both = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(both, 0);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> got = ReadFileWithTimeout(fifo, 1, kLimit);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Failed to read file " + fifo + ", timed out");
  // Slightly under the full second to allow for clock rounding; the upper limit is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Let the abandoned reader finish: it sees data, then the end of the file.
  ASSERT_EQ(write(both, "late", 4), 4);
  // This was the only write end, so closing it gives the reader its end of file. Left open, the
  // thread would stay blocked and keep its claim on the path.
  close(both);
}

// ---------------------------------------------------------------------------------------------

TEST(OpenFileWithTimeoutTest, OpensForReading) {
  testing::TempDir dir;
  const std::string path = dir / "status";
  testing::WriteFile(path, "abc");
  Result<File> file = OpenFileWithTimeout(path, 5);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_TRUE(file->is_open());
  EXPECT_EQ(file->name(), path);
  // Smaller than the three-byte content, so that ReadAll has to continue from the current position
  // and return only "c".
  char buf[2];
  Result<size_t> n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ab");
  Result<std::string> rest = file->ReadAll(kLimit);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "c");
  // Read-only: writing must fail.
  EXPECT_EQ(write(file->fd(), "x", 1), -1);

  // The descriptor has one owner: the move leaves the source closed, and Release then passes the
  // descriptor on without closing it, which the successful close below confirms.
  File moved = std::move(*file);
  EXPECT_FALSE(file->is_open());
  EXPECT_TRUE(moved.is_open());
  const int fd = moved.Release();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(close(fd), 0);

  Result<File> missing = OpenFileWithTimeout(dir / "missing", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": no such file or directory");
}

TEST(OpenFileWithTimeoutTest, ClosesFileOpenedAfterTimeOut) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes.
  Result<File> got = OpenFileWithTimeout(fifo, 0);
  // With a time-out of 0 the result is checked without waiting. As no writer exists yet, the open
  // cannot have completed, so this does not depend on timing.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Failed to read file " + fifo + ", timed out");

  // Become the writer: the abandoned open now completes. Once its late file is closed the FIFO
  // has no reader left and writing to it fails with EPIPE.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the test process at the very write that is meant to fail. The
  // setting is process-wide, so the old one is put back at the end.
  sigaction(SIGPIPE, &ignore, &old);
  // A blocking open, so it does not matter whether the abandoned thread has reached its own open
  // yet.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    // Writes succeed as long as the late file is still open, so they are repeated until it is
    // gone. One byte every 5 ms for 10 seconds is about 2000 bytes, too few to fill the pipe and
    // block.
    closed = write(writer, "x", 1) == -1 && errno == EPIPE;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(writer);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------------------------------------

// Threads of this process now: one entry per thread under /proc/self/task.
size_t LiveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A path that never answers (a FIFO nobody writes to) is called every cycle. Each time-out must
// not leave one more thread behind: only one open or read per path may be outstanding, later
// calls report the time-out at once, and the path works again once the stalled call completes.
TEST(TimeoutHelpersTest, OneStalledCallPerPathAtMost) {
  struct Case {
    std::string name;
    std::function<Result<void>(const std::string& path, int timeout)> call;
  };
  // Both helpers are reduced to success or error so that one scenario serves them; the error is
  // passed on unchanged because its message is compared. An opened file is closed when the lambda
  // returns.
  const Case cases[] = {
      {"open",
       [](const std::string& path, int timeout) -> Result<void> {
         Result<File> file = OpenFileWithTimeout(path, timeout);
         if (!file) return std::unexpected(file.error());
         return {};
       }},
      {"read",
       [](const std::string& path, int timeout) -> Result<void> {
         Result<std::string> content = ReadFileWithTimeout(path, timeout, 4096);
         if (!content) return std::unexpected(content.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t before = LiveThreads();

    // The first call starts the open that blocks for want of a writer and waits its full second;
    // the others must not start another one, nor wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      Result<void> got = c.call(fifo, 1);
      ASSERT_FALSE(got.has_value()) << "call " << i;
      EXPECT_EQ(got.error().message, "Failed to read file " + fifo + ", timed out");
    }
    // One full wait plus nine immediate refusals takes about 1 second; ten waits would take 10.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_LE(LiveThreads(), before + 1);

    // A writer lets the stalled open complete (and the stalled read see the end of the data
    // when it goes). The path then holds a regular file: once the stalled call has completed,
    // the path must be tried again normally.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0) << "no reader waiting on the FIFO";
    close(writer);
    // Removes only the name; the stalled thread keeps using the FIFO it opened. Claims go by path
    // text, so the new regular file is refused too until that thread has finished.
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    testing::WriteFile(fifo, "regular");
    Result<void> again = Fail("not tried");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Early tries may still meet the old claim and fail at once, hence the loop. `again` keeps the
    // last outcome, so its message is there to report after the deadline.
    while (!(again = c.call(fifo, 5)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(again.has_value()) << again.error().message;
    // The stalled thread has ended too.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LiveThreads() > before && std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(LiveThreads(), before);
  }
}

// The set of stalled paths is bounded too: with 64 paths stuck, a call for any other path times
// out at once instead of starting a 65th thread, and works again once they have come loose.
TEST(TimeoutHelpersTest, AtMost64StalledPaths) {
  testing::TempDir dir;
  const size_t before = LiveThreads();
  std::vector<std::string> fifos;
  for (int i = 0; i < 64; ++i) {
    fifos.push_back(dir / fmt::format("fifo{}", i));
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    // The calling thread claims the path before it starts the new one, so all 64 places are taken
    // when the loop ends, even if some threads have not run yet. The time-out of 0 keeps the loop
    // from waiting.
    EXPECT_FALSE(OpenFileWithTimeout(fifos.back(), 0).has_value());
  }
  const std::string regular = dir / "regular";
  testing::WriteFile(regular, "x");
  const auto start = std::chrono::steady_clock::now();
  // This file could be read at once, so only the full set can explain a time-out, and its arrival
  // within a second despite the limit of 5 shows that nothing was waited for.
  Result<std::string> refused = ReadFileWithTimeout(regular, 5, 16);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to read file " + regular + ", timed out");
  EXPECT_LE(LiveThreads(), before + 64);

  // Each stalled open completes once a writer comes; the writer's open fails (ENXIO) until the
  // reader's open has reached the FIFO.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const std::string& fifo : fifos) {
    int writer = -1;
    while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(writer, 0) << fifo;
    close(writer);
  }
  Result<std::string> again = Fail("not tried");
  // A single freed place is enough for this path, so the loop may succeed while other threads are
  // still finishing.
  while (!(again = ReadFileWithTimeout(regular, 5, 16)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, "x");
}

}  // namespace
}  // namespace ostrel::utils
