#include "retention/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/duration.h"
#include "platform/heap.h"
#include "platform/tracing.h"
#include "utils/helpers.h"

namespace ostrel::retention {
namespace {

using eventmonitoring::EventMonitoring;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kTracerName = "ostrel-agent/retention";
constexpr std::string_view kFileSuffix = "-morva-data.json";
constexpr uint32_t kFileMode = 0600;
// A retention file is one of our own batches, a few hundred bytes per event, and re-sending it
// needs it in memory several times over (text, decoded events, request body). A file beyond this
// cannot be the agent's and is set aside like a damaged one, kept on disk, instead of taking the
// host's memory.
constexpr size_t kMaxRetentionFileBytes = size_t{1} << 30;
constexpr std::string_view kWriteFailed = "Failed to write retention file";
// Files whose read errors and invalid events are remembered, so that each is reported once in a
// while rather than at every round; past it, everything is forgotten and reported anew.
constexpr size_t kMaxTrackedFiles = 4096;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The leading number of a retention file's base name, when it fits.
std::optional<int64_t> FileNumber(std::string_view base) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Ends a span however the function that opened it returns.
struct SpanGuard {
  std::shared_ptr<tracing::Span> span;
  ~SpanGuard() {
    if (span) span->End();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// RetrySchedule

RetrySchedule::RetrySchedule(std::string_view retry_timeout)
    : entries_(Split(retry_timeout, ',')) {}

Result<std::chrono::nanoseconds> RetrySchedule::Next() {
  if (position_ >= entries_.size()) position_ = entries_.size() - 1;
  Result<std::chrono::nanoseconds> delay = platform::ParseDuration(entries_[position_]);
  if (++numberRetry_ > 2) {
    numberRetry_ = 0;
    ++position_;
  }
  return delay;
}

void RetrySchedule::Reset() {
  position_ = 0;
  numberRetry_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Names

int64_t NextRetentionFileNumber(int64_t now_seconds, std::span<const std::string> existing) {
  int64_t seconds = now_seconds;
  for (const std::string& path : existing) {
    const std::optional<int64_t> used = FileNumber(BaseName(path));
    // A number at the very top of the range cannot be followed; such a name cannot come from
    // a clock anyway.
    if (used && *used >= seconds && *used < std::numeric_limits<int64_t>::max()) {
      seconds = *used + 1;
    }
  }
  return seconds;
}

std::string NextRetentionFileName(int64_t now_seconds, std::span<const std::string> existing) {
  return fmt::format("{}{}", NextRetentionFileNumber(now_seconds, existing), kFileSuffix);
}

// ---------------------------------------------------------------------------------------------
// Retention

Retention::Retention(configurator::OutputRetentionConfig config,
                     std::shared_ptr<logger::Logger> logger, std::shared_ptr<sender::Sender> sender,
                     std::shared_ptr<platform::Clock> clock, FileOps ops)
    : logger_(logger ? std::move(logger) : logger::Discard()),
      sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : platform::RealClock()),
      ops_(utils::WithLocalFileOps(std::move(ops))),
      retry_(config.RetryTimeout) {
  config_.store(std::make_shared<const configurator::OutputRetentionConfig>(std::move(config)));
  tagsText_ = utils::TagsToString(utils::WithMorvaTag({}));
}

std::shared_ptr<Retention> NewRetention(configurator::OutputRetentionConfig config,
                                        std::shared_ptr<logger::Logger> logger,
                                        std::shared_ptr<sender::Sender> sender,
                                        std::shared_ptr<platform::Clock> clock, FileOps ops) {
  return std::make_shared<Retention>(std::move(config), std::move(logger), std::move(sender),
                                     std::move(clock), std::move(ops));
}

std::shared_ptr<const configurator::OutputRetentionConfig> Retention::config() const {
  return config_.load();
}

void Retention::SetBaseTags(const utils::Tags& tags) {
  std::string text = utils::TagsToString(utils::WithMorvaTag(tags));
  std::lock_guard lock(mu_);
  tagsText_ = std::move(text);
}

EventMonitoring Retention::MetricLocked(std::string_view name, int64_t value) const {
  EventMonitoring metric;
  metric.TypeEvent = eventmonitoring::EventType::kMetric;
  metric.ContentType = eventmonitoring::ContentKind::kWarp10Plain;
  metric.Content =
      fmt::format("{}// {}{{{}}} {}", eventmonitoring::WholeSecondMicros(clock_->Now()), name,
                  tagsText_, value);
  return metric;
}

std::vector<std::string> Retention::ListRetentionFiles(const std::string& store_path) const {
  Result<std::vector<std::string>> files =
      ops_.listFiles(store_path, std::string(kRetentionFilePattern));
  if (!files) {
    logger_->Failure("Failed to get the list of retention files", files.error());
    return {};
  }
  std::sort(files->begin(), files->end());
  return std::move(*files);
}

// ---------------------------------------------------------------------------------------------
// The buffer
//
// Nothing below holds `mu_` while it logs, writes a file or sends: with cloud logging on, a log
// record may come back as a failed send on this very thread and call AddEvents again, and a
// send or an fsync would make every source that hands over a failed batch wait for the network
// or the disk. A batch being written or sent is taken out of the buffer for that time, and put
// back in front of what came meanwhile if it did not go.

int64_t Retention::BufferLimit(int64_t max_event) {
  return std::max<int64_t>(max_event, kBufferFloor) * kBufferFactor;
}

int64_t Retention::TrimLocked() {
  const int64_t limit = BufferLimit(config()->MaxEvent);
  const int64_t excess = static_cast<int64_t>(events_.size()) - limit;
  if (excess <= 0) return 0;
  // The oldest go first: an operator looking at an outage wants its end more than its start.
  events_.erase(events_.begin(), events_.begin() + excess);
  counter_ = std::max<int64_t>(0, counter_ - excess);
  return excess;
}

void Retention::PutBackLocked(Events batch) {
  if (events_.empty()) {
    events_ = std::move(batch);
    return;
  }
  batch.insert(batch.end(), std::make_move_iterator(events_.begin()),
               std::make_move_iterator(events_.end()));
  events_ = std::move(batch);
}

void Retention::ReportDropped(int64_t dropped) {
  if (dropped <= 0) return;
  logger_->Warningf(
      "DATA LOSS: retention buffer full ({} events) and no retention file can be written, {} "
      "oldest events lost.",
      BufferLimit(config()->MaxEvent), dropped);
}

void Retention::AddEvents(Events events) {
  Events batch;
  int64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t added = static_cast<int64_t>(events.size()) + 1;
    counter_ += added - 1;
    events_.insert(events_.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    events_.push_back(MetricLocked("ostrelagent_retention_events", counter_));
    const int64_t max_event = config()->MaxEvent;
    sinceFailedWrite_ += added;
    // After a failed write the buffer is encoded again only once it has grown by another
    // max_event events, not at every batch: a full disk must not cost a growing encode per add.
    const bool retry = !writeFailed_ || sinceFailedWrite_ >= std::max<int64_t>(max_event, 1);
    if (static_cast<int64_t>(events_.size()) >= max_event && retry) {
      batch.swap(events_);
    } else {
      dropped = TrimLocked();
    }
  }
  if (!batch.empty()) {
    Result<> written = WriteRetentionFile(batch);
    {
      std::lock_guard lock(mu_);
      writeFailed_ = !written;
      sinceFailedWrite_ = 0;
      if (!written) {
        PutBackLocked(std::move(batch));
        dropped = TrimLocked();
      }
    }
    if (written) {
      batch = Events();
      platform::ReleaseFreeMemory();  // a whole buffer just went to disk
    }
  }
  ReportDropped(dropped);
}

Result<> Retention::Flush() {
  Events batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(events_);
  }
  if (batch.empty()) return {};
  Result<> written = WriteRetentionFile(batch);
  if (!written) {
    std::lock_guard lock(mu_);
    PutBackLocked(std::move(batch));
    return written;
  }
  batch = Events();
  platform::ReleaseFreeMemory();
  return written;
}

// ---------------------------------------------------------------------------------------------
// Writing

int64_t Retention::ReserveNumber(int64_t wanted) {
  // Two writers may list the directory at once and find the same free number; the reservation
  // makes every write of this process take a number of its own, in the order of reservation.
  int64_t last = lastNumber_.load();
  int64_t number;
  do {
    number = last < std::numeric_limits<int64_t>::max() ? std::max(wanted, last + 1) : wanted;
  } while (!lastNumber_.compare_exchange_weak(last, number));
  return number;
}

Result<> Retention::WriteRetentionFile(const Events& events) {
  if (events.empty()) return {};
  const std::shared_ptr<const configurator::OutputRetentionConfig> config = this->config();
  const std::vector<std::string> files = ListRetentionFiles(config->StorePath);
  const int64_t limit = config->FileNumberLimit;
  if (limit != 0 && static_cast<int64_t>(files.size()) >= limit) {
    logger_->Warningf(
        "DATA LOSS: retention file not written beacause the file number limit of {} has been "
        "reached, {} events lost.",
        limit, events.size());
    return {};
  }

  std::string body;
  try {
    body = eventmonitoring::EncodeBatch(events);
  } catch (const std::exception& e) {  // a buffer too large for memory
    logger_->Warning("Failed to serialize data");
    logger_->Debug(e.what());
    return Fail(std::string(kWriteFailed));
  }

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  int64_t number = ReserveNumber(NextRetentionFileNumber(now, files));
  const std::string name = fmt::format("{}{}", number, kFileSuffix);
  logger_->Infof("Write retention file {}", name);

  const std::string path = JoinPath(config->StorePath, name);
  // The temporary name starts with "." so the retention pattern never takes it for a file; the
  // reserved number makes it this write's own.
  const std::string temporary = JoinPath(config->StorePath, "." + name + ".tmp");
  // A new name only: a file already there is another write's, never replaced.
  Result<> done = utils::WriteFileInPlace(ops_, temporary, path, body, kFileMode, false);
  body = std::string();  // the encoded batch can be large
  if (!done) {
    // The name was never taken: give it back unless a later write reserved past it already.
    lastNumber_.compare_exchange_strong(number, number - 1);
    logger_->Failure(std::string(kWriteFailed), done.error());
    return Fail(std::string(kWriteFailed));
  }
  written_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

Retention::Loaded Retention::LoadFile(const std::string& path) {
  Result<std::string> body = ops_.readFile(path, kMaxRetentionFileBytes);
  if (!body && !ops_.fileExists(path)) {
    // Removed by someone else since it was listed: nothing to report.
    readFailures_.erase(path);
    return {LoadStatus::kGone, {}};
  }
  if (!body) {
    // A read error says nothing about the file: descriptors run out, a disk hiccups. It stays
    // for a later round, and is reported when it first fails and then once in a while.
    const Steady::time_point now = Steady::now();
    if (readFailures_.size() >= kMaxTrackedFiles) readFailures_.clear();
    auto [it, first] = readFailures_.try_emplace(path, now);
    if (first || now - it->second >= kReadErrorReportEvery) {
      it->second = now;
      logger_->Errorf("Failed to read the retention file {}", path);
      logger_->Debug(body.error().message);
    }
    return {LoadStatus::kUnreadable, {}};
  }
  readFailures_.erase(path);
  Result<eventmonitoring::StoredEvents> stored = eventmonitoring::DecodeStoredEvents(*body);
  body = std::string();
  if (!stored) {
    logger_->Errorf("Failed to parse the retention file {}", path);
    logger_->Debug(stored.error().message);
    SetAside(path);
    return {LoadStatus::kSetAside, {}};
  }
  if (invalidReported_.size() >= kMaxTrackedFiles) invalidReported_.clear();
  if (stored->Invalid > 0 && invalidReported_.insert(path).second) {
    logger_->Warningf("Retention file {}: {} invalid events left out", path, stored->Invalid);
    logger_->Debug(stored->FirstInvalid);
  }
  return {LoadStatus::kLoaded, std::move(stored->Events)};
}

void Retention::SetAside(const std::string& path) {
  // Only renamed, never deleted: whoever looks into it may still recover its events.
  constexpr int kAttempts = 10;
  Result<> moved;
  for (int i = 0; i < kAttempts; ++i) {
    const std::string target = i == 0 ? path + ".corrupt" : fmt::format("{}.corrupt.{}", path, i);
    moved = ops_.renameFile(path, target);
    if (moved) {
      // Best effort: a rename that a crash takes back only sets the file aside again.
      (void)ops_.syncDirectory(target);
      logger_->Warningf("Retention file {} set aside as {}, its events will not be sent", path,
                        target);
      return;
    }
  }
  logger_->Errorf("Failed to set the retention file {} aside", path);
  logger_->Debug(moved.error().message);
}

// ---------------------------------------------------------------------------------------------
// The counter

void Retention::SendCounter(const Context& ctx, const EventMonitoring& metric) {
  Result<> sent = sender_->SendEvents(ctx, Events{metric});
  if (!sent) {
    logger_->Failure("Failed to send new retention events counter", sent.error());
  }
}

EventMonitoring Retention::Metric(std::string_view name, int64_t value) const {
  std::lock_guard lock(mu_);
  return MetricLocked(name, value);
}

void Retention::PublishCounter(const Context& ctx) {
  EventMonitoring metric;
  {
    std::lock_guard lock(mu_);
    metric = MetricLocked("ostrelagent_retention_events", counter_);
  }
  SendCounter(ctx, metric);
}

void Retention::InitCounter(const Context& ctx) {
  tracing::StartedSpan started =
      tracing::GetTracer(kTracerName)->Start(ctx, "initRetentionCounter");
  SpanGuard guard{started.span};
  const std::vector<std::string> files = ListRetentionFiles(config()->StorePath);
  logger_->Info("Evaluating number of retention events");
  int64_t stored = 0;
  for (const std::string& path : files) {
    Loaded loaded = LoadFile(path);
    if (loaded.status == LoadStatus::kLoaded) stored += static_cast<int64_t>(loaded.events.size());
  }
  int64_t counter;
  {
    std::lock_guard lock(mu_);
    counter_ += stored;
    counter = counter_;
  }
  logger_->Infof("Number of events in retention: {}", counter);
  PublishCounter(started.context);
}

// ---------------------------------------------------------------------------------------------
// The worker

bool Retention::Round(const Context& parent, bool& end) {
  tracing::StartedSpan started = tracing::GetTracer(kTracerName)->Start(parent, "sendData");
  SpanGuard guard{started.span};
  const Context& ctx = started.context;

  Events batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(events_);
  }
  if (!batch.empty()) {
    logger_->Info("Trying to send in memory retention queue");
    const int64_t count = static_cast<int64_t>(batch.size());
    // The count metric rides along for the time of the send only.
    batch.push_back(Metric("ostrelagent_sent_events", count + 1));
    Result<> sent = sender_->SendEvents(ctx, batch);
    batch.pop_back();
    if (!sent) {
      logger_->Warning("Failed to send data retention");
      logger_->Debug(sent.error().message);
      int64_t dropped;
      {
        std::lock_guard lock(mu_);
        PutBackLocked(std::move(batch));
        dropped = TrimLocked();
      }
      ReportDropped(dropped);
      return false;
    }
    EventMonitoring counter;
    {
      std::lock_guard lock(mu_);
      counter_ = std::max<int64_t>(0, counter_ - count);
      counter = MetricLocked("ostrelagent_retention_events", counter_);
    }
    // The buffer an outage piled up is delivered: its memory goes back to the system.
    batch = Events();
    platform::ReleaseFreeMemory();
    SendCounter(ctx, counter);
    return true;
  }

  std::vector<std::string>& files = PendingFiles(config()->StorePath);
  if (files.empty()) {
    if (draining_) {
      // The last file of a backlog went out: what the reading and sending took goes back.
      draining_ = false;
      platform::ReleaseFreeMemory();
    }
    return true;
  }
  draining_ = true;
  logger_->Info("Try to send retention events from file");
  // Newest first; a file that cannot be read this time, or that has just been set aside, lets
  // the next older one take its turn in the same round.
  for (size_t i = files.size(); i-- > 0;) {
    const std::string path = files[i];
    logger_->Infof("Read retention file {}", path);
    Loaded loaded = LoadFile(path);
    if (loaded.status == LoadStatus::kSetAside || loaded.status == LoadStatus::kGone) {
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (loaded.status != LoadStatus::kLoaded) continue;
    Events& events = loaded.events;

    const int64_t count = static_cast<int64_t>(events.size());
    events.push_back(Metric("ostrelagent_sent_events", count + 1));
    Result<> sent = sender_->SendEvents(ctx, events);
    if (!sent) {
      logger_->Warning("Failed to send data retention");
      logger_->Debug(sent.error().message);
      return false;
    }
    Result<> removed = ops_.removeFile(path);
    if (!removed) {
      // Sending the same file again every round would deliver its events over and over.
      logger_->Errorf("Failed to delete retention file {}", path);
      logger_->Debug(removed.error().message);
      logger_->Error("Stopping retention send routine");
      end = true;
      return true;
    }
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    NoteOwnChange();
    invalidReported_.erase(path);
    {
      std::lock_guard lock(mu_);
      counter_ = std::max<int64_t>(0, counter_ - count);
    }
    PublishCounter(ctx);
    return true;
  }
  return true;
}

std::optional<struct timespec> Retention::StoreStamp(const std::string& store_path) {
  struct stat st {};
  if (::stat(store_path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

void Retention::NoteOwnChange() {
  listing_.stamp = StoreStamp(listing_.path);
}

std::vector<std::string>& Retention::PendingFiles(const std::string& store_path) {
  // The directory is listed again when this process wrote a file, when the directory itself
  // changed since the last listing (a file added or removed by someone else), or when nothing is
  // left of the last listing. Draining a backlog of many files then lists it once, not once per
  // file. Files added deeper below the directory are seen once the listing runs out.
  const std::optional<struct timespec> stamp = StoreStamp(store_path);
  const bool changed = !stamp || !listing_.stamp || stamp->tv_sec != listing_.stamp->tv_sec ||
                       stamp->tv_nsec != listing_.stamp->tv_nsec;
  if (written_.exchange(false) || changed || listing_.files.empty() ||
      listing_.path != store_path) {
    listing_.path = store_path;
    listing_.stamp = stamp;
    listing_.files = ListRetentionFiles(store_path);
  }
  return listing_.files;
}

bool Retention::WaitNextRound(const Context& ctx,
                              utils::Rendezvous<configurator::Configurator>& reload,
                              bool connected) {
  for (;;) {
    Result<std::chrono::nanoseconds> delay;
    if (connected) {
      retry_.Reset();
      delay = platform::ParseDuration(config()->SendTimeout);
    } else {
      delay = retry_.Next();
    }
    if (!delay) {
      logger_->Failure(
          "The retention is stopped because of an error, enable debug logs for more details",
          delay.error());
      return false;
    }
    const Steady::time_point deadline =
        utils::DeadlineAfter(Steady::now(), std::chrono::duration_cast<Steady::duration>(*delay));
    for (;;) {
      const utils::WaitResult woken =
          wakeup_.Wait(deadline, ctx.stop, [&] { return reload.Pending(); });
      if (woken == utils::WaitResult::kCancelled) {
        logger_->Info("Stopping the retention");
        return false;
      }
      if (woken == utils::WaitResult::kDeadline) return true;
      if (std::optional<configurator::Configurator> next = reload.TryReceive()) {
        config_.store(
            std::make_shared<const configurator::OutputRetentionConfig>(next->Output.Retention));
        logger_->Info("Reload retention");
        break;  // the whole delay starts over
      }
      // The offer was withdrawn before we took it: keep waiting for the same deadline.
    }
  }
}

Result<> Retention::Run(const Context& ctx, utils::Rendezvous<configurator::Configurator>& reload) {
  // However the worker ends, a reload must not wait for it any more, and what the buffer holds
  // goes to disk rather than away with the process.
  struct Ending {
    Retention& store;
    utils::Rendezvous<configurator::Configurator>& reload;
    ~Ending() {
      reload.SetReceiver(nullptr);
      reload.Close();
      (void)store.Flush();
    }
  } ending{*this, reload};

  if (ctx.stop.stop_requested()) return Fail("context canceled");
  reload.SetReceiver(&wakeup_);
  reload.Reopen();
  logger_->Info("Starting the retention");
  InitCounter(ctx);

  for (;;) {
    if (ctx.stop.stop_requested()) {
      logger_->Info("Stopping the retention");
      return {};
    }
    bool end = false;
    const bool connected = Round(ctx, end);
    if (end) return {};
    if (!WaitNextRound(ctx, reload, connected)) return {};
  }
}

}  // namespace ostrel::retention
