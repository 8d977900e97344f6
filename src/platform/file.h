// Reading whole files with a bound on their size. Every file the agent reads whole goes through
// File::ReadAll or ReadWholeFile with a limit chosen for its kind: a configured path may name a
// device (/dev/zero), a FIFO or a runaway file, and reading it without a limit would take all
// the host's memory.
#pragma once

#include <cstddef>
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

}  // namespace ostrel::platform
