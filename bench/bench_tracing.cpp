// links: ostrel_tracing ostrel_collectdata_system PkgConfig::HTTPLIB
//
// What tracing costs the agent.
//
// Off (the disabled provider, the default): the span code of one collection cycle (the cycle's
// step and one step per source, with their "memory_alloc" readers) against the system source's
// own collect operation, the reference measured in the same run; and one span alone against an
// empty function call. The agent's cycle must not notice the span code.
//
// On, with the batching processor: one span started, given an attribute and ended, with a
// processor whose exporter drops what it gets (the cost on the traced thread); and each
// exporter's encoding of a batch of 512 spans, in spans per second, against a memcpy of the
// same bytes.
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "collectdata/source.h"
#include "collectdata/system/system.h"
#include "counting_sink.h"
#include "platform/heap.h"
#include "platform/tracing.h"
#include "platform/tracing/exporters.h"

namespace {

using ostrel::Context;
namespace tracing = ostrel::tracing;

// The sources a busy host runs in one cycle, each one step under the cycle's.
constexpr int kSourcesPerCycle = 10;

void CycleSpans(const ostrel::collectdata::MemoryAllocReader& read) {
  ostrel::collectdata::Step cycle(Context{}, ostrel::collectdata::kCollectorTracerName, "Collect",
                                  read);
  for (int i = 0; i < kSourcesPerCycle; ++i) {
    ostrel::collectdata::Step source(cycle.context(), "ostrel-agent/collector/system",
                                     "collectSystem", read);
  }
}

void BM_CycleSpans_TracingOff(benchmark::State& state) {
  tracing::SetProvider(nullptr);
  const ostrel::collectdata::MemoryAllocReader read = ostrel::platform::HeapInUse;
  for (auto _ : state) CycleSpans(read);
}
BENCHMARK(BM_CycleSpans_TracingOff);

// Reference: the system source's collect operation, one of the cycle's sources.
void BM_Reference_CollectSystem(benchmark::State& state) {
  tracing::SetProvider(nullptr);
  const auto s = ostrel::collectdata::system::NewSystem(nullptr, "bench-host");
  const ostrel::utils::Tags base = {
      {"hostname", "bench-host"}, {"os", "linux"}, {"osfamily", "debian"}};
  ostrel::bench::CountingSink sink;
  for (auto _ : state) ostrel::collectdata::system::collectSystem(Context{}, s, base, sink);
}
BENCHMARK(BM_Reference_CollectSystem);

void BM_Span_TracingOff(benchmark::State& state) {
  tracing::SetProvider(nullptr);
  for (auto _ : state) {
    auto started = tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
    started.span->SetAttribute("memory_alloc", int64_t{4096});
    started.span->End();
  }
}
BENCHMARK(BM_Span_TracingOff);

[[gnu::noinline]] void Nothing(int64_t value) {
  benchmark::DoNotOptimize(value);
}

// Reference: an empty call.
void BM_Reference_EmptyCall(benchmark::State& state) {
  for (auto _ : state) Nothing(4096);
}
BENCHMARK(BM_Reference_EmptyCall);

// Tracing on: the traced thread's cost of one span through the batching processor. The queue
// is drained by the processor's own thread; a span that finds it full is dropped, which is the
// cheaper path, so the dropped share is reported.
void BM_Span_TracingOnBatch(benchmark::State& state) {
  auto batch = std::make_shared<tracing::BatchSpanProcessor>(
      std::make_shared<tracing::NoopExporter>(), tracing::BatchSpanProcessor::Options{});
  auto provider = std::make_shared<tracing::SdkProvider>(
      tracing::Pipeline{tracing::AlwaysOnSampler(), batch, nullptr});
  tracing::SetProvider(provider);
  for (auto _ : state) {
    auto started = tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
    started.span->SetAttribute("memory_alloc", int64_t{4096});
    started.span->End();
  }
  tracing::SetProvider(nullptr);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(batch->Dropped()) /
                                                 static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Span_TracingOnBatch);

// A batch of 512 spans as one cycle's make them: names, scopes, a parent, attributes.
std::vector<tracing::SpanData> Batch() {
  std::vector<tracing::SpanData> spans(512);
  for (size_t i = 0; i < spans.size(); ++i) {
    tracing::SpanData& s = spans[i];
    s.name = i % 8 == 0 ? "Collect" : "collectSystem";
    s.scope = i % 8 == 0 ? "ostrel-agent/collector" : "ostrel-agent/collector/system";
    for (size_t b = 0; b < 16; ++b) s.context.trace_id[b] = static_cast<uint8_t>(i * 7 + b);
    for (size_t b = 0; b < 8; ++b) s.context.span_id[b] = static_cast<uint8_t>(i * 3 + b + 1);
    s.context.sampled = true;
    s.parent_span_id = spans[i - i % 8].context.span_id;
    s.start = std::chrono::system_clock::now();
    s.end = s.start + std::chrono::milliseconds{3};
    s.attributes = {{"memory_alloc", int64_t{1234567}}};
  }
  return spans;
}

template <std::string (*Encode)(std::span<const tracing::SpanData>, std::string_view)>
void BM_Encode(benchmark::State& state) {
  const std::vector<tracing::SpanData> spans = Batch();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = Encode(spans, tracing::kServiceName);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * spans.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode<tracing::ZipkinJSON>)->Name("BM_Encode512_Zipkin");
BENCHMARK(BM_Encode<tracing::JaegerBatch>)->Name("BM_Encode512_Jaeger");
BENCHMARK(BM_Encode<tracing::OtlpRequest>)->Name("BM_Encode512_Otlp");

// Reference: copying as many bytes as the Zipkin body of the same batch.
void BM_Reference_Memcpy512ZipkinBytes(benchmark::State& state) {
  const std::string body = tracing::ZipkinJSON(Batch(), tracing::kServiceName);
  std::string copy(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 512));
}
BENCHMARK(BM_Reference_Memcpy512ZipkinBytes);

// Export throughput: the batch posted to a Zipkin receiver on loopback that takes it and answers
// 202, one export per iteration (encoding, the request and the answer).
void BM_Export512_ZipkinLoopback(benchmark::State& state) {
  httplib::Server server;
  server.Post("/api/v2/spans",
              [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  auto exporter =
      tracing::NewZipkinExporter(fmt::format("http://127.0.0.1:{}/api/v2/spans", port),
                                 tracing::kServiceName, ostrel::platform::CreateHTTPClient({}));
  const std::vector<tracing::SpanData> spans = Batch();
  size_t failed = 0;
  for (auto _ : state) failed += exporter->Export(spans).has_value() ? 0 : 1;
  server.stop();
  listener.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * spans.size()));
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_Export512_ZipkinLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
