/*
 * Puts a batching processor behind the exporter interface, so a slow exporter can be wrapped and
 * its caller only pays for queueing.
 */
#include "platform/tracing/exporters.h"

namespace ostrel::tracing {
namespace {

// An exporter whose Export only queues: the spans leave from the processor's thread.
class BufferedExporter final : public SpanExporter {
 public:
  BufferedExporter(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessor::Options options)
      : processor_(std::move(exporter), options) {}

  Result<void> Export(std::span<const SpanData> spans) override {
    // OnEnd takes its span by value, so each one is copied and the caller's storage may go once
    // this returns.
    for (const SpanData& span : spans) processor_.OnEnd(span);
    // Success even if the full queue dropped spans.
    return {};
  }
  Result<void> Shutdown() override { return processor_.Shutdown(); }

 private:
  BatchSpanProcessor processor_;
};

}  // namespace

std::shared_ptr<SpanExporter> NewBufferedExporter(std::shared_ptr<SpanExporter> exporter,
                                                  BatchSpanProcessor::Options options) {
  return std::make_shared<BufferedExporter>(std::move(exporter), options);
}

}  // namespace ostrel::tracing
