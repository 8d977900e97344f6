// The spans of one collection cycle as the agent makes them, on a fake clock, for the exporter
// tests: every exporter must carry names, parent links, attributes, kinds, status and times.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/tracing.h"

namespace ostrel::tracing::testing {

class FakeClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  // 2023-11-14T22:13:20Z, plus a fraction that shows whether sub-second parts survive.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}} +
      std::chrono::microseconds{250};
};

// Hands every export to the exporter under test and keeps a copy, which is what the receiving
// end must show.
class Tee final : public SpanExporter {
 public:
  explicit Tee(std::shared_ptr<SpanExporter> next) : next_(std::move(next)) {}
  Result<void> Export(std::span<const SpanData> spans) override {
    (void)copy.Export(spans);
    return next_->Export(spans);
  }
  Result<void> Shutdown() override { return next_->Shutdown(); }
  InMemoryExporter copy;

 private:
  std::shared_ptr<SpanExporter> next_;
};

// Runs one cycle on `provider`: "Collect" (tracer ostrel-agent/collector) with the child
// "collectSystem" (ostrel-agent/collector/system) and, under it, a failed client request "GET"
// (ostrel-agent/http) with an exception event. The scheduler's spans carry "memory_alloc"; the
// clock moves between steps.
inline void RunCycle(Provider& provider, FakeClock& clock) {
  using std::chrono::milliseconds;
  auto cycle = provider.GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");
  clock.now += milliseconds{3};
  auto system =
      provider.GetTracer("ostrel-agent/collector/system")->Start(cycle.context, "collectSystem");
  clock.now += milliseconds{7};
  auto request =
      provider.GetTracer("ostrel-agent/http")->Start(system.context, "GET", SpanKind::kClient);
  request.span->SetAttribute("http.method", "GET");
  request.span->SetAttribute("http.url", "http://127.0.0.1:1/metrics");
  request.span->SetAttribute("ratio", 0.5);
  request.span->SetAttribute("retry", false);
  clock.now += milliseconds{2};
  request.span->RecordError("connection refused");
  request.span->SetStatusError("connection refused");
  clock.now += milliseconds{1};
  request.span->End();
  system.span->SetAttribute("memory_alloc", int64_t{123456});
  clock.now += milliseconds{5};
  system.span->End();
  cycle.span->SetAttribute("memory_alloc", int64_t{654321});
  clock.now += milliseconds{1};
  cycle.span->End();
}

// The ended span of that name in `spans`; the test fails when there is none.
inline const SpanData& ByName(const std::vector<SpanData>& spans, std::string_view name) {
  for (const SpanData& s : spans) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no span named " + std::string(name));
}

}  // namespace ostrel::tracing::testing
