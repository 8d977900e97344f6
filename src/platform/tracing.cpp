#include "platform/tracing.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace ostrel::tracing {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

template <size_t N>
bool IsZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Identifiers come from a per-thread generator: starting a span takes no lock, and a zero
// identifier, which means "absent" on the wire, is drawn again.
template <size_t N>
std::array<uint8_t, N> RandomId() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t value = generator();
      for (size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
  } while (IsZero(id));
  return id;
}

class ConstantSampler final : public Sampler {
 public:
  explicit ConstantSampler(bool decision) : decision_(decision) {}
  bool ShouldSample(const SamplingParameters&) const override { return decision_; }
  std::string Description() const override {
    return decision_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  bool decision_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double fraction) : fraction_(fraction) {
    if (fraction >= 1) {
      bound_ = UINT64_MAX;
    } else if (fraction > 0) {
      bound_ = static_cast<uint64_t>(fraction * 9223372036854775808.0);  // 2^63
    }
  }
  bool ShouldSample(const SamplingParameters& p) const override {
    if (fraction_ >= 1) return true;
    if (fraction_ <= 0) return false;
    if (p.parent.IsValid() && p.parent.sampled) return true;
    uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head = (head << 8) | p.trace_id[i];
    return (head >> 1) < bound_;
  }
  std::string Description() const override {
    return fmt::format("ProbabilitySampler{{{}}}", fraction_);
  }

 private:
  double fraction_;
  uint64_t bound_ = 0;
};

}  // namespace

std::shared_ptr<Sampler> ProbabilitySampler(double fraction) {
  return std::make_shared<RatioSampler>(fraction);
}

bool SpanContext::IsValid() const {
  return !IsZero(trace_id) && !IsZero(span_id);
}
std::string SpanContext::TraceIdHex() const {
  return Hex(trace_id);
}
std::string SpanContext::SpanIdHex() const {
  return Hex(span_id);
}

std::string SpanContext::TraceParent() const {
  return "00-" + TraceIdHex() + "-" + SpanIdHex() + (sampled ? "-01" : "-00");
}

const AttributeValue* SpanData::FindAttribute(std::string_view key) const {
  for (const Attribute& attribute : attributes) {
    if (attribute.key == key) return &attribute.value;
  }
  return nullptr;
}

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::OnEnd(SpanData span) {
  std::vector<SpanData> batch;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    if (exporting_) {
      // Whoever exports takes it next, this thread included when the span ended inside an
      // export of its own.
      if (queued_.size() < kMaxQueued) {
        queued_.push_back(std::move(span));
      } else {
        ++dropped_;
      }
      return;
    }
    exporting_ = true;
  }
  batch.push_back(std::move(span));
  for (;;) {
    // An export failure is the exporter's to report; the traced work goes on regardless.
    (void)exporter_->Export(std::span<const SpanData>(batch));
    batch.clear();
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      exporting_ = false;
      idle_.notify_all();
      return;
    }
    batch.swap(queued_);
  }
}

uint64_t SimpleSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<void> SimpleSpanProcessor::Shutdown() {
  {
    // The exporter is never called from two threads at once: the export under way ends first.
    std::unique_lock lock(mu_);
    shutdown_ = true;
    idle_.wait(lock, [this] { return !exporting_; });
  }
  return exporter_->Shutdown();
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Options options)
    : exporter_(std::move(exporter)), options_(options) {
  if (options_.maxBatch == 0) options_.maxBatch = 1;
  worker_ = std::thread([this] { Work(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  RequestStop();
  // The worker never holds a reference to the pipeline, so this never runs on it.
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::RequestStop() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) stopAt_ = std::chrono::steady_clock::now();
    stopping_ = true;
  }
  wake_.notify_all();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.maxQueue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    ++enqueued_;
    // Only the span that completes a batch wakes the worker; the others wait for the period.
    wake = queue_.size() == options_.maxBatch;
  }
  if (wake) wake_.notify_one();
}

Result<void> BatchSpanProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  const uint64_t target = enqueued_;
  if (stopped_ || exported_ >= target) return {};
  flushTo_ = std::max(flushTo_, target);
  wake_.notify_one();
  if (!done_.wait_for(lock, options_.drainLimit, [&] { return exported_ >= target || stopped_; })) {
    return Failf("the queued spans were not exported within {} ms", options_.drainLimit.count());
  }
  return {};
}

Result<void> BatchSpanProcessor::Shutdown() {
  RequestStop();
  if (worker_.joinable()) worker_.join();
  return exporter_->Shutdown();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::ExportBatch(std::vector<SpanData>& batch) {
  // A failed export is the exporter's to report; the spans are gone either way.
  (void)exporter_->Export(std::span<const SpanData>(batch));
  std::lock_guard lock(mu_);
  exported_ += batch.size();
  batch.clear();
  done_.notify_all();
}

void BatchSpanProcessor::Work() {
  std::vector<SpanData> batch;
  batch.reserve(std::min(options_.maxBatch, options_.maxQueue));
  auto deadline = std::chrono::steady_clock::now() + options_.interval;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_until(lock, deadline, [&] {
      return stopping_ || queue_.size() >= options_.maxBatch || flushTo_ > exported_;
    });
    const auto now = std::chrono::steady_clock::now();
    const bool due = now >= deadline;
    if (stopping_ && now >= stopAt_ + options_.drainLimit && !queue_.empty()) {
      // A collector this slow would hold the stop up for the whole queue: what is left goes.
      dropped_ += queue_.size();
      queue_.clear();
    }
    if (queue_.empty() && stopping_) break;
    // A full batch leaves at once; a partial one when the period is over, on a flush, or at the
    // end. Each round takes one batch, so a long queue drains at the exporter's pace.
    if (queue_.size() >= options_.maxBatch || (!queue_.empty() && (due || stopping_)) ||
        (!queue_.empty() && flushTo_ > exported_)) {
      const size_t n = std::min(queue_.size(), options_.maxBatch);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      ExportBatch(batch);
      lock.lock();
    }
    if (due) deadline = std::chrono::steady_clock::now() + options_.interval;
  }
  stopped_ = true;
  done_.notify_all();
}

Result<void> InMemoryExporter::Export(std::span<const SpanData> spans) {
  std::lock_guard lock(mu_);
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return {};
}

std::vector<SpanData> InMemoryExporter::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

void InMemoryExporter::Reset() {
  std::lock_guard lock(mu_);
  spans_.clear();
}

std::shared_ptr<Sampler> AlwaysOnSampler() {
  static const auto sampler = std::make_shared<ConstantSampler>(true);
  return sampler;
}

std::shared_ptr<Sampler> AlwaysOffSampler() {
  static const auto sampler = std::make_shared<ConstantSampler>(false);
  return sampler;
}

struct Span::Recording {
  std::shared_ptr<const Pipeline> pipeline;
  std::atomic<bool> ended{false};
  std::mutex mutex;  // guards data
  SpanData data;
};

Span::Span(SpanContext context) : context_(context) {}

Span::Span(SpanContext context, std::unique_ptr<Recording> recording)
    : context_(context), recording_(std::move(recording)) {}

Span::~Span() = default;

bool Span::IsRecording() const {
  return recording_ && !recording_->ended.load(std::memory_order_acquire);
}

void Span::Set(std::string_view key, AttributeValue value) {
  std::lock_guard lock(recording_->mutex);
  if (recording_->ended.load(std::memory_order_relaxed)) return;
  auto& attributes = recording_->data.attributes;
  auto it = std::find_if(attributes.begin(), attributes.end(),
                         [&](const Attribute& a) { return a.key == key; });
  if (it != attributes.end()) {
    it->value = std::move(value);
  } else {
    attributes.push_back(Attribute{std::string(key), std::move(value)});
  }
}

void Span::RecordError(std::string_view message) {
  if (!recording_) return;
  auto now = recording_->pipeline->clock->Now();
  std::lock_guard lock(recording_->mutex);
  if (recording_->ended.load(std::memory_order_relaxed)) return;
  recording_->data.events.push_back(
      SpanEvent{"exception", now, {Attribute{"exception.message", std::string(message)}}});
}

void Span::SetStatusError(std::string_view description) {
  if (!recording_) return;
  std::lock_guard lock(recording_->mutex);
  if (recording_->ended.load(std::memory_order_relaxed)) return;
  recording_->data.status = StatusCode::kError;
  recording_->data.status_description = std::string(description);
}

void Span::End() {
  if (!recording_) return;
  auto now = recording_->pipeline->clock->Now();
  SpanData data;
  {
    std::lock_guard lock(recording_->mutex);
    if (recording_->ended.exchange(true, std::memory_order_acq_rel)) return;
    recording_->data.end = now;
    data = std::move(recording_->data);
  }
  // Outside the lock: the processor may take its time, and the span is immutable from now on.
  recording_->pipeline->processor->OnEnd(std::move(data));
}

Tracer::Tracer(std::string name, std::shared_ptr<const Pipeline> pipeline)
    : name_(std::move(name)), pipeline_(std::move(pipeline)) {}

namespace {

// The one span of the disabled provider: no identity, nothing recorded.
const std::shared_ptr<Span>& NonRecordingSpan() {
  static const auto span = std::make_shared<Span>(SpanContext{});
  return span;
}

}  // namespace

StartedSpan Tracer::Start(const Context& parent, std::string_view name, SpanKind kind) const {
  if (!pipeline_) return StartedSpan{NonRecordingSpan(), Context{parent.stop, NonRecordingSpan()}};
  SpanContext parent_context;
  if (parent.span) parent_context = parent.span->context();

  SpanContext context;
  context.trace_id = parent_context.IsValid() ? parent_context.trace_id : RandomId<16>();
  context.span_id = RandomId<8>();
  context.sampled = pipeline_->sampler->ShouldSample(
      SamplingParameters{parent_context, context.trace_id, name, kind});

  std::shared_ptr<Span> span;
  if (!context.sampled) {
    span = std::make_shared<Span>(context);
  } else {
    auto recording = std::make_unique<Span::Recording>();
    recording->pipeline = pipeline_;
    SpanData& data = recording->data;
    data.name = std::string(name);
    data.kind = kind;
    data.context = context;
    if (parent_context.IsValid()) data.parent_span_id = parent_context.span_id;
    data.scope = name_;
    data.start = pipeline_->clock->Now();
    span = std::shared_ptr<Span>(new Span(context, std::move(recording)));
  }
  return StartedSpan{span, Context{parent.stop, span}};
}

SdkProvider::SdkProvider(Pipeline pipeline) {
  if (!pipeline.clock) pipeline.clock = platform::RealClock();
  pipeline_ = std::make_shared<const Pipeline>(std::move(pipeline));
}

std::shared_ptr<Tracer> SdkProvider::GetTracer(std::string_view name) {
  return std::make_shared<Tracer>(std::string(name), pipeline_);
}

std::shared_ptr<Provider> NewSimpleProvider(std::shared_ptr<Sampler> sampler,
                                            std::shared_ptr<SpanExporter> exporter,
                                            std::shared_ptr<platform::Clock> clock) {
  return std::make_shared<SdkProvider>(
      Pipeline{std::move(sampler), std::make_shared<SimpleSpanProcessor>(std::move(exporter)),
               std::move(clock)});
}

std::shared_ptr<Provider> NewBatchProvider(std::shared_ptr<Sampler> sampler,
                                           std::shared_ptr<SpanExporter> exporter,
                                           BatchSpanProcessor::Options options,
                                           std::shared_ptr<platform::Clock> clock) {
  return std::make_shared<SdkProvider>(Pipeline{
      std::move(sampler), std::make_shared<BatchSpanProcessor>(std::move(exporter), options),
      std::move(clock)});
}

namespace {

// Every component asks for its tracer per operation; here that costs no allocation, one tracer
// serves all names, as its spans never carry the name anywhere.
class NoopProvider final : public Provider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override { return tracer_; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<Tracer>("", nullptr);
};

}  // namespace

std::shared_ptr<Provider> DisabledProvider() {
  static const auto provider = std::make_shared<NoopProvider>();
  return provider;
}

namespace {

// The installed provider. A mutex rather than std::atomic<std::shared_ptr>: the libstdc++ 12
// version releases its internal lock with relaxed ordering after a load, which ThreadSanitizer
// rightly reports as a race with the next store. The lock is held only to copy the pointer.
struct ProviderSlot {
  std::mutex mutex;  // guards provider
  std::shared_ptr<Provider> provider = DisabledProvider();
};

ProviderSlot& Slot() {
  static ProviderSlot slot;
  return slot;
}

}  // namespace

void SetProvider(std::shared_ptr<Provider> provider) {
  if (!provider) provider = DisabledProvider();
  ProviderSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  // The old provider is released outside the lock, when `provider` goes out of scope.
  slot.provider.swap(provider);
}

std::shared_ptr<Provider> GetProvider() {
  ProviderSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  return slot.provider;
}

std::shared_ptr<Tracer> GetTracer(std::string_view name) {
  return GetProvider()->GetTracer(name);
}

}  // namespace ostrel::tracing
