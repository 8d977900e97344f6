// The file follower behind log collection: reads one file as it grows and hands over its complete
// lines, in order, across rotations.
//
// It polls rather than using inotify: a poll is a few status calls and reads, works on every file
// system (NFS, bind mounts, overlay), and needs no descriptor beyond the followed files' own. The
// follower owns no thread: its owner calls Poll at its own pace (every 250 ms for log files) and
// on its own thread, so a followed file costs one thread and, outside rotations, one descriptor.
//
// What a poll does:
//   - a path that does not exist yet is waited for without error; once it appears it is read
//     from its start, since everything in it was written after following began;
//   - the open file is read to its end; a line ends at a line feed, which is removed (a carriage
//     return before it stays); an incomplete last line is held back until its line feed arrives;
//     lines have no length limit;
//   - a file that shrank below what was read (truncation, copy-truncate rotation) is read again
//     from its start;
//   - when the path names another file (rename rotation) or nothing, the file the follower had
//     open becomes a rotated file and the path is opened (or waited for) at once. Writers that
//     reopen their log only when the rotation script signals them, often seconds later, still
//     append to the rotated file meanwhile, so it is read on, beside the new one, for a grace
//     period (kRotatedGrace) after the rotation was seen, or until it is deleted (no name left).
//     Several rotations within that time each keep their file: at most kMaxRotated rotated files
//     are read at once, each on its own descriptor; a further rotation ends the oldest one early.
//     A file deleted at the path (no name left at all) is read to its end and let go;
//   - the lines of each file come in that file's order; lines of a rotated file and of the new
//     one may interleave, and each line says which file it comes from;
//   - when the follower leaves a file's content for good (end of its grace period, deletion,
//     truncation), an incomplete last line held back from it is handed over as it is: its line
//     feed will never come, and dropping it would lose the text.
//
// The follower logs nothing; an error it cannot recover from (the file cannot be opened for a
// reason other than its absence, a seek or read fails) stops it and is returned by that poll and
// every later one. Not thread-safe: one owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

class FileFollower {
 public:
  using Steady = std::chrono::steady_clock;

  // Start position meaning "the file's current end": only lines written from now on are read.
  static constexpr int64_t kAtEnd = -1;
  // How long a rotated file is still read after the rotation was seen. Rotation scripts signal
  // the writer (nginx's USR1, a daemon's HUP) right after renaming, and the writer usually
  // reopens within a second or two; one that has not reopened by then is taken to be gone.
  static constexpr std::chrono::seconds kRotatedGrace{5};
  // Rotated files read at once, beside the one at the path: three rotations within the grace
  // period lose nothing; a fourth stops reading the oldest rotated file early.
  static constexpr size_t kMaxRotated = 3;

  // Where a handed-over line was read.
  struct Origin {
    // The file it comes from: files are numbered from 1 in the order they are opened, and a
    // file keeps its number when it becomes a rotated one.
    uint64_t file = 0;
    // Read from a file the path no longer names.
    bool rotated = false;
  };

  // Receives each complete line, without its line feed; the view is valid during the call only.
  // The line is taken in every case; returning false asks the poll to stop after it (the rest
  // stays for the next poll), so the owner can bound what it holds and look at its stop request.
  using LineSink = std::function<bool(std::string_view line, Origin origin)>;

  // Opens `path` if it exists and positions the reading at `offset` bytes from its start, or at
  // its end for kAtEnd. A stored offset beyond the file's current size means the file was
  // truncated or replaced since: it is then read from its start. A missing file (or a missing
  // directory on the way) is waited for. Errors: "open <path>: <reason>" for any other failure to
  // open, "read <path>: is a directory", "seek <path>: <reason>".
  static Result<FileFollower> Start(std::string path, int64_t offset,
                                    Steady::duration rotatedGrace = kRotatedGrace);

  FileFollower(FileFollower&& other) noexcept = default;
  FileFollower& operator=(FileFollower&& other) noexcept = default;
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;
  ~FileFollower() = default;

  // One round: hands every new complete line to `sink`, each file's in order. `now` dates a
  // rotation seen in this round and ends the grace periods that are over. Returns true when the
  // sink asked to stop while more may be waiting (call again without pausing), false when the
  // files have been read to their current ends. An error stops the follower for good.
  Result<bool> Poll(const LineSink& sink, Steady::time_point now = Steady::now());

  // Bytes of the file at the path consumed so far: the end of the last line handed over from
  // it. Lines of rotated files never count here. 0 while no file is open at the path (waiting
  // for it to appear) and once stopped.
  int64_t Offset() const;
  // Changes whenever Offset starts counting in other content: a file is opened, a truncated
  // file is read again from its start, the path stops naming the open file. Two offsets compare
  // only under the same generation.
  uint64_t Generation() const { return generation_; }
  // The number (see Origin) of the file open at the path; 0 when none is.
  uint64_t CurrentFile() const;
  // Rotated files still read.
  size_t RotatedFiles() const { return rotated_.size(); }

  // Closes every file; later polls return "follower stopped".
  void Stop();
  bool Stopped() const { return stopped_.has_value(); }

  const std::string& path() const { return path_; }

 private:
  // One open file and what has been read of it.
  class Reader {
   public:
    Reader() = default;
    Reader(int fd, dev_t dev, ino_t ino, uint64_t number)
        : fd_(fd), dev_(dev), ino_(ino), number_(number) {}
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { Close(); }

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool Is(dev_t dev, ino_t ino) const { return dev_ == dev && ino_ == ino; }
    uint64_t number() const { return number_; }
    int64_t readPos() const { return readPos_; }
    int64_t consumed() const { return consumed_; }
    Steady::time_point until() const { return until_; }
    void set_until(Steady::time_point until) { until_ = until; }

    // Moves the reading to `offset` bytes from the file's start, forgetting what was held back.
    Result<> SeekTo(int64_t offset, const std::string& name);
    // Reads to the end of the file, handing over lines. Sets `interrupted` when the sink asked
    // to stop.
    Result<> ReadToEnd(const LineSink& sink, Origin origin, bool& interrupted,
                       const std::string& name);
    // Hands over the complete lines in the buffer; false when the sink asked to stop.
    bool Deliver(const LineSink& sink, Origin origin);
    // Hands over a held-back incomplete line, if any, and forgets the buffer.
    void FlushPartial(const LineSink& sink, Origin origin);
    void Close();

   private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t number_ = 0;
    int64_t readPos_ = 0;   // file offset of the next read
    int64_t consumed_ = 0;  // file offset just after the last line handed over
    // Bytes read and not yet handed over, from `begin_`; `scanned_` bytes past `begin_` are
    // known to hold no line feed.
    std::string buffer_;
    size_t begin_ = 0;
    size_t scanned_ = 0;
    Steady::time_point until_{};  // a rotated file: when reading it ends
  };

  FileFollower(std::string path, Steady::duration rotatedGrace)
      : path_(std::move(path)), rotatedGrace_(rotatedGrace) {}

  // Opens the path into `current_` and starts at its beginning; false when it does not exist.
  Result<bool> Open();
  // Reads the rotated files and lets go of those that are done; true when interrupted.
  Result<bool> PollRotated(const LineSink& sink, Steady::time_point now);
  // The path no longer names the open file: it becomes a rotated one, or, deleted, is let go.
  void Retire(const LineSink& sink, Steady::time_point now, bool deleted);
  // Stops the follower for good with `error`, which it returns.
  std::unexpected<Error> Fail(Error error);

  std::string path_;
  Steady::duration rotatedGrace_;
  Reader current_;               // the file at the path; not open while waiting for it
  std::vector<Reader> rotated_;  // oldest rotation first; at most kMaxRotated
  uint64_t opened_ = 0;          // files opened so far: the last one's number
  uint64_t generation_ = 0;
  std::optional<Error> stopped_;
};

}  // namespace ostrel::platform
