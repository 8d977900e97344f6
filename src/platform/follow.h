// The file follower behind log collection: reads one file as it grows and hands over its complete
// lines, in order, across rotations.
//
// It polls rather than using inotify: a poll is two status calls and a read, works on every file
// system (NFS, bind mounts, overlay), and needs no descriptor beyond the followed file's own. The
// follower owns no thread: its owner calls Poll at its own pace (every 250 ms for log files) and
// on its own thread, so a followed file costs one thread and one descriptor in all.
//
// What a poll does:
//   - a path that does not exist yet is waited for without error; once it appears it is read
//     from its start, since everything in it was written after following began;
//   - the open file is read to its end; a line ends at a line feed, which is removed (a carriage
//     return before it stays); an incomplete last line is held back until its line feed arrives;
//     lines have no length limit;
//   - a file that shrank below what was read (truncation, copy-truncate rotation) is read again
//     from its start;
//   - when the path names another file (rename rotation) or nothing (deletion), the old file is
//     read to its end until a poll finds nothing more in it (a writer may still be finishing its
//     last lines in it), but at most kMaxDrainPolls polls; then the follower moves on to the path
//     (or waits for it to reappear);
//   - when the follower leaves a file's content for good (rotation, deletion, truncation), an
//     incomplete last line held back from it is handed over as it is: its line feed will never
//     come, and dropping it would lose the text.
//
// The follower logs nothing; an error it cannot recover from (the file cannot be opened for a
// reason other than its absence, a seek or read fails) stops it and is returned by that poll and
// every later one. Not thread-safe: one owner thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrel::platform {

class FileFollower {
 public:
  // Start position meaning "the file's current end": only lines written from now on are read.
  static constexpr int64_t kAtEnd = -1;
  // Polls a rotated or deleted file is drained for before the follower moves on even though
  // its writer still adds to it.
  static constexpr int kMaxDrainPolls = 20;

  // Receives each complete line, without its line feed; the view is valid during the call only.
  // The line is taken in every case; returning false asks the poll to stop after it (the rest
  // stays for the next poll), so the owner can bound what it holds and look at its stop request.
  using LineSink = std::function<bool(std::string_view line)>;

  // Opens `path` if it exists and positions the reading at `offset` bytes from its start, or at
  // its end for kAtEnd. A stored offset beyond the file's current size means the file was
  // truncated or replaced since: it is then read from its start. A missing file (or a missing
  // directory on the way) is waited for. Errors: "open <path>: <reason>" for any other failure to
  // open, "read <path>: is a directory", "seek <path>: <reason>".
  static Result<FileFollower> Start(std::string path, int64_t offset);

  FileFollower(FileFollower&& other) noexcept;
  FileFollower& operator=(FileFollower&& other) noexcept;
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;
  ~FileFollower();

  // One round: hands every new complete line to `sink`, in order. Returns true when the sink
  // asked to stop while more may be waiting (call again without pausing), false when the file
  // has been read to its current end. An error stops the follower for good.
  Result<bool> Poll(const LineSink& sink);

  // Bytes of the open file consumed so far: the end of the last line handed over. 0 while no
  // file is open (waiting for it to appear) and once stopped.
  int64_t Offset() const;
  // Changes whenever Offset starts counting in other content: a file is opened, a truncated
  // file is read again from its start, the path stops naming the open file. Two offsets compare
  // only under the same generation.
  uint64_t Generation() const { return generation_; }

  // Closes the file; later polls return "follower stopped".
  void Stop();
  bool Stopped() const { return stopped_.has_value(); }

  const std::string& path() const { return path_; }

 private:
  explicit FileFollower(std::string path);

  // Opens the path and starts at its beginning; false when it does not exist.
  Result<bool> Open();
  void Close();
  // Stops the follower for good with `error`, which it returns.
  std::unexpected<Error> Fail(Error error);
  // Reads to the end of the open file, handing over lines. Sets `interrupted` when the sink
  // asked to stop. Adds the bytes read to `readBytes`.
  Result<> ReadToEnd(const LineSink& sink, bool& interrupted, int64_t& readBytes);
  // Hands over the complete lines in the buffer; false when the sink asked to stop.
  bool Deliver(const LineSink& sink);
  // Hands over a held-back incomplete line, if any, and forgets the buffer.
  void FlushPartial(const LineSink& sink);

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t readPos_ = 0;   // file offset of the next read
  int64_t consumed_ = 0;  // file offset just after the last line handed over
  // Bytes read and not yet handed over, from `begin_`; `scanned_` bytes past `begin_` are known
  // to hold no line feed.
  std::string buffer_;
  size_t begin_ = 0;
  size_t scanned_ = 0;
  // Polls spent draining a file the path no longer names; 0 when the path names the open file.
  int draining_ = 0;
  uint64_t generation_ = 0;
  std::optional<Error> stopped_;
};

}  // namespace ostrel::platform
