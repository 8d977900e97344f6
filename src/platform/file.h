// Reading whole files with a bound on their size. Every file the agent reads whole goes through
// File::ReadAll or ReadWholeFile with a limit chosen for its kind: a configured path may name a
// device (/dev/zero), a FIFO or a runaway file, and reading it without a limit would take all
// the host's memory.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace ostrel::platform {

// An open file descriptor, closed when the object goes away. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() { Close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The name it was opened with; used in error messages.
  const std::string& name() const { return name_; }

  // Gives the descriptor up to the caller, who then closes it.
  int Release();
  void Close();

  // Reads up to `size` bytes; 0 means end of file. Error: "read <name>: <reason>".
  Result<size_t> Read(char* buffer, size_t size);
  // Everything from the current position to the end of the file. More than `maxBytes` bytes
  // fail with "read <name>: larger than <maxBytes> bytes": a regular file before a byte is read,
  // anything else (devices, pipes, the kernel's files, which report no size) once one byte more
  // than the limit has arrived, so the memory taken never exceeds the limit by more than one
  // byte. Running out of memory fails with "read <name>: out of memory".
  Result<std::string> ReadAll(size_t maxBytes);
  // The same into `out`, replacing its content and reusing its capacity, for callers that read
  // many files in a row. On error `out` is left empty.
  Result<void> ReadAllInto(std::string& out, size_t maxBytes);

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens `path` read-only. Error: "open <path>: <reason>" as the system reports it.
Result<File> OpenForReading(const std::string& path);

// The whole content of `path`, at most `maxBytes` bytes (see File::ReadAll). A directory fails
// with "read <path>: is a directory".
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

// A directory listed again and again through one descriptor kept open between listings (the proc
// root, listed at every cycle for the process count): each listing rewinds it, which saves the
// path walk, the open and the close that cost the kernel as much as a small listing. The
// descriptor (close-on-exec) is opened by the first listing and closed with the object.
//
// A listing that fails or ends before its first entry, on a descriptor kept from an earlier
// listing, closes it and opens the path once more: the directory may have been replaced.
// Any other failure closes it too, so the next listing starts from a fresh open. Errors:
// "open <path>: <reason>", "readdirent <path>: <reason>".
//
// Not safe to share between threads. A copy names the same directory but holds no descriptor of
// the original's; it opens its own when it lists.
class KeptDirectory {
 public:
  explicit KeptDirectory(std::string path) : path_(std::move(path)) {}
  KeptDirectory(const KeptDirectory& other) : path_(other.path_) {}
  KeptDirectory& operator=(const KeptDirectory& other) {
    if (this != &other) {
      path_ = other.path_;
      dir_.reset();
    }
    return *this;
  }
  KeptDirectory(KeptDirectory&&) noexcept = default;
  KeptDirectory& operator=(KeptDirectory&&) noexcept = default;

  const std::string& path() const { return path_; }
  bool is_open() const { return dir_ != nullptr; }

  // Calls `entry(const dirent&, int directoryFd)` for each entry, "." and ".." included, in the
  // order the file system gives them.
  template <typename F>
  Result<> List(F&& entry) {
    const bool kept = is_open();
    if (auto open = Rewind(); !open) return open;
    bool any = false;
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_.get());
      if (e == nullptr) {
        err = errno;
        break;
      }
      any = true;
      entry(*e, ::dirfd(dir_.get()));
    }
    if (err == 0 && any) return {};
    dir_.reset();
    // Every live directory lists "." and ".."; the kernel lists nothing of one removed since the
    // descriptor was opened, and the C library reports that as an empty end.
    if (kept && !any) return List(entry);
    if (err == 0) return {};
    return SysFail("readdirent", path_, err);
  }

 private:
  // Opens the directory, or rewinds the kept descriptor to its first entry.
  Result<> Rewind();

  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::string path_;
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace ostrel::platform
