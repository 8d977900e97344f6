#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

namespace ostrel::platform {

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> File::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Failf("read {}: {}", name_, ErrnoText(errno));
  }
}

Result<std::string> File::ReadAll(size_t maxBytes) {
  std::string content;
  if (Result<void> read = ReadAllInto(content, maxBytes); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

Result<void> File::ReadAllInto(std::string& out, size_t maxBytes) {
  out.clear();
  const auto fail = [&](Result<void> error) {
    out.clear();
    return error;
  };
  const auto tooLarge = [&] {
    return fail(Failf("read {}: larger than {} bytes", name_, maxBytes));
  };
  // One byte past the limit is how a larger file shows, so no read asks for more than that.
  const size_t ceiling = maxBytes == std::numeric_limits<size_t>::max() ? maxBytes : maxBytes + 1;
  // The kernel's files and pipes report no size: start with what the buffer already holds (a
  // page at least) and double when full. A regular file's size is a good first guess, +1 to see
  // its end without another round, and a size beyond the limit needs no read at all.
  size_t size = std::max<size_t>(out.capacity(), 4096);
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
    size = std::max(size, static_cast<size_t>(st.st_size) + 1);
  }
  try {
    size_t used = 0;
    out.resize(std::min(size, ceiling));
    for (;;) {
      if (used == out.size()) {
        if (used >= ceiling) return tooLarge();
        out.resize(std::min(std::max(used, size_t{4096}) * 2, ceiling));
      }
      Result<size_t> n = Read(out.data() + used, out.size() - used);
      if (!n) return fail(std::unexpected(n.error()));
      if (*n == 0) break;
      used += *n;
      if (used > maxBytes) return tooLarge();
    }
    out.resize(used);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Failf("read {}: out of memory", name_));
  } catch (const std::length_error&) {
    return fail(Failf("read {}: out of memory", name_));
  }
}

Result<File> OpenForReading(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return Failf("open {}: {}", path, ErrnoText(errno));
  }
}

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  Result<File> file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  return file->ReadAll(maxBytes);
}

Result<> KeptDirectory::Rewind() {
  if (dir_) {
    ::rewinddir(dir_.get());
    return {};
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysFail("open", path_, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return SysFail("open", path_, err);
  }
  dir_.reset(dir);
  return {};
}

}  // namespace ostrel::platform
