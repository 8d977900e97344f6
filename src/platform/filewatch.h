// Change notification for individual files, used to reload the configuration when an operator
// saves it.
//
// A watch observes the directory that holds its file rather than the file itself: editors and
// deployment tools often replace a file (write a new one, rename it over the old), which would
// silently end a watch on the old inode. Watching the directory also lets a symbolic link be
// followed when it is re-pointed, as Kubernetes does when it swaps the "..data" link of a mounted
// ConfigMap.
//
// One FileWatcher holds one inotify descriptor and one background thread for all of its watches,
// however many files and directories there are: an agent should not spend the host's descriptors
// and threads on a rarely used feature. The thread starts with the first Add and ends in Stop or
// the destructor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

// What happened to a name in a watched directory. An event has exactly one kind.
enum class FileOp {
  Write,   // a file opened for writing was closed: one per save, however many writes it took
  Create,  // the name appeared: created, or moved/renamed to (a replacement by rename)
  Remove,  // the name was deleted
  Rename,  // the name was moved/renamed away
  Chmod,   // attributes changed (mode, owner, times, link count)
};

std::string_view FileOpName(FileOp op);  // "WRITE", "CREATE", ...

struct FileEvent {
  std::string name;  // the watched directory joined with the entry's name
  FileOp op;

  bool operator==(const FileEvent&) const = default;
};

class FileWatcher {
 public:
  using Callback = std::function<void(const FileEvent&)>;

  FileWatcher();
  ~FileWatcher();  // Stop()
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching `path` (which need not exist yet; its directory must). The callback gets:
  //   - a Write or Create event whose name, cleaned, is the cleaned `path`;
  //   - any event of the directory after which `path`, with every symbolic link resolved, leads
  //     to another file than at the previous call (or at Add): the event is passed as it is, so
  //     its name is usually not `path` (for a Kubernetes swap: Create of ".../..data").
  // A Remove of `path` ends the watch without a call. Other events are not reported. Several
  // watches of files in one directory share one directory watch.
  //
  // The kernel merges an event with an identical one still waiting to be read, so saves in
  // quick succession may be reported once. When its queue overflows, lost writes are not
  // reported; a changed link target still is, as a Create of `path`.
  //
  // All callbacks of one FileWatcher run one at a time on its thread, in the order of the
  // events: a callback that blocks holds back every other watch, and one that never returns
  // makes Stop wait forever. A callback may call Add; it must not destroy the FileWatcher.
  Result<> Add(const std::string& path, Callback callback);

  // Ends every watch and joins the thread; no callback runs after Stop returns (unless Stop is
  // called from a callback, in which case the current callback finishes). Add fails afterwards.
  void Stop();

 private:
  struct Watch;
  struct Directory;

  void Run();
  void HandleEvents(const char* buffer, size_t size,
                    std::vector<std::pair<std::shared_ptr<Watch>, FileEvent>>& due);
  void RecheckLinks(Directory& directory,
                    std::vector<std::pair<std::shared_ptr<Watch>, FileEvent>>& due);
  void DropDirectory(int descriptor);

  std::mutex mu_;  // guards everything below
  int inotifyFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the thread's wait
  bool stopped_ = false;
  std::thread thread_;
  std::map<int, std::unique_ptr<Directory>> directories_;  // by inotify watch descriptor
};

}  // namespace ostrel::platform
