#include "platform/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::platform {
namespace {

// Bytes asked of each read: large enough that a busy file costs few calls, small enough that a
// follower interrupted by its owner holds little.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

FileFollower::FileFollower(std::string path) : path_(std::move(path)) {}

FileFollower::FileFollower(FileFollower&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      readPos_(other.readPos_),
      consumed_(other.consumed_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      scanned_(other.scanned_),
      draining_(other.draining_),
      generation_(other.generation_),
      stopped_(std::move(other.stopped_)) {}

FileFollower& FileFollower::operator=(FileFollower&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    readPos_ = other.readPos_;
    consumed_ = other.consumed_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    scanned_ = other.scanned_;
    draining_ = other.draining_;
    generation_ = other.generation_;
    stopped_ = std::move(other.stopped_);
  }
  return *this;
}

FileFollower::~FileFollower() {
  Close();
}

Result<FileFollower> FileFollower::Start(std::string path, int64_t offset) {
  FileFollower follower(std::move(path));
  Result<bool> opened = follower.Open();
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return follower;  // waited for; read from its start once it appears

  struct stat st {};
  if (::fstat(follower.fd_, &st) != 0) return SysFail("stat", follower.path_, errno);
  const int64_t size = st.st_size;
  int64_t position = offset;
  if (offset < 0) {
    position = size;
  } else if (offset > size) {
    position = 0;
  }
  if (::lseek(follower.fd_, position, SEEK_SET) < 0) {
    return SysFail("seek", follower.path_, errno);
  }
  follower.readPos_ = position;
  follower.consumed_ = position;
  return follower;
}

Result<bool> FileFollower::Open() {
  // Non-blocking, so that a FIFO at the path cannot hang the owner's thread in open or read.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return SysFail("open", path_, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysFail("stat", path_, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SysFail("read", path_, EISDIR);
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  ++generation_;
  readPos_ = 0;
  consumed_ = 0;
  draining_ = 0;
  return true;
}

void FileFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  readPos_ = 0;
  consumed_ = 0;
  draining_ = 0;
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
}

std::unexpected<Error> FileFollower::Fail(Error error) {
  stopped_ = error;
  Close();
  return std::unexpected(std::move(error));
}

void FileFollower::Stop() {
  if (!stopped_) stopped_ = Error{"follower stopped"};
  Close();
}

int64_t FileFollower::Offset() const {
  // While a rotated file is drained, nothing of the file now at the path has been read.
  if (fd_ < 0 || stopped_ || draining_ > 0) return 0;
  return consumed_;
}

bool FileFollower::Deliver(const LineSink& sink) {
  while (true) {
    const char* start = buffer_.data() + begin_;
    const size_t avail = buffer_.size() - begin_;
    if (scanned_ >= avail) break;
    const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_);
    if (nl == nullptr) {
      scanned_ = avail;
      break;
    }
    const size_t length = static_cast<const char*>(nl) - start;
    begin_ += length + 1;
    scanned_ = 0;
    consumed_ += static_cast<int64_t>(length + 1);
    if (!sink(std::string_view(start, length))) return false;
  }
  if (begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
    scanned_ = 0;
  }
  return true;
}

void FileFollower::FlushPartial(const LineSink& sink) {
  // Called after a complete read, so what is left holds no line feed.
  if (begin_ < buffer_.size()) {
    const std::string_view rest(buffer_.data() + begin_, buffer_.size() - begin_);
    consumed_ += static_cast<int64_t>(rest.size());
    (void)sink(rest);  // the sink takes the line whatever it answers
  }
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
}

Result<> FileFollower::ReadToEnd(const LineSink& sink, bool& interrupted, int64_t& readBytes) {
  while (true) {
    // Only the held-back bytes move: the handed-over prefix is dropped before reading more.
    if (begin_ > 0) {
      buffer_.erase(0, begin_);
      begin_ = 0;
    }
    const size_t old = buffer_.size();
    ssize_t n = 0;
    int err = 0;
    buffer_.resize_and_overwrite(old + kChunk, [&](char* data, size_t) {
      do {
        n = ::read(fd_, data + old, kChunk);
      } while (n < 0 && errno == EINTR);
      err = n < 0 ? errno : 0;
      return old + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) return {};  // nothing more for now (a FIFO)
      return SysFail("read", path_, err);
    }
    if (n == 0) return {};
    readPos_ += n;
    readBytes += n;
    if (!Deliver(sink)) {
      interrupted = true;
      return {};
    }
  }
}

Result<bool> FileFollower::Poll(const LineSink& sink) {
  if (stopped_) return std::unexpected(*stopped_);
  // Lines left over from a round the sink interrupted come first.
  if (!Deliver(sink)) return true;

  // At most two files in one round: the one open, and the one the path names after a rotation.
  for (int round = 0; round < 2; ++round) {
    if (fd_ < 0) {
      Result<bool> opened = Open();
      if (!opened) return Fail(opened.error());
      if (!*opened) return false;  // still waiting for the file
    }

    bool interrupted = false;
    int64_t readBytes = 0;
    if (auto read = ReadToEnd(sink, interrupted, readBytes); !read) return Fail(read.error());
    if (interrupted) return true;

    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(SysFail("stat", path_, errno).error());
    if (st.st_size < readPos_) {
      // Truncated: what follows the cut is new content, written from the start.
      FlushPartial(sink);
      if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(SysFail("seek", path_, errno).error());
      readPos_ = 0;
      consumed_ = 0;
      ++generation_;
      if (auto read = ReadToEnd(sink, interrupted, readBytes); !read) return Fail(read.error());
      if (interrupted) return true;
    }

    struct stat at {};
    if (::stat(path_.c_str(), &at) == 0) {
      if (at.st_dev == dev_ && at.st_ino == ino_) {
        draining_ = 0;
        return false;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // The path cannot be looked at just now (permissions changing under us): keep the file.
      return false;
    }

    // The path names another file, or nothing. Its writer may still be finishing its last lines
    // in the old one: the first round that sees the change keeps reading it, and a later one
    // that finds nothing new moves on.
    if (draining_ == 0 || (readBytes > 0 && draining_ < kMaxDrainPolls)) {
      if (draining_ == 0) ++generation_;
      ++draining_;
      return false;
    }
    FlushPartial(sink);
    Close();
  }
  return false;
}

}  // namespace ostrel::platform
