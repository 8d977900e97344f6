// The event queue through which every event leaves the agent. Sources add metrics and log lines,
// which are formatted and validated here; the queue goes out as one batch (followed by a metric
// counting the batch) when the send interval elapses, when the queue reaches
// `output.send_max_events`, or when another component asks for it. A batch the sender refuses
// goes to the retention store; at stop the remaining queue is written to one retention file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "configurator/configurator.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "eventmanager/sink.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "retention/store.h"
#include "sender/morva/sender.h"
#include "utils/logger/cloud.h"
#include "utils/logger/logger.h"
#include "utils/rendezvous.h"
#include "utils/tags.h"

namespace ostrel::eventmanager {

// Name of the tracer of the send spans.
inline constexpr std::string_view kTracerName = "ostrel-agent/eventmanager";
// Logged at start and at each reload while no threshold is set: every event then costs a
// request of its own, made on the thread that adds it (a collection cycle of the host alone
// makes some seventy), which is rarely what an operator meant.
inline constexpr std::string_view kUnbatchedWarning =
    "output.send_max_events is 0: every event is sent in its own request, on the thread that "
    "collected it; set output.send_max_events (for example to 1000) to send events in batches";

// Concurrency: `mu_` guards the queue and the configuration; nothing else needs it. Adds hold it
// for the append only, a send for the take-and-purge only, so sources never wait for the network
// unless their own add crossed the threshold (the send then runs on their thread). Several sends
// may run at once; each takes a disjoint part of the queue. Nothing is ever logged while `mu_`
// is held: with cloud logging on, a log record comes back here through AddLog.
class EventManager final : public logger::LogEventSink, public EventSink {
 public:
  // The queue starts empty; no batch is sent before Run has started. `config` is the output
  // block; Run replaces it on each reload.
  EventManager(configurator::OutputConfig config, std::shared_ptr<logger::Logger> logger,
               std::shared_ptr<sender::Sender> sender,
               std::shared_ptr<retention::EventStore> retention,
               std::shared_ptr<platform::Clock> clock);
  ~EventManager() override;
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Queues an event given as texts (the gateway's relayed events). Fails with "Bad event type"
  // or "Bad content-type for type <type>"; the version is not checked. When the queue length
  // (modulo 65536) reaches `send_max_events`, the batch is sent on this thread before returning.
  Result<> AddEvent(std::string_view typeEvent, std::string version, std::string_view contentType,
                    std::string content);

  // Queues events that are already valid (a batch the gateway relays) as one block: they are
  // appended in one locked step, so they stay together and in their order within one batch,
  // whatever other threads add meanwhile. The threshold is checked once, after the block, and
  // the send then runs on this thread.
  void AddEvents(std::vector<eventmonitoring::EventMonitoring> events);

  // Queues the metric line "<now in whole seconds, as µs>// <name>{<tags>} <value>". The tags are
  // written as given (callers merge the base tags themselves). Fails with "Bad type of value"
  // for a value of a rejected kind, which is also logged (warning, then the value at debug).
  Result<> AddMetric(std::string_view name, const eventmonitoring::MetricValue& value,
                     const utils::Tags& tags, bool forceQuote = false) override;
  // The same with the caller's timestamp in microseconds.
  Result<> AddMetricWithTS(std::string_view name, const eventmonitoring::MetricValue& value,
                           int64_t timestamp, const utils::Tags& tags,
                           bool forceQuote = false) override;

  // Queues a log event in metric-line form with the quoted message, stamped now (whole seconds).
  // This is also what the cloud log backend calls for each of the agent's own records.
  Result<> AddLog(std::string_view name, std::string message, utils::Tags tags) override;
  Result<> AddLogWithTS(std::string_view name, std::string_view message, int64_t timestamp,
                        const utils::Tags& tags);

  // Queues a JSON log record (followed log files). Its "timestamp" is the RFC 3339 text of
  // `timestamp` in the zone whose offset from UTC is `utcOffset` ("Z" for 0), so a line read with
  // an explicit offset keeps it. The overload without an offset writes the host's local time.
  // An encoding error is returned unchanged and nothing is queued.
  Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                    std::chrono::system_clock::time_point timestamp,
                                    std::chrono::seconds utcOffset, const utils::Tags& tags,
                                    const utils::Tags& metadata) override;
  Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                    std::chrono::system_clock::time_point timestamp,
                                    const utils::Tags& tags, const utils::Tags& metadata) override;

  // Logs "Prepare to send <n> events" and returns the queue, oldest first; with purge the queue
  // is emptied in the same locked step, so concurrent callers never get the same event twice.
  std::vector<eventmonitoring::EventMonitoring> GetEvents(bool purge);

  // The worker. Returns "context canceled" at once when ctx.stop is already requested; returns
  // the parse error of `send_interval` (at start, or at a reload, then without writing the queue
  // anywhere); otherwise runs until ctx.stop is requested, then writes the queue to one retention
  // file and returns success. Sends by timer and on request run on this thread; a reload takes
  // the new output block and restarts the timer from that moment.
  //
  // This thread is the receiver of both hand-overs: it registers its wakeup with them, and when
  // it returns, for whatever reason, it closes both, so a later reload or force-send request
  // returns false at once instead of waiting for a worker that is gone. A Run started again
  // reopens them. Run one worker per manager at a time.
  Result<> Run(const Context& ctx, utils::Rendezvous<configurator::Configurator>& reloadConfig,
               utils::Rendezvous<bool>& forceSend);

  // The tags of the sent-events metric: a copy of tags with "_morva" set to "tavo".
  void SetBaseTags(const utils::Tags& tags);

  // Tests the path to the platform (or gateway) through the sender.
  sender::PingResult Ping();

 private:
  // The warning kUnbatchedWarning when the current settings have no threshold.
  void WarnIfUnbatched();
  // Appends one valid event, then sends on this thread if the threshold is reached.
  void Enqueue(eventmonitoring::EventMonitoring event);
  // The threshold check that follows an append which left the queue `length` long.
  void SendIfThreshold(size_t length, uint16_t maxEvents);
  // One send: takes the whole queue and posts it with the sent-events metric; a refused batch
  // goes to retention without that metric.
  void SendData();
  eventmonitoring::EventMonitoring SentEventsMetric(size_t taken) const;
  int64_t NowMicros() const;

  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<sender::Sender> sender_;
  const std::shared_ptr<retention::EventStore> retention_;
  const std::shared_ptr<platform::Clock> clock_;

  mutable std::mutex mu_;  // guards events_ and config_
  std::deque<eventmonitoring::EventMonitoring> events_;
  configurator::OutputConfig config_;

  std::atomic<bool> init_{false};
  // Replaced whole by SetBaseTags, so a send reads a consistent map without taking mu_.
  std::atomic<std::shared_ptr<const utils::Tags>> defaultTags_;
  // What Run sleeps on. A member rather than a local of Run: a sender that was offering a value
  // just as Run returned may still notify it.
  utils::Wakeup wakeup_;
};

}  // namespace ostrel::eventmanager
