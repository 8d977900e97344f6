#include "eventmanager/eventmanager.h"

#include <time.h>

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/duration.h"
#include "platform/heap.h"
#include "platform/tracing.h"

namespace ostrel::eventmanager {

namespace em = eventmonitoring;

namespace {

using Steady = std::chrono::steady_clock;

// Every line is built in a buffer that lives as long as its thread and only grows, then copied
// once into a string of exactly its size: one allocation per event, and none of the growth steps
// that building a fresh string would repeat for each of the millions of lines an agent queues.
std::string& LineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

em::EventMonitoring OwnEvent(em::EventType type, em::ContentKind kind, std::string_view content) {
  em::EventMonitoring event;
  event.TypeEvent = type;
  event.ContentType = kind;
  event.Content.assign(content.data(), content.size());
  return event;
}

// A send interval as a timer period. A zero or negative period would make the timer fire without
// pause, so it ends the worker like an unreadable one.
Result<Steady::duration> ParsePeriod(std::string_view text) {
  auto period = platform::ParseDuration(text);
  if (!period) return std::unexpected(period.error());
  if (period->count() <= 0) return Failf("non-positive send interval \"{}\"", text);
  return std::chrono::duration_cast<Steady::duration>(*period);
}

// The host's offset from UTC at that moment (summer time included).
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point time) {
  time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  localtime_r(&t, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

EventManager::EventManager(configurator::OutputConfig config,
                           std::shared_ptr<logger::Logger> logger,
                           std::shared_ptr<sender::Sender> sender,
                           std::shared_ptr<retention::EventStore> retention,
                           std::shared_ptr<platform::Clock> clock)
    : logger_(logger ? std::move(logger) : logger::Discard()),
      sender_(std::move(sender)),
      retention_(std::move(retention)),
      clock_(clock ? std::move(clock) : platform::RealClock()),
      config_(std::move(config)),
      defaultTags_(std::make_shared<const utils::Tags>()) {}

EventManager::~EventManager() = default;

int64_t EventManager::NowMicros() const {
  return em::WholeSecondMicros(clock_->Now());
}

Result<> EventManager::AddEvent(std::string_view typeEvent, std::string version,
                                std::string_view contentType, std::string content) {
  auto event = em::MakeEvent(typeEvent, std::move(version), contentType, std::move(content));
  if (!event) return std::unexpected(event.error());
  Enqueue(std::move(*event));
  return {};
}

Result<> EventManager::AddMetric(std::string_view name, const em::MetricValue& value,
                                 const utils::Tags& tags, bool forceQuote) {
  return AddMetricWithTS(name, value, NowMicros(), tags, forceQuote);
}

Result<> EventManager::AddMetricWithTS(std::string_view name, const em::MetricValue& value,
                                       int64_t timestamp, const utils::Tags& tags,
                                       bool forceQuote) {
  std::string& line = LineBuffer();
  if (auto ok = em::AppendMetricLine(line, timestamp, name, tags, value, forceQuote); !ok) {
    logger_->Warning("Bad type of value");
    logger_->Debugf("[{}]{} => {}", name, em::ValueText(value), em::KindName(value));
    return ok;
  }
  // The line is ours and well formed: no need to go through the text checks of AddEvent.
  Enqueue(OwnEvent(em::EventType::kMetric, em::ContentKind::kWarp10Plain, line));
  return {};
}

Result<> EventManager::AddLog(std::string_view name, std::string message, utils::Tags tags) {
  return AddLogWithTS(name, message, NowMicros(), tags);
}

Result<> EventManager::AddLogWithTS(std::string_view name, std::string_view message,
                                    int64_t timestamp, const utils::Tags& tags) {
  std::string& line = LineBuffer();
  em::AppendLogLine(line, timestamp, name, tags, message);
  Enqueue(OwnEvent(em::EventType::kLog, em::ContentKind::kWarp10Plain, line));
  return {};
}

Result<> EventManager::AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                                std::chrono::system_clock::time_point timestamp,
                                                std::chrono::seconds utcOffset,
                                                const utils::Tags& tags,
                                                const utils::Tags& metadata) {
  std::string& line = LineBuffer();
  em::AppendLogRecord(line, name, timestamp, utcOffset, value, tags, metadata);
  Enqueue(OwnEvent(em::EventType::kLog, em::ContentKind::kOstrelLogJson, line));
  return {};
}

Result<> EventManager::AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                                std::chrono::system_clock::time_point timestamp,
                                                const utils::Tags& tags,
                                                const utils::Tags& metadata) {
  return AddLogWithTSOstrelFormat(name, std::move(value), timestamp, LocalOffset(timestamp), tags,
                                  metadata);
}

void EventManager::Enqueue(em::EventMonitoring event) {
  size_t length;
  uint16_t maxEvents;
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    length = events_.size();
    maxEvents = config_.SendMaxEvents;
  }
  SendIfThreshold(length, maxEvents);
}

void EventManager::AddEvents(std::vector<em::EventMonitoring> events) {
  if (events.empty()) return;
  size_t length;
  uint16_t maxEvents;
  {
    std::lock_guard lock(mu_);
    events_.insert(events_.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    length = events_.size();
    maxEvents = config_.SendMaxEvents;
  }
  SendIfThreshold(length, maxEvents);
}

void EventManager::SendIfThreshold(size_t length, uint16_t maxEvents) {
  // The threshold is a 16-bit setting compared with the length modulo 65536, so a queue that
  // grew past 65535 while nothing could be sent triggers again only as it climbs back up.
  if (static_cast<uint16_t>(length % 65536) < maxEvents) return;
  logger_->Info("Sending data, triggered by max events threshold");
  SendData();
}

std::vector<em::EventMonitoring> EventManager::GetEvents(bool purge) {
  size_t length;
  {
    std::lock_guard lock(mu_);
    length = events_.size();
  }
  logger_->Infof("Prepare to send {} events", length);
  if (!purge) {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
  }
  // Swap under the lock, move out after it: the adding threads wait for a pointer swap, not for
  // a copy of the whole queue.
  std::deque<em::EventMonitoring> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(events_);
  }
  // Room for the count a send appends: without it, that one event would move the whole batch
  // into a new buffer twice its size.
  std::vector<em::EventMonitoring> events;
  events.reserve(taken.size() + 1);
  platform::PrefaultForWrite(events.data(), events.capacity() * sizeof(em::EventMonitoring));
  events.insert(events.end(), std::make_move_iterator(taken.begin()),
                std::make_move_iterator(taken.end()));
  return events;
}

em::EventMonitoring EventManager::SentEventsMetric(size_t taken) const {
  std::shared_ptr<const utils::Tags> tags = defaultTags_.load();
  std::string& line = LineBuffer();
  fmt::format_to(std::back_inserter(line), "{}// ostrelagent_sent_events{{", NowMicros());
  utils::AppendTags(line, *tags);
  // The metric counts itself.
  fmt::format_to(std::back_inserter(line), "}} {}", taken + 1);
  return OwnEvent(em::EventType::kMetric, em::ContentKind::kWarp10Plain, line);
}

void EventManager::SendData() {
  // A root span: a send belongs to no collection cycle, whichever thread happens to run it.
  tracing::StartedSpan started = tracing::GetTracer(kTracerName)->Start(Context{}, "sendData");
  bool empty;
  {
    std::lock_guard lock(mu_);
    empty = events_.empty();
  }
  if (!init_.load() || empty) {
    started.span->End();
    return;
  }
  std::vector<em::EventMonitoring> events = GetEvents(true);
  // Another send may have emptied the queue since the check above; an empty batch would carry
  // nothing but its own count.
  if (events.empty()) {
    started.span->End();
    return;
  }
  const size_t taken = events.size();
  events.push_back(SentEventsMetric(taken));
  if (auto sent = sender_->SendEvents(started.context, events); !sent) {
    // Retention counts what it holds with a metric of its own; this batch's count would be
    // wrong once the events are re-sent in another batch.
    events.pop_back();
    retention_->AddEvents(std::move(events));
  }
  started.span->End();
}

Result<> EventManager::Run(const Context& ctx,
                           utils::Rendezvous<configurator::Configurator>& reloadConfig,
                           utils::Rendezvous<bool>& forceSend) {
  // However this worker ends, whoever hands it something afterwards must not wait for it.
  struct CloseOnReturn {
    utils::Rendezvous<configurator::Configurator>& reload;
    utils::Rendezvous<bool>& force;
    ~CloseOnReturn() {
      reload.Close();
      force.Close();
    }
  } closer{reloadConfig, forceSend};

  if (ctx.stop.stop_requested()) {
    // Stopped before it ever ran: what was queued meanwhile still goes to disk, not away.
    std::vector<em::EventMonitoring> queued = GetEvents(true);
    if (!queued.empty()) (void)retention_->WriteRetentionFile(queued);
    return Fail("context canceled");
  }
  reloadConfig.SetReceiver(&wakeup_);
  forceSend.SetReceiver(&wakeup_);
  reloadConfig.Reopen();
  forceSend.Reopen();

  logger_->Info("Starting eventmanager");
  std::string interval;
  {
    std::lock_guard lock(mu_);
    interval = config_.SendInterval;
  }
  auto period = ParsePeriod(interval);
  if (!period) return std::unexpected(period.error());
  Steady::time_point nextTick = utils::DeadlineAfter(Steady::now(), *period);
  // Live before the line that says so, so whoever reads it may rely on sends being possible.
  init_.store(true);
  // Before the line that says the worker is ready, so that the warning is never missed by whoever
  // waits for that line.
  WarnIfUnbatched();
  logger_->Infof("Events sent every {}", interval);

  while (true) {
    auto woke = wakeup_.Wait(nextTick, ctx.stop,
                             [&] { return reloadConfig.Pending() || forceSend.Pending(); });
    if (woke == utils::WaitResult::kCancelled) break;
    if (woke == utils::WaitResult::kDeadline) {
      logger_->Info("Sending data, triggered by timeout");
      SendData();
      // Ticks missed during a long send are dropped; the timer keeps its phase.
      nextTick = utils::NextTick(nextTick, *period, Steady::now());
      continue;
    }
    if (auto config = reloadConfig.TryReceive()) {
      {
        std::lock_guard lock(mu_);
        config_ = std::move(config->Output);
        interval = config_.SendInterval;
      }
      logger_->Info("Reload eventmanager");
      WarnIfUnbatched();
      logger_->Debugf("Events sent every {}", interval);
      period = ParsePeriod(interval);
      // The queue stays in memory: whatever still adds events may yet send them by threshold.
      if (!period) return std::unexpected(period.error());
      nextTick = utils::DeadlineAfter(Steady::now(), *period);
      continue;
    }
    if (forceSend.TryReceive()) {
      logger_->Info("Sending data, triggered by request");
      SendData();
    }
    // Otherwise the offer was withdrawn before we took it: wait again.
  }

  logger_->Info("Stopping eventmanager");
  std::vector<em::EventMonitoring> remaining = GetEvents(true);
  // One file whatever the count: the store's own size limit is for its buffer, not for this.
  // A write failure is the store's to report; there is nobody left to hand the events to.
  if (!remaining.empty()) (void)retention_->WriteRetentionFile(remaining);
  return {};
}

void EventManager::WarnIfUnbatched() {
  uint16_t maxEvents;
  {
    std::lock_guard lock(mu_);
    maxEvents = config_.SendMaxEvents;
  }
  if (maxEvents == 0) logger_->Warning(std::string(kUnbatchedWarning));
}

void EventManager::SetBaseTags(const utils::Tags& tags) {
  defaultTags_.store(std::make_shared<utils::Tags>(utils::WithMorvaTag(tags)));
}

sender::PingResult EventManager::Ping() {
  return sender_->Ping();
}

}  // namespace ostrel::eventmanager
