/*
 * Runs FileWatcher on real files in temporary directories and checks which events reach which
 * callback, and how many descriptors and threads the watcher takes. A delivery test gives the
 * watcher callbacks made by a Recorder, changes files, waits for a total number of callbacks and
 * compares the whole sequence, so an unwanted event shows up as a wrong entry. The recorder's list
 * is filled on the watcher's thread and read on the test's, under its mutex. Resource tests count
 * entries under /proc/self instead, and need a process that holds no other inotify descriptor.
 */
#include "platform/filewatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {

// GoogleTest finds this through argument-dependent lookup, so it stands in FileEvent's own
// namespace; in the unnamed one below it would be missed and a failed comparison would dump bytes.
// The doubled braces print as single ones: a write to /tmp/a gives "{/tmp/a WRITE}".
void PrintTo(const FileEvent& e, std::ostream* os) {
  *os << fmt::format("{{{} {}}}", e.name, FileOpName(e.op));
}

namespace {

namespace fs = std::filesystem;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

// One callback invocation: which watch it came from and what it was told.
struct Seen {
  std::string watch;
  FileEvent event;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.watch << ": ";
    PrintTo(s.event, os);
  }
};

// Collects the callbacks of every watch in arrival order. Since one thread delivers all
// callbacks in event order, a write to a "sentinel" file made after the steps under test proves,
// once its event has arrived, that every event of those steps has been handled: whatever was
// not reported by then is never reported.
class Recorder {
 public:
  // The callback keeps a pointer to this recorder and its own copy of the label, so the recorder
  // must outlive every watcher that holds one.
  FileWatcher::Callback For(std::string watch) {
    return [this, watch](const FileEvent& event) {
      std::lock_guard lock(mu_);
      seen_.push_back({watch, event});
      changed_.notify_all();
    };
  }

  // Everything received once `count` callbacks have come, or after 5 s.
  std::vector<Seen> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    // The count is a total since the recorder was made, not the number of new callbacks:
    // WaitFor(2) after WaitFor(1) needs one more. On a timeout the shorter list is returned, so
    // the caller's comparison fails and shows what did arrive.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// Linux keeps one entry in /proc/self/task for each live thread of the process.
size_t CountThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The inotify descriptors of this process, with the number of watches each one holds.
std::vector<size_t> InotifyWatchCounts() {
  std::vector<size_t> counts;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error code, a descriptor closed since the listing gives an empty path instead of an
    // exception, and is skipped like any other that is not inotify.
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
    const std::string info =
        ostrel::testing::ReadFile("/proc/self/fdinfo/" + entry.path().filename().string());
    size_t watches = 0;
    // The kernel writes one "inotify wd:" line per watch. Searching on from at + 1 steps past the
    // match just counted; from at it would be found forever.
    for (size_t at = info.find("inotify wd:"); at != std::string::npos;
         at = info.find("inotify wd:", at + 1)) {
      ++watches;
    }
    // A descriptor without watches still adds a 0, so {} means no inotify descriptor at all, and
    // {2} means one descriptor with two watches.
    counts.push_back(watches);
  }
  return counts;
}

class FileWatcherTest : public ::testing::Test {
 protected:
  // Both files exist before the first Add, so a later write to them is a Write alone, without a
  // Create before it.
  void SetUp() override {
    WriteFile(file_, "a: 1\n");
    WriteFile(sentinel_, "s: 1\n");
  }

  // Watches the file under test and the sentinel.
  void WatchBoth() {
    ASSERT_TRUE(watcher_.Add(file_, recorder_.For("file")).has_value());
    ASSERT_TRUE(watcher_.Add(sentinel_, recorder_.For("sentinel")).has_value());
  }

  TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  const std::string file_ = dir_ / "agent.yml";
  const std::string sentinel_ = dir_ / "sentinel.yml";
  Recorder recorder_;
  FileWatcher watcher_;  // after the recorder and the directory: stopped before them
};

// A second report for the same save would take the place where the sentinel's event is expected.
TEST_F(FileWatcherTest, OneSaveInPlaceIsOneWrite) {
  WatchBoth();
  // Large enough to be written in many chunks, each a modification of its own.
  WriteFile(file_, std::string(1 << 20, 'x'));
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<Seen>{{"file", {file_, FileOp::Write}},
                                                     {"sentinel", {sentinel_, FileOp::Write}}}));
}

// Writing the temporary file and moving its name away concern another name, and agent.yml still
// resolves to the same path, so only the arrival of the new name is reported.
TEST_F(FileWatcherTest, ReplacementByRenameIsACreate) {
  WatchBoth();
  const std::string temporary = dir_ / ".agent.yml.swp";
  WriteFile(temporary, "a: 2\n");
  ASSERT_EQ(::rename(temporary.c_str(), file_.c_str()), 0);
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<Seen>{{"file", {file_, FileOp::Create}},
                                                     {"sentinel", {sentinel_, FileOp::Write}}}));
}

// Add needs only the directory to exist. Creating the file and closing it after the write are
// separate events, hence two callbacks for one WriteFile.
TEST_F(FileWatcherTest, AFileCreatedAfterAddIsReported) {
  const std::string later = dir_ / "later.yml";
  ASSERT_TRUE(watcher_.Add(later, recorder_.For("later")).has_value());
  ASSERT_TRUE(watcher_.Add(sentinel_, recorder_.For("sentinel")).has_value());
  WriteFile(later, "a: 1\n");
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(3), (std::vector<Seen>{{"later", {later, FileOp::Create}},
                                                     {"later", {later, FileOp::Write}},
                                                     {"sentinel", {sentinel_, FileOp::Write}}}));
}

TEST_F(FileWatcherTest, OtherNamesAndOtherKindsOfEventAreIgnored) {
  WatchBoth();
  const std::string sibling = dir_ / "other.yml";
  WriteFile(sibling, "b: 1\n");                // create + write of a sibling
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);  // attributes of the watched file
  ASSERT_EQ(::rename(sibling.c_str(), (dir_ / "third.yml").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ / "third.yml").c_str()), 0);  // removal of a sibling
  // The first step that should be reported: had an earlier one been, it would stand ahead of this
  // event in the list.
  WriteFile(file_, "a: 2\n");
  EXPECT_EQ(recorder_.WaitFor(1), (std::vector<Seen>{{"file", {file_, FileOp::Write}}}));
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<Seen>{{"file", {file_, FileOp::Write}},
                                                     {"sentinel", {sentinel_, FileOp::Write}}}));
}

TEST_F(FileWatcherTest, TwoFilesOfOneDirectoryAreToldApart) {
  WatchBoth();
  WriteFile(sentinel_, "s: 2\n");
  // Also keeps the two sentinel writes apart: the kernel merges identical events that directly
  // follow each other.
  WriteFile(file_, "a: 2\n");
  WriteFile(sentinel_, "s: 3\n");
  EXPECT_EQ(recorder_.WaitFor(3), (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}},
                                                     {"file", {file_, FileOp::Write}},
                                                     {"sentinel", {sentinel_, FileOp::Write}}}));
}

TEST_F(FileWatcherTest, RemovalEndsTheWatchOfThatFileOnly) {
  WatchBoth();
  // The watch ends whether or not the file is back when the thread handles the removal: the path
  // then resolves to nothing or to the same target as before, and neither counts as a change.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  WriteFile(file_, "a: 2\n");  // recreated: neither its create nor its write is reported
  WriteFile(file_, "a: 3\n");
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(1), (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}}}));
  // A new watch of the same name works again.
  ASSERT_TRUE(watcher_.Add(file_, recorder_.For("file again")).has_value());
  WriteFile(file_, "a: 4\n");
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}},
                                                     {"file again", {file_, FileOp::Write}}}));
}

TEST_F(FileWatcherTest, LastWatchOfADirectoryEndingReleasesItsDirectoryWatch) {
  TempDir other;
  const std::string alone = other / "alone.yml";
  WriteFile(alone, "a: 1\n");
  WatchBoth();
  ASSERT_TRUE(watcher_.Add(alone, recorder_.For("alone")).has_value());
  // The two files in dir_ share one directory watch, and the other directory takes the second.
  EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{2});
  ASSERT_EQ(::unlink(alone.c_str()), 0);
  // The sentinel lies in another directory, but both directories feed one inotify queue, so its
  // event still comes after the removal.
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(1), (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}}}));
  EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{1});
}

// A mounted ConfigMap: agent.yml -> ..data/agent.yml, ..data -> v1. An update writes v2 and
// swaps the ..data link atomically; no event ever names agent.yml itself.
TEST_F(FileWatcherTest, FollowsASymbolicLinkThatIsRepointed) {
  const std::string linked = dir_ / "linked.yml";
  fs::create_directory(dir_ / "v1");
  fs::create_directory(dir_ / "v2");
  WriteFile(dir_ / "v1/linked.yml", "a: 1\n");
  WriteFile(dir_ / "v2/linked.yml", "a: 2\n");
  fs::create_directory_symlink("v1", dir_ / "..data");
  fs::create_symlink("..data/linked.yml", linked);
  // Add remembers the resolved target, the file under v1. Each later event in the directory
  // resolves the link again and compares.
  ASSERT_TRUE(watcher_.Add(linked, recorder_.For("linked")).has_value());
  ASSERT_TRUE(watcher_.Add(sentinel_, recorder_.For("sentinel")).has_value());

  // The new link under a temporary name changes nothing yet.
  fs::create_directory_symlink("v2", dir_ / "..data_tmp");
  WriteFile(sentinel_, "s: 2\n");
  EXPECT_EQ(recorder_.WaitFor(1), (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}}}));

  // The rename's first event (the old name moving away) is the first to see the new target.
  fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  WriteFile(sentinel_, "s: 3\n");
  EXPECT_EQ(recorder_.WaitFor(3),
            (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}},
                               {"linked", {dir_ / "..data_tmp", FileOp::Rename}},
                               {"sentinel", {sentinel_, FileOp::Write}}}));
  // Later events do not report it again: the new target is remembered.
  WriteFile(dir_ / "other.yml", "b: 1\n");
  WriteFile(sentinel_, "s: 4\n");
  EXPECT_EQ(recorder_.WaitFor(4),
            (std::vector<Seen>{{"sentinel", {sentinel_, FileOp::Write}},
                               {"linked", {dir_ / "..data_tmp", FileOp::Rename}},
                               {"sentinel", {sentinel_, FileOp::Write}},
                               {"sentinel", {sentinel_, FileOp::Write}}}));

  // Swapping back is a change again.
  fs::create_directory_symlink("v1", dir_ / "..data_tmp");
  fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  WriteFile(sentinel_, "s: 5\n");
  // Four callbacks have come so far; the swap and the sentinel make six.
  const auto seen = recorder_.WaitFor(6);
  // Stops here after a timeout, before the indexing below could run past the end.
  ASSERT_EQ(seen.size(), 6u);
  // Only the watch is compared, because the event can vary: no sentinel separates creating the
  // link from renaming it, so the thread may handle the Create when the new target is already in
  // place.
  EXPECT_EQ(seen[4].watch, "linked");
  EXPECT_EQ(seen[5], (Seen{"sentinel", {sentinel_, FileOp::Write}}));
}

TEST_F(FileWatcherTest, ACallbackMayAddWatches) {
  const std::string added = dir_ / "added.yml";
  auto record = recorder_.For("file");
  ASSERT_TRUE(watcher_
                  .Add(file_,
                       [&](const FileEvent& event) {
                         // Add comes before record, so once the test sees this callback the new
                         // watch is in place and the write to added.yml cannot be missed. Add
                         // takes the watcher's mutex, which works here because callbacks run
                         // without it.
                         ASSERT_TRUE(watcher_.Add(added, recorder_.For("added")).has_value());
                         record(event);
                       })
                  .has_value());
  WriteFile(file_, "a: 2\n");
  EXPECT_EQ(recorder_.WaitFor(1), (std::vector<Seen>{{"file", {file_, FileOp::Write}}}));
  WriteFile(added, "b: 1\n");
  EXPECT_EQ(recorder_.WaitFor(3), (std::vector<Seen>{{"file", {file_, FileOp::Write}},
                                                     {"added", {added, FileOp::Create}},
                                                     {"added", {added, FileOp::Write}}}));
}

TEST(FileWatcherResourcesTest, OneDescriptorAndOneThreadForAllWatches) {
  TempDir first;
  TempDir second;
  const size_t threads_before = CountThreads();
  // The exact counts below hold only if the process starts with no inotify descriptor.
  ASSERT_EQ(InotifyWatchCounts(), std::vector<size_t>{});
  {
    FileWatcher watcher;
    // Nothing is spent before the first watch.
    EXPECT_EQ(CountThreads(), threads_before);
    EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{});
    ASSERT_TRUE(watcher.Add(first / "a.yml", [](const FileEvent&) {}).has_value());
    ASSERT_TRUE(watcher.Add(first / "b.yml", [](const FileEvent&) {}).has_value());
    ASSERT_TRUE(watcher.Add(second / "c.yml", [](const FileEvent&) {}).has_value());
    EXPECT_EQ(CountThreads(), threads_before + 1);
    // Two directories, two directory watches, one descriptor.
    EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{2});

    const auto start = std::chrono::steady_clock::now();
    // The thread waits in poll without a timeout; Stop wakes it through the eventfd and joins it,
    // well within the second allowed.
    watcher.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{});

    auto added = watcher.Add(first / "a.yml", [](const FileEvent&) {});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message, "the file watcher is stopped");
  }
  // The destructor called Stop a second time, which found the thread joined and the descriptors
  // closed.
  EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{});
}

TEST(FileWatcherResourcesTest, DestructorEndsTheThreadPromptly) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  {
    // The thread may not have reached its wait when the destructor runs. The wake-up is not lost,
    // since the eventfd stays readable until it is read.
    FileWatcher watcher;
    ASSERT_TRUE(watcher.Add(dir / "a.yml", [](const FileEvent&) {}).has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(InotifyWatchCounts(), std::vector<size_t>{});
}

TEST(FileWatcherResourcesTest, StopFromACallbackEndsDelivery) {
  TempDir dir;
  const std::string file = dir / "a.yml";
  WriteFile(file, "a: 1\n");
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  // Declared after the mutex, the condition variable and the counter, so its destructor joins the
  // thread before the things the callback uses are gone.
  FileWatcher watcher;
  ASSERT_TRUE(watcher
                  .Add(file,
                       [&](const FileEvent&) {
                         // On the watcher's own thread Stop only marks the watcher stopped and
                         // returns, as a thread cannot join itself. The destructor joins it later
                         // and closes the descriptors.
                         watcher.Stop();
                         std::lock_guard lock(mutex);
                         ++calls;
                         called.notify_all();
                       })
                  .has_value());
  WriteFile(file, "a: 2\n");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
  lock.unlock();
  // Stop ran before the counter rose, so Add is certain to be refused by now, even though the
  // thread may still be finishing.
  auto added = watcher.Add(dir / "b.yml", [](const FileEvent&) {});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, "the file watcher is stopped");
}

TEST(FileWatcherResourcesTest, AddFailsWhenTheDirectoryCannotBeWatched) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  struct Case {
    std::string path;
    std::string error;
  };
  // The second path has a regular file as its parent. The kernel could watch that too, but
  // IN_ONLYDIR in the watcher's mask makes it refuse with "Not a directory".
  const Case cases[] = {
      {dir / "missing/agent.yml",
       fmt::format(R"(cannot watch the directory "{}/missing": No such file or directory)",
                   dir.path().string())},
      {dir / "plain/agent.yml",
       fmt::format(R"(cannot watch the directory "{}/plain": Not a directory)",
                   dir.path().string())},
  };
  // Shared by both cases, so the second also shows that a failed Add leaves the watcher able to
  // take another.
  FileWatcher watcher;
  for (const auto& c : cases) {
    auto added = watcher.Add(c.path, [](const FileEvent&) {});
    ASSERT_FALSE(added.has_value()) << c.path;
    EXPECT_EQ(added.error().message, c.error);
  }
}

}  // namespace
}  // namespace ostrel::platform
