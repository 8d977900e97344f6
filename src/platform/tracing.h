// The agent's own tracing: spans with attributes, events and status, tracers taken from one
// process-wide provider, and the seams (Sampler, SpanProcessor, SpanExporter) that decide which
// spans are kept and where they go. Components open spans unconditionally; whether anything is
// recorded is the installed provider's business. With tracing off (the disabled provider) a span
// costs no allocation and no clock reading; with tracing on, a span that is not sampled costs one
// small allocation, for the identity it hands on to its children and to outgoing requests.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ostrel::tracing {

using AttributeValue = std::variant<std::string, int64_t, double, bool>;

struct Attribute {
  std::string key;
  AttributeValue value;

  bool operator==(const Attribute&) const = default;
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

enum class StatusCode { kUnset, kOk, kError };

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// The identity of a span, the part that travels to other processes.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = false;

  // Both identifiers are non-zero.
  bool IsValid() const;
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
  // Value of the W3C Trace Context "traceparent" header: version 00, the two identifiers in
  // lower-case hex and the flags 01 (sampled) or 00.
  std::string TraceParent() const;

  bool operator==(const SpanContext&) const = default;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;

  bool operator==(const SpanEvent&) const = default;
};

// An ended span as exporters see it.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parent_span_id{};  // all zero for the root of a trace
  std::string scope;        // name of the tracer that started the span
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<Attribute> attributes;  // in the order first set; a key appears once
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;

  // The value of the attribute with that key, or null.
  const AttributeValue* FindAttribute(std::string_view key) const;
};

// Sends ended spans somewhere. The processors below never call one exporter concurrently.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Failures stay with the exporter's owner: they never reach the code that ended the spans.
  virtual Result<void> Export(std::span<const SpanData> spans) = 0;
  virtual Result<void> Shutdown() { return {}; }
};

// Receives every sampled span when it ends and passes it on to an exporter, at once or later.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual Result<void> ForceFlush() { return {}; }
  virtual Result<void> Shutdown() { return {}; }
};

// Exports each span as it ends, one export at a time, without holding a lock during the export:
// an exporter that logs may, through cloud logging, end another span on the same thread (a
// send), and a lock held here would block that thread on itself. A span that ends while another
// export runs is queued and exported by the thread already exporting, right after; at most
// kMaxQueued spans wait, further ones are dropped and counted.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  static constexpr size_t kMaxQueued = 2048;

  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);
  void OnEnd(SpanData span) override;
  Result<void> Shutdown() override;
  // Spans dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  mutable std::mutex mu_;         // guards the fields below, never held across an export
  std::condition_variable idle_;  // exporting_ went false
  std::vector<SpanData> queued_;
  bool exporting_ = false;
  bool shutdown_ = false;
  uint64_t dropped_ = 0;
};

// Queues ended spans and exports them in batches from a thread of its own, so the code that ends
// a span never waits for the network. A batch leaves when kMaxBatch spans wait, and whatever
// waits leaves at least every `interval`. At most `maxQueue` spans wait; while the queue is full
// further spans are dropped and counted. Destroying the processor exports what still waits (for a
// bounded time), then stops the thread.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  struct Options {
    size_t maxQueue = 2048;
    size_t maxBatch = 512;
    std::chrono::milliseconds interval{5000};
    // How long ForceFlush waits, and how long the stop (Shutdown, destruction) goes on exporting
    // what waits; the spans still queued then are dropped and counted. An export under way is
    // bounded by the exporter itself.
    std::chrono::milliseconds drainLimit{5000};
  };

  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Options options);
  ~BatchSpanProcessor() override;
  void OnEnd(SpanData span) override;
  // Exports everything queued before the call; returns when that is done, or fails after
  // `drainLimit`.
  Result<void> ForceFlush() override;
  // Exports what waits (for at most `drainLimit`), stops the thread and shuts the exporter
  // down; later spans are dropped.
  Result<void> Shutdown() override;
  uint64_t Dropped() const;

 private:
  void Work();
  // Tells the worker to export what waits and end.
  void RequestStop();
  // Hands `batch` to the exporter; called on the worker thread only, without the lock.
  void ExportBatch(std::vector<SpanData>& batch);

  std::shared_ptr<SpanExporter> exporter_;
  Options options_;
  mutable std::mutex mu_;         // guards the fields below
  std::condition_variable wake_;  // the worker has something to do
  std::condition_variable done_;  // exported_ moved on, or the worker ended
  std::deque<SpanData> queue_;
  uint64_t enqueued_ = 0;  // spans ever queued
  uint64_t exported_ = 0;  // of those, handed to the exporter
  uint64_t flushTo_ = 0;   // ForceFlush asks the worker to export up to this count at once
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stopAt_;  // when stopping_ was set
  bool stopped_ = false;
  uint64_t dropped_ = 0;
  std::thread worker_;
};

// Discards every span.
class NoopExporter final : public SpanExporter {
 public:
  Result<void> Export(std::span<const SpanData>) override { return {}; }
};

// Keeps every exported span in memory, for tests and diagnostics.
class InMemoryExporter final : public SpanExporter {
 public:
  Result<void> Export(std::span<const SpanData> spans) override;
  // The spans exported so far, in export order.
  std::vector<SpanData> Spans() const;
  void Reset();

 private:
  mutable std::mutex mu_;  // guards spans_
  std::vector<SpanData> spans_;
};

struct SamplingParameters {
  const SpanContext& parent;  // not valid at the root of a trace
  const TraceId& trace_id;    // of the span to be started
  std::string_view name;
  SpanKind kind;
};

// Decides, when a span starts, whether it is recorded and exported.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool ShouldSample(const SamplingParameters& parameters) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysOnSampler();
std::shared_ptr<Sampler> AlwaysOffSampler();
// A fraction of 1 or more samples everything, 0 or less nothing (a sampled parent included).
// Between the two, a span is sampled when its parent was sampled, or else for a share `fraction`
// of the traces, decided by the trace identifier: its first eight bytes, big-endian, shifted
// right by one, below fraction * 2^63.
std::shared_ptr<Sampler> ProbabilitySampler(double fraction);

// What one provider's tracers and spans share. Spans keep it alive, so a span started before a
// provider is replaced still ends into the provider it came from.
struct Pipeline {
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<SpanProcessor> processor;
  std::shared_ptr<platform::Clock> clock;
};

// One unit of traced work. Only sampled spans record anything; on the others every setter
// returns at once. Safe to use from several threads.
class Span {
 public:
  // A span that records nothing and only carries an identity.
  explicit Span(SpanContext context);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  // True for a sampled span until it ends.
  bool IsRecording() const;

  // Setting a key again replaces its value.
  void SetAttribute(std::string_view key, std::string_view value) {
    if (recording_) Set(key, AttributeValue(std::in_place_type<std::string>, value));
  }
  void SetAttribute(std::string_view key, const char* value) {
    SetAttribute(key, std::string_view(value));
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void SetAttribute(std::string_view key, T value) {
    if (recording_) Set(key, AttributeValue(static_cast<int64_t>(value)));
  }
  void SetAttribute(std::string_view key, double value) {
    if (recording_) Set(key, AttributeValue(value));
  }
  void SetAttribute(std::string_view key, bool value) {
    if (recording_) Set(key, AttributeValue(value));
  }

  // Adds an "exception" event carrying the message as "exception.message". The status is left
  // alone: whether an error fails the span is the caller's decision (SetStatusError).
  void RecordError(std::string_view message);
  void SetStatusError(std::string_view description);
  // Ends the span and hands it to its provider's processor; later calls do nothing.
  void End();

 private:
  friend class Tracer;
  struct Recording;

  Span(SpanContext context, std::unique_ptr<Recording> recording);
  void Set(std::string_view key, AttributeValue value);

  SpanContext context_;
  std::unique_ptr<Recording> recording_;  // null when not sampled
};

struct StartedSpan {
  std::shared_ptr<Span> span;
  // The parent context with the new span as its current span.
  Context context;
};

class Tracer {
 public:
  // A null pipeline makes the tracer of the disabled provider: its spans are one shared span
  // that records nothing and has no identity, so starting one allocates nothing.
  Tracer(std::string name, std::shared_ptr<const Pipeline> pipeline);

  const std::string& name() const { return name_; }
  // Starts a span under the parent context's span, in the same trace, or at the root of a new
  // trace when the context has no span.
  StartedSpan Start(const Context& parent, std::string_view name,
                    SpanKind kind = SpanKind::kInternal) const;

 private:
  std::string name_;
  std::shared_ptr<const Pipeline> pipeline_;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // A tracer whose spans carry `name` as their scope.
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name) = 0;
};

class SdkProvider final : public Provider {
 public:
  // A null clock means the real clock.
  explicit SdkProvider(Pipeline pipeline);
  std::shared_ptr<Tracer> GetTracer(std::string_view name) override;

 private:
  std::shared_ptr<const Pipeline> pipeline_;
};

// A provider whose spans go straight to the exporter when they end.
std::shared_ptr<Provider> NewSimpleProvider(std::shared_ptr<Sampler> sampler,
                                            std::shared_ptr<SpanExporter> exporter,
                                            std::shared_ptr<platform::Clock> clock = nullptr);

// A provider whose spans wait in a BatchSpanProcessor.
std::shared_ptr<Provider> NewBatchProvider(std::shared_ptr<Sampler> sampler,
                                           std::shared_ptr<SpanExporter> exporter,
                                           BatchSpanProcessor::Options options = {},
                                           std::shared_ptr<platform::Clock> clock = nullptr);

// The provider of an agent without tracing: it samples nothing and exports nowhere. Its spans
// carry no identity (SpanContext::IsValid is false), so outgoing requests get no trace context.
std::shared_ptr<Provider> DisabledProvider();

// The process-wide provider; the disabled one until another is installed. Installing is one
// atomic replacement, safe while other tasks start spans. A null provider installs the disabled
// one.
void SetProvider(std::shared_ptr<Provider> provider);
std::shared_ptr<Provider> GetProvider();

// GetProvider()->GetTracer(name).
std::shared_ptr<Tracer> GetTracer(std::string_view name);

}  // namespace ostrel::tracing
