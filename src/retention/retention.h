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
//     pattern never matches), synced, and renamed into place without replacing anything. A crash
//     leaves at most a temporary file, never a half-written retention file;
//   - a retention file that cannot be read or decoded is renamed to "<name>.corrupt" (or
//     "<name>.corrupt.<n>" when that is taken), so it is neither counted nor picked again and the
//     older files behind it are still delivered. No retention file is ever deleted except one
//     whose events the platform has taken.
//
// Lifecycle: build, SetBaseTags, then Run on a worker thread. When Run returns, for whatever
// reason, it has closed its reload hand-over (a reload never waits for a dead worker) and
// written its memory buffer to a retention file. AddEvents and WriteRetentionFile keep working
// afterwards; a program that stops should call Flush once every worker that may still hand
// events over has been joined, so nothing handed to the store is lost.
#pragma once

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
#include <vector>

#include "configurator/configurator.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "retention/store.h"
#include "sender/morva/sender.h"
#include "utils/logger/logger.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"

namespace ostrel::retention {

// Base names of retention files (RE2, as ListFiles takes it).
inline constexpr std::string_view kRetentionFilePattern = "^[0-9]+-morva-data.json$";

// The file-system operations of the store. Each one left empty uses the local file system, so a
// test (or another file system) can replace only what it needs.
struct FileOps {
  // Like utils::ListFiles: every path below `base` whose base name matches `pattern`.
  std::function<Result<std::vector<std::string>>(const std::string& base,
                                                 const std::string& pattern)>
      listFiles;
  std::function<Result<std::string>(const std::string& path)> readFile;
  // Creates (or truncates) `path` with permission `mode` and writes `data` durably.
  std::function<Result<>(const std::string& path, std::string_view data, uint32_t mode)> writeFile;
  // Moves `from` to `to`; fails rather than replace an existing `to`.
  std::function<Result<>(const std::string& from, const std::string& to)> renameFile;
  std::function<Result<>(const std::string& path)> removeFile;
};

// The local file system: ListFiles, a plain read, a write with fsync, a rename that never
// replaces (and syncs the directory), unlink. Errors read "<op> <path>: <reason>".
FileOps LocalFileOps();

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
  int number_retry_ = 0;
};

// The base name of the next retention file written at `now_seconds`, given the paths of the
// retention files that exist (see the naming rules above).
std::string NextRetentionFileName(int64_t now_seconds, std::span<const std::string> existing);

// Thread safety: `mu_` guards the memory buffer, the counter and the base tags; the memory round
// holds it across its send and AddEvents across its file write, so a buffer is never sent and
// written at once. `write_mu_` serialises writers of retention files, so two of them never pick
// the same name (lock order: mu_, then write_mu_). The configuration is an atomic snapshot,
// readable without either. The retry schedule belongs to the worker thread alone.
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
  // memory for the next attempt.
  void AddEvents(std::vector<eventmonitoring::EventMonitoring> events) override;

  // Writes the events to one new retention file (nothing for an empty list). At the file
  // number limit the events are dropped with a "DATA LOSS" warning and no error.
  Result<> WriteRetentionFile(const std::vector<eventmonitoring::EventMonitoring>& events) override;

  // Writes the memory buffer to a retention file now and empties it; on a write error the
  // buffer stays and the error is returned.
  Result<> Flush();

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
  // The file's events, or nothing (reported and set aside) when it cannot be read or decoded.
  std::optional<Events> LoadFile(const std::string& path);
  void SetAside(const std::string& path);
  Result<> WriteLocked(const Events& events);  // write_mu_ held
  Result<> FlushLocked();                      // mu_ held

  eventmonitoring::EventMonitoring MetricLocked(std::string_view name, int64_t value) const;
  void SendCounter(const Context& ctx, const eventmonitoring::EventMonitoring& metric);
  void PublishCounterLocked(const Context& ctx);  // mu_ held, across the send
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
  Events events_;          // the memory buffer, oldest first
  int64_t counter_ = 0;    // events the store believes it holds
  std::string tags_text_;  // TagsToString of the base tags

  std::mutex write_mu_;

  RetrySchedule retry_;  // worker only
  utils::Wakeup wakeup_;
};

std::shared_ptr<Retention> NewRetention(configurator::OutputRetentionConfig config,
                                        std::shared_ptr<logger::Logger> logger,
                                        std::shared_ptr<sender::Sender> sender,
                                        std::shared_ptr<platform::Clock> clock, FileOps ops = {});

}  // namespace ostrel::retention
