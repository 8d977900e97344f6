#include "platform/tracing.h"

#include "platform/heap.h"

#include <atomic>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::tracing {

// Readable failure output for attribute lists.
void PrintTo(const Attribute& attribute, std::ostream* os) {
  *os << attribute.key << "=";
  std::visit([os](const auto& value) { *os << ::testing::PrintToString(value); }, attribute.value);
}

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeClock final : public platform::Clock {
 public:
  system_clock::time_point Now() const override { return now; }
  system_clock::time_point now = system_clock::time_point{seconds{1'700'000'000}};
};

// Installs a provider for one test and puts the disabled one back afterwards, so tests never
// see each other's spans through the process-wide slot.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<Provider> provider) { SetProvider(std::move(provider)); }
  ~ScopedProvider() { SetProvider(nullptr); }
};

struct Recorder {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<InMemoryExporter> exporter = std::make_shared<InMemoryExporter>();
  std::shared_ptr<Provider> provider = NewSimpleProvider(AlwaysOnSampler(), exporter, clock);
};

TEST(SpanContextTest, RendersTraceParent) {
  SpanContext context{.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92,
                                   0x9d, 0x0e, 0x0e, 0x47, 0x36},
                      .span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7},
                      .sampled = true};
  EXPECT_EQ(context.TraceParent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  context.sampled = false;
  EXPECT_EQ(context.TraceParent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  EXPECT_TRUE(context.IsValid());

  EXPECT_FALSE(SpanContext{}.IsValid());
  EXPECT_FALSE(SpanContext{.trace_id = context.trace_id}.IsValid());
  EXPECT_FALSE(SpanContext{.span_id = context.span_id}.IsValid());
}

TEST(TracerTest, ExportsEndedSpanWithEverythingRecorded) {
  Recorder r;
  auto tracer = r.provider->GetTracer("ostrel-agent/test");
  auto [root, root_ctx] = tracer->Start(Context{}, "Collect");
  r.clock->now += seconds{1};
  auto [child, child_ctx] = tracer->Start(root_ctx, "collectSystem", SpanKind::kClient);
  EXPECT_EQ(child_ctx.span, child);

  child->SetAttribute("text", "a");
  child->SetAttribute("text", std::string("b"));  // replaces, keeps the first position
  child->SetAttribute("count", 42);
  child->SetAttribute("big", uint64_t{1} << 40);
  child->SetAttribute("ratio", 0.5);
  child->SetAttribute("flag", true);
  r.clock->now += seconds{2};
  child->RecordError("connection refused");
  child->SetStatusError("failed");
  r.clock->now += seconds{3};
  EXPECT_TRUE(child->IsRecording());
  child->End();
  EXPECT_FALSE(child->IsRecording());
  // Changes after the end and a second End are ignored.
  child->SetAttribute("late", 1);
  child->RecordError("late");
  child->End();

  auto spans = r.exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  const auto t0 = system_clock::time_point{seconds{1'700'000'000}};
  EXPECT_EQ(s.name, "collectSystem");
  EXPECT_EQ(s.kind, SpanKind::kClient);
  EXPECT_EQ(s.scope, "ostrel-agent/test");
  EXPECT_EQ(s.context, child->context());
  EXPECT_TRUE(s.context.sampled);
  EXPECT_EQ(s.context.trace_id, root->context().trace_id);
  EXPECT_NE(s.context.span_id, root->context().span_id);
  EXPECT_EQ(s.parent_span_id, root->context().span_id);
  EXPECT_EQ(s.start, t0 + seconds{1});
  EXPECT_EQ(s.end, t0 + seconds{6});
  EXPECT_THAT(s.attributes,
              ElementsAre(Attribute{"text", std::string("b")}, Attribute{"count", int64_t{42}},
                          Attribute{"big", int64_t{1} << 40}, Attribute{"ratio", 0.5},
                          Attribute{"flag", true}));
  EXPECT_THAT(s.events, ElementsAre(SpanEvent{
                            "exception",
                            t0 + seconds{3},
                            {Attribute{"exception.message", std::string("connection refused")}}}));
  EXPECT_EQ(s.status, StatusCode::kError);
  EXPECT_EQ(s.status_description, "failed");
  ASSERT_NE(s.FindAttribute("count"), nullptr);
  EXPECT_EQ(*s.FindAttribute("count"), AttributeValue(int64_t{42}));
  EXPECT_EQ(s.FindAttribute("late"), nullptr);

  root->End();
  spans = r.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].name, "Collect");
  EXPECT_EQ(spans[1].parent_span_id, SpanId{});
  EXPECT_EQ(spans[1].status, StatusCode::kUnset);
  EXPECT_THAT(spans[1].attributes, IsEmpty());
}

// An exporter that does traced work of its own while it exports (with cloud logging, a record it
// logs can become a send, which is a span): the span ending inside the export is exported right
// after it, in order, and nothing blocks.
TEST(TracerTest, SpanEndedDuringAnExportIsExportedAfterIt) {
  class Reentrant final : public SpanExporter {
   public:
    std::shared_ptr<Tracer> tracer;
    std::vector<std::string> names;
    Result<void> Export(std::span<const SpanData> spans) override {
      for (const SpanData& span : spans) {
        names.push_back(span.name);
        if (span.name == "outer") tracer->Start(Context{}, "inner").span->End();
      }
      return {};
    }
  };
  auto exporter = std::make_shared<Reentrant>();
  auto provider = NewSimpleProvider(AlwaysOnSampler(), exporter, std::make_shared<FakeClock>());
  exporter->tracer = provider->GetTracer("ostrel-agent/test");

  std::thread worker([&] { exporter->tracer->Start(Context{}, "outer").span->End(); });
  worker.join();
  exporter->tracer.reset();  // the tracer holds the provider, which holds the exporter
  EXPECT_THAT(exporter->names, ElementsAre("outer", "inner"));
}

TEST(TracerTest, ChildContextKeepsCancellation) {
  Recorder r;
  std::stop_source stop;
  auto [span, ctx] = r.provider->GetTracer("t")->Start(Context{stop.get_token(), nullptr}, "work");
  EXPECT_FALSE(ctx.stop.stop_requested());
  stop.request_stop();
  EXPECT_TRUE(ctx.stop.stop_requested());
  span->End();
}

TEST(TracerTest, DisabledProviderRecordsNothingAndAllocatesNothing) {
  ScopedProvider installed(DisabledProvider());
  std::stop_source stop;
  Context outer{stop.get_token(), nullptr};
  // Warm-up: whatever is made once (the shared span, the tracer) is made here.
  GetTracer("ostrel-agent/collector")->Start(outer, "Collect").span->End();

  const uint64_t before = platform::AllocatedBytesTotal();
  for (int i = 0; i < 1000; ++i) {
    auto [root, root_ctx] = GetTracer("ostrel-agent/collector")->Start(outer, "Collect");
    auto [child, child_ctx] = GetTracer("ostrel-agent/collector/system")->Start(root_ctx, "s");
    child->SetAttribute("memory_alloc", 4096);
    child->SetAttribute("k", "a value longer than the small-string buffer");
    child->RecordError("failed");
    child->End();
    root->End();
  }
  EXPECT_EQ(platform::AllocatedBytesTotal() - before, 0u);

  auto [root, root_ctx] = GetTracer("t")->Start(outer, "root");
  auto [child, child_ctx] = GetTracer("t")->Start(root_ctx, "child");
  for (const auto& span : {root, child}) {
    EXPECT_FALSE(span->IsRecording());
    EXPECT_FALSE(span->context().sampled);
    // No identity: nothing downstream (request headers) may carry a trace.
    EXPECT_FALSE(span->context().IsValid());
  }
  // The child context keeps the caller's cancellation.
  EXPECT_TRUE(child_ctx.stop.stop_possible());
}

// A sampler that keeps client spans only and remembers what it was asked.
class ClientOnlySampler final : public Sampler {
 public:
  bool ShouldSample(const SamplingParameters& p) const override {
    seen.push_back({p.parent, p.trace_id, std::string(p.name), p.kind});
    return p.kind == SpanKind::kClient;
  }
  std::string Description() const override { return "ClientOnly"; }

  struct Call {
    SpanContext parent;
    TraceId trace_id;
    std::string name;
    SpanKind kind;
  };
  mutable std::vector<Call> seen;
};

TEST(TracerTest, SamplerDecidesPerSpanWithItsParent) {
  auto sampler = std::make_shared<ClientOnlySampler>();
  auto exporter = std::make_shared<InMemoryExporter>();
  auto tracer = NewSimpleProvider(sampler, exporter)->GetTracer("t");

  auto [root, root_ctx] = tracer->Start(Context{}, "root", SpanKind::kServer);
  auto [call, call_ctx] = tracer->Start(root_ctx, "GET", SpanKind::kClient);
  EXPECT_FALSE(root->IsRecording());
  EXPECT_TRUE(call->IsRecording());
  call->End();
  root->End();

  ASSERT_EQ(sampler->seen.size(), 2u);
  EXPECT_FALSE(sampler->seen[0].parent.IsValid());
  EXPECT_EQ(sampler->seen[0].trace_id, root->context().trace_id);
  EXPECT_EQ(sampler->seen[0].name, "root");
  EXPECT_EQ(sampler->seen[0].kind, SpanKind::kServer);
  EXPECT_EQ(sampler->seen[1].parent, root->context());
  EXPECT_EQ(sampler->seen[1].trace_id, root->context().trace_id);
  EXPECT_EQ(sampler->seen[1].name, "GET");

  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "GET");
  // The unsampled parent still links the exported span into its trace.
  EXPECT_EQ(spans[0].parent_span_id, root->context().span_id);
}

TEST(TracerTest, IdentifiersAreDistinct) {
  // Unsampled spans of an enabled provider still get identities, for the requests they make.
  auto tracer =
      NewSimpleProvider(AlwaysOffSampler(), std::make_shared<NoopExporter>())->GetTracer("t");
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    auto started = tracer->Start(Context{}, "s");
    traces.insert(started.span->context().trace_id);
    spans.insert(started.span->context().span_id);
  }
  EXPECT_EQ(traces.size(), size_t{kCount});
  EXPECT_EQ(spans.size(), size_t{kCount});
}

TEST(ProviderTest, ProcessWideProviderIsReplaceable) {
  // Default: the disabled provider.
  auto [before, before_ctx] = GetTracer("t")->Start(Context{}, "before");
  EXPECT_FALSE(before->IsRecording());

  Recorder first;
  Recorder second;
  std::shared_ptr<Span> open_on_first;
  {
    ScopedProvider installed(first.provider);
    EXPECT_EQ(GetProvider(), first.provider);
    open_on_first = GetTracer("t")->Start(Context{}, "long").span;
    SetProvider(second.provider);
    GetTracer("t")->Start(Context{}, "short").span->End();
    // A span ends into the provider it was started from.
    open_on_first->End();
  }
  auto names = [](const Recorder& r) {
    std::vector<std::string> out;
    for (const auto& s : r.exporter->Spans()) out.push_back(s.name);
    return out;
  };
  EXPECT_THAT(names(first), ElementsAre("long"));
  EXPECT_THAT(names(second), ElementsAre("short"));
  // Restored: a null provider means the disabled one.
  EXPECT_EQ(GetProvider(), DisabledProvider());
}

TEST(ProviderTest, ConcurrentSpansAndReplacement) {
  Recorder r;
  ScopedProvider installed(r.provider);
  constexpr int kThreads = 4;
  constexpr int kSpans = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kSpans; ++i) {
        auto [span, ctx] = GetTracer("t")->Start(Context{}, "work");
        span->SetAttribute("i", i);
        span->End();
      }
    });
  }
  // Reinstalling the same provider while spans start exercises the atomic slot.
  for (int i = 0; i < 100; ++i) SetProvider(r.provider);
  threads.clear();
  EXPECT_EQ(r.exporter->Spans().size(), size_t{kThreads * kSpans});
}

}  // namespace
}  // namespace ostrel::tracing

namespace ostrel::tracing {
namespace {

TEST(ProbabilitySamplerTest, DecidesByTraceIdentifierOrSampledParent) {
  auto decide = [](double fraction, uint8_t first_byte, bool parent_sampled) {
    TraceId trace{};
    trace[0] = first_byte;
    SpanContext parent;
    if (parent_sampled) {
      parent.trace_id = trace;
      parent.span_id[7] = 1;
      parent.sampled = true;
    }
    return ProbabilitySampler(fraction)->ShouldSample({parent, trace, "s", SpanKind::kInternal});
  };
  struct Case {
    double fraction;
    uint8_t first_byte;
    bool parent_sampled;
    bool sampled;
  };
  const Case cases[] = {
      // 0x7f.. >> 1 is below half of 2^63, 0x80.. >> 1 is exactly half.
      {0.5, 0x7f, false, true},
      {0.5, 0x80, false, false},
      {0.25, 0x3f, false, true},
      {0.25, 0x40, false, false},
      {0, 0x00, false, false},
      {-1, 0x00, false, false},
      {1, 0xff, false, true},
      {2, 0xff, false, true},
      // A sampled parent is followed between the bounds, not at 0 or below.
      {0.25, 0x40, true, true},
      {0, 0x00, true, false},
      {-1, 0x00, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.fraction, c.first_byte, c.parent_sampled), c.sampled)
        << c.fraction << " " << int(c.first_byte) << " " << c.parent_sampled;
  }
}

}  // namespace
}  // namespace ostrel::tracing

namespace ostrel::tracing {
namespace {

// Records each batch it is given; while `hold` is set, an export waits until it is cleared.
class BatchRecorder final : public SpanExporter {
 public:
  Result<void> Export(std::span<const SpanData> spans) override {
    std::unique_lock lock(mu_);
    std::vector<std::string> names;
    for (const SpanData& s : spans) names.push_back(s.name);
    batches_.push_back(std::move(names));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    return {};
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Waits (bounded) until n batches arrived; returns the batches seen.
  std::vector<std::vector<std::string>> WaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, seconds{10}, [&] { return batches_.size() >= n; });
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<std::vector<std::string>> batches_;
};

SpanData Named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

TEST(BatchSpanProcessorTest, FullBatchesLeaveAtOnceAndAFullQueueDrops) {
  auto exporter = std::make_shared<BatchRecorder>();
  exporter->Hold(true);
  BatchSpanProcessor processor(exporter, {.maxQueue = 4, .maxBatch = 2, .interval = seconds{3600}});
  processor.OnEnd(Named("a"));
  processor.OnEnd(Named("b"));
  // The worker is now stuck exporting {a, b}: four spans fit behind it, three more do not.
  ASSERT_EQ(exporter->WaitBatches(1).size(), 1u);
  for (const char* name : {"c", "d", "e", "f", "x", "y", "z"}) processor.OnEnd(Named(name));
  EXPECT_EQ(processor.Dropped(), 3u);
  exporter->Hold(false);
  using Batch = std::vector<std::string>;
  EXPECT_THAT(exporter->WaitBatches(3),
              ElementsAre(Batch{"a", "b"}, Batch{"c", "d"}, Batch{"e", "f"}));
}

TEST(BatchSpanProcessorTest, PartialBatchLeavesAfterThePeriod) {
  auto exporter = std::make_shared<BatchRecorder>();
  BatchSpanProcessor processor(
      exporter, {.maxQueue = 16, .maxBatch = 8, .interval = std::chrono::milliseconds{50}});
  const auto start = std::chrono::steady_clock::now();
  processor.OnEnd(Named("lonely"));
  auto batches = exporter->WaitBatches(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0], ElementsAre("lonely"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds{5});
}

TEST(BatchSpanProcessorTest, FlushAndDestructionExportWhatWaits) {
  auto exporter = std::make_shared<InMemoryExporter>();
  {
    BatchSpanProcessor processor(exporter,
                                 {.maxQueue = 16, .maxBatch = 8, .interval = seconds{3600}});
    processor.OnEnd(Named("a"));
    processor.OnEnd(Named("b"));
    ASSERT_TRUE(processor.ForceFlush().has_value());
    ASSERT_EQ(exporter->Spans().size(), 2u);
    processor.OnEnd(Named("c"));
  }
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[2].name, "c");
}

// An exporter that takes `delay` over every export, as a collector that answers slowly does.
class SlowExporter final : public SpanExporter {
 public:
  explicit SlowExporter(std::chrono::milliseconds delay) : delay_(delay) {}
  Result<void> Export(std::span<const SpanData> spans) override {
    std::this_thread::sleep_for(delay_);
    exported_ += spans.size();
    return {};
  }
  size_t Exported() const { return exported_; }

 private:
  const std::chrono::milliseconds delay_;
  std::atomic<size_t> exported_ = 0;
};

// A slow collector must not hold the stop (or whichever thread drops the last span of a replaced
// provider) for the length of the whole queue: what waits is exported for a bounded time, then
// the rest is dropped and counted.
TEST(BatchSpanProcessorTest, StopDrainsForABoundedTime) {
  using std::chrono::milliseconds;
  constexpr size_t kQueued = 40;  // 4 s of exports at 100 ms each
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "Shutdown");
    auto exporter = std::make_shared<SlowExporter>(milliseconds{100});
    auto processor = std::make_unique<BatchSpanProcessor>(
        exporter, BatchSpanProcessor::Options{.maxQueue = 64,
                                              .maxBatch = 1,
                                              .interval = std::chrono::hours{1},
                                              .drainLimit = milliseconds{300}});
    for (size_t i = 0; i < kQueued; ++i) processor->OnEnd(Named("s"));
    const auto start = std::chrono::steady_clock::now();
    uint64_t dropped = 0;
    if (destroy) {
      processor.reset();
    } else {
      ASSERT_TRUE(processor->Shutdown().has_value());
      dropped = processor->Dropped();
    }
    // The limit, plus the export under way when it ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds{2});
    EXPECT_GT(exporter->Exported(), 0u);
    EXPECT_LT(exporter->Exported(), kQueued);
    if (!destroy) {
      EXPECT_EQ(exporter->Exported() + dropped, kQueued);
    }
  }
}

// A flush waits for a stuck exporter no longer than the limit, and says it gave up.
TEST(BatchSpanProcessorTest, FlushWaitsForABoundedTime) {
  auto exporter = std::make_shared<BatchRecorder>();
  exporter->Hold(true);
  BatchSpanProcessor processor(exporter, {.maxQueue = 16,
                                          .maxBatch = 8,
                                          .interval = std::chrono::hours{1},
                                          .drainLimit = std::chrono::milliseconds{200}});
  processor.OnEnd(Named("stuck"));
  auto flushed = std::async(std::launch::async, [&] { return processor.ForceFlush(); });
  const bool returned = flushed.wait_for(seconds{5}) == std::future_status::ready;
  exporter->Hold(false);
  EXPECT_TRUE(returned);
  const Result<void> result = flushed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the queued spans were not exported within 200 ms");
}

TEST(BatchSpanProcessorTest, ManyThreadsLoseNothingBelowTheBound) {
  auto exporter = std::make_shared<InMemoryExporter>();
  auto provider = NewBatchProvider(AlwaysOnSampler(), exporter,
                                   {.maxQueue = 4096, .maxBatch = 64, .interval = seconds{3600}});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto tracer = provider->GetTracer("t");
        for (int i = 0; i < 500; ++i) tracer->Start(Context{}, "work").span->End();
      });
    }
  }
  provider.reset();  // the last owner: the processor exports the rest and stops
  EXPECT_EQ(exporter->Spans().size(), 2000u);
}

}  // namespace
}  // namespace ostrel::tracing
