// The retention store: events the platform did not take, kept in a memory buffer and in
// retention files, and re-sent by a worker of their own with a back-off after failed rounds.
//
// Retention files are named "<seconds>-morva-data.json" and found by the pattern
// "^[0-9]+-morva-data.json$" anywhere below the store directory. The newest file is re-sent
// first, and "newest" is simply the last full path in byte order, so names must keep that order:
//
//   - the seconds of a new name are the current Unix time, or one more than the largest number
//     already used by a retention file, whichever is larger. Two writes within one second (or a
//     clock that stepped back) therefore never reuse a name, and among names of equal length
//     (every time until the year 2286) a later write always sorts after an earlier one. The
//     number is never below the time of the write, so it stays a fair timestamp;
//   - a file is written to a temporary name beginning with "." and ending in ".tmp" (which the
//     pattern never matches), synced, renamed into place without replacing anything, and the
//     directory synced before the write is reported done (see utils/fileops.h). A crash leaves
//     at most a temporary file, never a half-written retention file, and loses no file whose
//     write was reported;
//   - a retention file whose content is not a batch is renamed to "<name>.corrupt" (or
//     "<name>.corrupt.<n>" when that is taken), so it is neither counted nor picked again and the
//     older files behind it are still delivered. Invalid events inside a batch are left out (and
//     reported once per file); the valid ones are delivered. A file that cannot be read (out of
//     descriptors, an I/O error, a permission) is left where it is for a later round, and the
//     older files are sent meanwhile. No retention file is ever deleted except one whose events
//     the platform has taken.
//
// The memory buffer is bounded: while no retention file can be written (no store directory, a
// full disk), it keeps at most BufferLimit(max_event) events, dropping the oldest with a
// "DATA LOSS" warning that says how many.
//
// Lifecycle: build, SetBaseTags, then Run on a worker thread. When Run returns, for whatever
// reason, it has closed its reload hand-over (a reload never waits for a dead worker) and
// written its memory buffer to a retention file. AddEvents and WriteRetentionFile keep working
// afterwards; a program that stops should call Flush once every worker that may still hand
// events over has been joined, so nothing handed to the store is lost.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "configurator/configurator.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "retention/store.h"
#include "sender/morva/sender.h"
#include "utils/fileops.h"
#include "utils/logger/logger.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"

namespace ostrel::retention {

// Base names of retention files (RE2, as ListFiles takes it).
inline constexpr std::string_view kRetentionFilePattern = "^[0-9]+-morva-data.json$";

// The file-system operations of the store. Each one left empty uses the local file system, so a
// test (or another file system) can replace only what it needs.
using FileOps = utils::FileOps;

// The delays between failed rounds. `retry_timeout` is split at every ","; entries are not
// trimmed. Each entry is used for three failed rounds in a row, the last one for every further
// failure; Reset (after a round that worked) starts over with the first entry.
class RetrySchedule {
 public:
  explicit RetrySchedule(std::string_view retry_timeout);

  // The next delay, or the parse error of its entry.
  Result<std::chrono::nanoseconds> Next();
  void Reset();

 private:
  std::vector<std::string> entries_;
  size_t position_ = 0;
  int numberRetry_ = 0;
};

// The number (and base name) of the next retention file written at `now_seconds`, given the paths
// of the retention files that exist (see the naming rules above).
int64_t NextRetentionFileNumber(int64_t now_seconds, std::span<const std::string> existing);
std::string NextRetentionFileName(int64_t now_seconds, std::span<const std::string> existing);

// Thread safety: `mu_` guards the memory buffer, the counter, the base tags and the state of the
// last buffer write. It is held for those fields only, never while logging, sending or touching
// a file: with cloud logging on, a log record can come back on the same thread as a failed send
// and call AddEvents. A batch being written or sent is taken out of the buffer meanwhile, so it
// is never sent and written at once, and goes back in front if it did not go. Writers of
// retention files never share a name: each reserves its number (`lastNumber_`). The
// configuration is an atomic snapshot. The retry schedule and the read-error bookkeeping belong
// to the worker thread alone.
class Retention final : public EventStore {
 public:
  // A null logger logs nothing; a null clock is the real clock.
  Retention(configurator::OutputRetentionConfig config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<sender::Sender> sender, std::shared_ptr<platform::Clock> clock,
            FileOps ops = {});
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Tags of the store's own metrics: a copy of `tags` with "_morva" set to "tavo".
  void SetBaseTags(const utils::Tags& tags);

  // Keeps a batch that could not be delivered, with a count metric after it; at `max_event`
  // buffered events the buffer goes to a retention file. A failed write keeps the events in
  // memory, and is tried again once another `max_event` events have come (not at every batch).
  void AddEvents(std::vector<eventmonitoring::EventMonitoring> events) override;

  // Writes the events to one new retention file (nothing for an empty list). At the file
  // number limit the events are dropped with a "DATA LOSS" warning and no error.
  Result<> WriteRetentionFile(const std::vector<eventmonitoring::EventMonitoring>& events) override;

  // Writes the memory buffer to a retention file now and empties it; on a write error the
  // buffer stays and the error is returned.
  Result<> Flush();

  // The most events the memory buffer keeps while no file can be written:
  // kBufferFactor × max(max_event, kBufferFloor).
  static constexpr int64_t kBufferFactor = 10;
  static constexpr int64_t kBufferFloor = 1000;
  static int64_t BufferLimit(int64_t max_event);

  // The worker: counts and publishes the stored events, then re-sends one batch per round until
  // ctx.stop is requested, a delay does not parse, or a sent file cannot be removed. Returns
  // "context canceled" at once when the token is already requested, otherwise no error. In every
  // case `reload` is closed and the buffer flushed before it returns.
  Result<> Run(const Context& ctx, utils::Rendezvous<configurator::Configurator>& reload);

 private:
  using Events = std::vector<eventmonitoring::EventMonitoring>;

  std::shared_ptr<const configurator::OutputRetentionConfig> config() const;
  // Sorted: with names of equal length, oldest first.
  std::vector<std::string> ListRetentionFiles(const std::string& store_path) const;

  enum class LoadStatus { kLoaded, kUnreadable, kSetAside, kGone };
  struct Loaded {
    LoadStatus status;
    Events events;
  };
  // The file's valid events; a file that cannot be read is left in place, one that is not a
  // batch is set aside. Worker thread only.
  Loaded LoadFile(const std::string& path);
  void SetAside(const std::string& path);
  int64_t ReserveNumber(int64_t wanted);

  // The retention files still to send, oldest first, listed again only when needed (see the
  // definition). Worker thread only.
  std::vector<std::string>& PendingFiles(const std::string& store_path);
  static std::optional<struct timespec> StoreStamp(const std::string& store_path);
  // The worker changed the directory itself: no reason to list it again.
  void NoteOwnChange();

  // `mu_` held: drops the oldest events past the buffer limit, gives how many.
  int64_t TrimLocked();
  // `mu_` held: puts a batch that did not go back in front of the buffer.
  void PutBackLocked(Events batch);
  void ReportDropped(int64_t dropped);

  eventmonitoring::EventMonitoring MetricLocked(std::string_view name, int64_t value) const;
  eventmonitoring::EventMonitoring Metric(std::string_view name, int64_t value) const;
  void SendCounter(const Context& ctx, const eventmonitoring::EventMonitoring& metric);
  void PublishCounter(const Context& ctx);

  void InitCounter(const Context& ctx);
  // One round; false when delivery failed. Sets `end` when the worker must stop.
  bool Round(const Context& ctx, bool& end);
  // Waits for the next round; false when the worker must end.
  bool WaitNextRound(const Context& ctx, utils::Rendezvous<configurator::Configurator>& reload,
                     bool connected);

  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<sender::Sender> sender_;
  const std::shared_ptr<platform::Clock> clock_;
  const FileOps ops_;
  std::atomic<std::shared_ptr<const configurator::OutputRetentionConfig>> config_;

  mutable std::mutex mu_;
  Events events_;                 // the memory buffer, oldest first
  int64_t counter_ = 0;           // events the store believes it holds
  std::string tagsText_;          // TagsToString of the base tags
  bool writeFailed_ = false;      // the last write of the buffer failed
  int64_t sinceFailedWrite_ = 0;  // events added since then

  std::atomic<int64_t> lastNumber_{0};  // the highest file number this process reserved
  std::atomic<bool> written_{true};     // a retention file was written since the last listing

  // Worker only.
  struct Listing {
    std::string path;
    std::optional<struct timespec> stamp;  // the directory's change time when listed
    std::vector<std::string> files;
  } listing_;
  bool draining_ = false;  // files were sent since the store was last found empty
  RetrySchedule retry_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> readFailures_;
  std::unordered_set<std::string> invalidReported_;
  static constexpr std::chrono::minutes kReadErrorReportEvery{10};
  utils::Wakeup wakeup_;
};

std::shared_ptr<Retention> NewRetention(configurator::OutputRetentionConfig config,
                                        std::shared_ptr<logger::Logger> logger,
                                        std::shared_ptr<sender::Sender> sender,
                                        std::shared_ptr<platform::Clock> clock, FileOps ops = {});

}  // namespace ostrel::retention
