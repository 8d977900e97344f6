#include "platform/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/quote.h"
#include "platform/url.h"

namespace ostrel::platform {

// IN_CLOSE_WRITE rather than IN_MODIFY stands for a write: a save truncates and then writes in
// as many chunks as the editor likes, each one an IN_MODIFY, and reloading on the first of them
// would read a half-written file. The close comes once, when the content is complete.
constexpr uint32_t kDirectoryMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                    IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;

struct FileWatcher::Watch {
  std::string clean;      // the watched path, cleaned
  std::string directory;  // the directory holding it, as this watch names it
  std::string target;     // where the path led at Add or at the last call, links resolved
  Callback callback;
};

struct FileWatcher::Directory {
  std::vector<std::shared_ptr<Watch>> watches;
};

namespace {

// The path with every symbolic link resolved, or "" when it does not lead to anything.
std::string ResolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string ParentDirectory(const std::string& clean) {
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool OpOf(uint32_t mask, FileOp& op) {
  if (mask & IN_CLOSE_WRITE) {
    op = FileOp::Write;
  } else if (mask & (IN_CREATE | IN_MOVED_TO)) {
    op = FileOp::Create;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    op = FileOp::Remove;
  } else if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
    op = FileOp::Rename;
  } else if (mask & IN_ATTRIB) {
    op = FileOp::Chmod;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::Write:
      return "WRITE";
    case FileOp::Create:
      return "CREATE";
    case FileOp::Remove:
      return "REMOVE";
    case FileOp::Rename:
      return "RENAME";
    case FileOp::Chmod:
      return "CHMOD";
  }
  return "UNKNOWN";
}

FileWatcher::FileWatcher() = default;

FileWatcher::~FileWatcher() {
  Stop();
}

Result<> FileWatcher::Add(const std::string& path, Callback callback) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("the file watcher is stopped");
  if (inotifyFd_ < 0) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) return Failf("cannot start watching files: {}", std::strerror(errno));
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      const int error = errno;
      ::close(inotifyFd_);
      inotifyFd_ = -1;
      return Failf("cannot start watching files: {}", std::strerror(error));
    }
    try {
      thread_ = std::thread(&FileWatcher::Run, this);
    } catch (const std::system_error& e) {
      ::close(inotifyFd_);
      ::close(wakeFd_);
      inotifyFd_ = wakeFd_ = -1;
      return Failf("cannot start watching files: {}", e.what());
    }
  }

  auto watch = std::make_shared<Watch>();
  watch->clean = CleanPath(path);
  watch->directory = ParentDirectory(watch->clean);
  watch->target = ResolvedPath(watch->clean);
  watch->callback = std::move(callback);

  // The kernel gives the same descriptor again for a directory it already watches, so files
  // of one directory share its watch.
  const int descriptor = ::inotify_add_watch(inotifyFd_, watch->directory.c_str(), kDirectoryMask);
  if (descriptor < 0) {
    return Failf("cannot watch the directory {}: {}", Quote(watch->directory),
                 std::strerror(errno));
  }
  auto& directory = directories_[descriptor];
  if (!directory) directory = std::make_unique<Directory>();
  directory->watches.push_back(std::move(watch));
  return {};
}

void FileWatcher::Stop() {
  int wake_fd;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake_fd = wakeFd_;
  }
  if (wake_fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
  }
  if (thread_.joinable()) {
    // From a callback: the thread ends after it; whoever stops or destroys the watcher next
    // joins it and closes the descriptors.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }
  std::lock_guard lock(mu_);
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  inotifyFd_ = wakeFd_ = -1;
  directories_.clear();
}

void FileWatcher::Run() {
  // Large enough for many events at once; aligned for the event headers.
  alignas(struct inotify_event) char buffer[64 * 1024];
  std::vector<std::pair<std::shared_ptr<Watch>, FileEvent>> due;
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    const ssize_t size = ::read(inotifyFd_, buffer, sizeof buffer);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    due.clear();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      HandleEvents(buffer, static_cast<size_t>(size), due);
    }
    // Outside the lock, so that a callback may add watches.
    for (const auto& [watch, event] : due) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      watch->callback(event);
    }
  }
}

void FileWatcher::HandleEvents(const char* buffer, size_t size,
                               std::vector<std::pair<std::shared_ptr<Watch>, FileEvent>>& due) {
  for (size_t offset = 0; offset < size;) {
    const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += sizeof(inotify_event) + raw->len;

    if (raw->mask & IN_Q_OVERFLOW) {
      // Events were lost. A link swap can still be found out by looking where each watched
      // path leads now; a lost write cannot be recovered.
      for (auto& [descriptor, directory] : directories_) RecheckLinks(*directory, due);
      continue;
    }
    const auto found = directories_.find(raw->wd);
    if (found == directories_.end()) continue;  // a directory we stopped watching
    if (raw->mask & IN_IGNORED) {
      // The directory is gone (deleted, or its file system unmounted): so are its watches.
      DropDirectory(raw->wd);
      continue;
    }
    FileOp op;
    if (!OpOf(raw->mask, op)) continue;
    Directory& directory = *found->second;
    const std::string_view entry = raw->len > 0 ? std::string_view(raw->name) : "";

    std::vector<std::shared_ptr<Watch>> kept;
    kept.reserve(directory.watches.size());
    for (auto& watch : directory.watches) {
      const std::string name =
          entry.empty() ? watch->directory : CleanPath(watch->directory + "/" + std::string(entry));
      const bool same_file = name == watch->clean;
      const std::string target = ResolvedPath(watch->clean);
      if ((same_file && (op == FileOp::Write || op == FileOp::Create)) ||
          (!target.empty() && target != watch->target)) {
        if (!target.empty()) watch->target = target;
        due.emplace_back(watch, FileEvent{name, op});
      } else if (same_file && op == FileOp::Remove) {
        continue;  // the file is gone: this watch ends
      }
      kept.push_back(std::move(watch));
    }
    directory.watches = std::move(kept);
    if (directory.watches.empty()) {
      ::inotify_rm_watch(inotifyFd_, raw->wd);
      DropDirectory(raw->wd);
    }
  }
}

void FileWatcher::RecheckLinks(Directory& directory,
                               std::vector<std::pair<std::shared_ptr<Watch>, FileEvent>>& due) {
  for (const auto& watch : directory.watches) {
    const std::string target = ResolvedPath(watch->clean);
    if (!target.empty() && target != watch->target) {
      watch->target = target;
      due.emplace_back(watch, FileEvent{watch->clean, FileOp::Create});
    }
  }
}

void FileWatcher::DropDirectory(int descriptor) {
  directories_.erase(descriptor);
}

}  // namespace ostrel::platform
