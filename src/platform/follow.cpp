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

// ---------------------------------------------------------------------------------------------
// Reader

FileFollower::Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      number_(other.number_),
      readPos_(other.readPos_),
      consumed_(other.consumed_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      scanned_(other.scanned_),
      until_(other.until_) {}

FileFollower::Reader& FileFollower::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    number_ = other.number_;
    readPos_ = other.readPos_;
    consumed_ = other.consumed_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    scanned_ = other.scanned_;
    until_ = other.until_;
  }
  return *this;
}

void FileFollower::Reader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  readPos_ = 0;
  consumed_ = 0;
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
}

Result<> FileFollower::Reader::SeekTo(int64_t offset, const std::string& name) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return SysFail("seek", name, errno);
  readPos_ = offset;
  consumed_ = offset;
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
  return {};
}

bool FileFollower::Reader::Deliver(const LineSink& sink, Origin origin) {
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
    if (!sink(std::string_view(start, length), origin)) return false;
  }
  if (begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
    scanned_ = 0;
  }
  return true;
}

void FileFollower::Reader::FlushPartial(const LineSink& sink, Origin origin) {
  // Called after a complete read, so what is left holds no line feed.
  if (begin_ < buffer_.size()) {
    const std::string_view rest(buffer_.data() + begin_, buffer_.size() - begin_);
    consumed_ += static_cast<int64_t>(rest.size());
    (void)sink(rest, origin);  // the sink takes the line whatever it answers
  }
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
}

Result<> FileFollower::Reader::ReadToEnd(const LineSink& sink, Origin origin, bool& interrupted,
                                         const std::string& name) {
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
      return SysFail("read", name, err);
    }
    if (n == 0) return {};
    readPos_ += n;
    if (!Deliver(sink, origin)) {
      interrupted = true;
      return {};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// FileFollower

Result<FileFollower> FileFollower::Start(std::string path, int64_t offset,
                                         Steady::duration rotatedGrace) {
  FileFollower follower(std::move(path), rotatedGrace);
  Result<bool> opened = follower.Open();
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return follower;  // waited for; read from its start once it appears

  struct stat st {};
  if (::fstat(follower.current_.fd(), &st) != 0) return SysFail("stat", follower.path_, errno);
  const int64_t size = st.st_size;
  int64_t position = offset;
  if (offset < 0) {
    position = size;
  } else if (offset > size) {
    position = 0;
  }
  if (auto seek = follower.current_.SeekTo(position, follower.path_); !seek) {
    return std::unexpected(seek.error());
  }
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
  ++generation_;
  // A rotated file back at the path (renamed back, a symbolic link switched back) is taken up
  // where it was: reading it again from its start would repeat its lines.
  for (auto it = rotated_.begin(); it != rotated_.end(); ++it) {
    if (it->Is(st.st_dev, st.st_ino)) {
      ::close(fd);
      current_ = std::move(*it);
      rotated_.erase(it);
      return true;
    }
  }
  current_ = Reader(fd, st.st_dev, st.st_ino, ++opened_);
  return true;
}

uint64_t FileFollower::CurrentFile() const {
  return current_.open() ? current_.number() : 0;
}

std::unexpected<Error> FileFollower::Fail(Error error) {
  stopped_ = error;
  current_.Close();
  rotated_.clear();
  return std::unexpected(std::move(error));
}

void FileFollower::Stop() {
  if (!stopped_) stopped_ = Error{"follower stopped"};
  current_.Close();
  rotated_.clear();
}

int64_t FileFollower::Offset() const {
  if (!current_.open() || stopped_) return 0;
  return current_.consumed();
}

Result<bool> FileFollower::PollRotated(const LineSink& sink, Steady::time_point now) {
  for (size_t i = 0; i < rotated_.size();) {
    Reader& reader = rotated_[i];
    const Origin origin{reader.number(), true};
    bool interrupted = false;
    if (auto read = reader.ReadToEnd(sink, origin, interrupted, path_); !read) {
      return Fail(read.error());
    }
    if (interrupted) return true;
    struct stat st {};
    if (::fstat(reader.fd(), &st) != 0) return Fail(SysFail("stat", path_, errno).error());
    // Read once more after its time is up, so that what was written within it is not lost. A
    // rotated file that shrank has lost the content its offsets count in: nothing more to read.
    if (st.st_nlink == 0 || now >= reader.until() || st.st_size < reader.readPos()) {
      reader.FlushPartial(sink, origin);
      rotated_.erase(rotated_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return false;
}

void FileFollower::Retire(const LineSink& sink, Steady::time_point now, bool deleted) {
  if (deleted) {
    // No name left: nobody can open it again, and a writer still holding it writes for nobody.
    current_.FlushPartial(sink, {current_.number(), false});
    current_.Close();
    ++generation_;  // Offset no longer counts in this file
    return;
  }
  ++generation_;
  if (rotated_.size() >= kMaxRotated) {
    // Bound on descriptors: the oldest rotated file, read to its end in this very round, stops
    // here; only what its writer adds from now on is not read.
    Reader& oldest = rotated_.front();
    oldest.FlushPartial(sink, {oldest.number(), true});
    rotated_.erase(rotated_.begin());
  }
  current_.set_until(now + rotatedGrace_);
  rotated_.push_back(std::move(current_));
  current_ = Reader();
}

Result<bool> FileFollower::Poll(const LineSink& sink, Steady::time_point now) {
  if (stopped_) return std::unexpected(*stopped_);
  // Lines left over from a round the sink interrupted come first.
  for (Reader& reader : rotated_) {
    if (!reader.Deliver(sink, {reader.number(), true})) return true;
  }
  if (current_.open() && !current_.Deliver(sink, {current_.number(), false})) return true;

  Result<bool> rotatedMore = PollRotated(sink, now);
  if (!rotatedMore) return std::unexpected(rotatedMore.error());
  if (*rotatedMore) return true;

  // At most two files at the path in one round: the one open, and the one the path names after
  // a rotation.
  for (int round = 0; round < 2; ++round) {
    if (!current_.open()) {
      Result<bool> opened = Open();
      if (!opened) return Fail(opened.error());
      if (!*opened) return false;  // still waiting for the file
    }
    const Origin origin{current_.number(), false};

    bool interrupted = false;
    if (auto read = current_.ReadToEnd(sink, origin, interrupted, path_); !read) {
      return Fail(read.error());
    }
    if (interrupted) return true;

    struct stat st {};
    if (::fstat(current_.fd(), &st) != 0) return Fail(SysFail("stat", path_, errno).error());
    if (st.st_size < current_.readPos()) {
      // Truncated: what follows the cut is new content, written from the start.
      current_.FlushPartial(sink, origin);
      if (auto seek = current_.SeekTo(0, path_); !seek) return Fail(seek.error());
      ++generation_;
      if (auto read = current_.ReadToEnd(sink, origin, interrupted, path_); !read) {
        return Fail(read.error());
      }
      if (interrupted) return true;
    }

    struct stat at {};
    if (::stat(path_.c_str(), &at) == 0) {
      if (current_.Is(at.st_dev, at.st_ino)) return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // The path cannot be looked at just now (permissions changing under us): keep the file.
      return false;
    }
    // The path names another file, or nothing. The link count was taken before the path was
    // looked at: a file renamed in between still counts as named, which is the safe side.
    Retire(sink, now, st.st_nlink == 0);
  }
  return false;
}

}  // namespace ostrel::platform
