/*
 * Runs steps against an in-memory exporter and compares the finished spans by name, tracer scope
 * and memory_alloc. Counting readers show how many readings were taken. The tracing provider is
 * shared by the whole program, so a test that needs spans holds a SpanCapture declared before its
 * steps, and the capture removes the provider when it goes.
 */
#include "collectdata/source.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tracing.h"

namespace ostrel::collectdata {
namespace {

// Installs a provider that keeps every span, for one test.
class SpanCapture {
 public:
  // The member initializer builds exporter_ before this body runs, so the provider shares an
  // exporter that already exists.
  SpanCapture() {
    tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter_));
  }
  ~SpanCapture() { tracing::SetProvider(nullptr); }

  struct Seen {
    std::string name;
    std::string scope;
    // Empty when the span has no such attribute, which keeps that case apart from a reading of 0.
    std::optional<int64_t> memory;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> Spans() const {
    std::vector<Seen> seen;
    for (const tracing::SpanData& span : exporter_->Spans()) {
      const tracing::AttributeValue* memory = span.FindAttribute("memory_alloc");
      // std::get throws if the attribute is held as another type, so this also checks that the
      // uint64_t figure is stored as int64_t.
      seen.push_back({span.name, span.scope,
                      memory ? std::optional<int64_t>(std::get<int64_t>(*memory)) : std::nullopt});
    }
    return seen;
  }
  std::vector<tracing::SpanData> Data() const { return exporter_->Spans(); }

 private:
  std::shared_ptr<tracing::InMemoryExporter> exporter_ =
      std::make_shared<tracing::InMemoryExporter>();
};

TEST(Step, EndsOnEveryWayOutWithTheReadersFigure) {
  SpanCapture capture;
  uint64_t reads = 0;
  // Successive readings give 1000, 2000, 3000, so a span's figure tells which reading it took.
  const MemoryAllocReader read = [&] { return 1000 * ++reads; };
  {
    Step source(Context{}, "ostrel-agent/collector/test", "collectTest", read);
    for (const char* name : {"first", "failed", "third"}) {
      Step instance(source.context(), "ostrel-agent/collector/test", name, read);
      if (std::string(name) == "failed") continue;  // a way out like any other
    }
    Step kept(source.context(), "ostrel-agent/collector/test", "kept", read);
    kept.End(42);
    kept.End();  // a step ends once
    Step bare(source.context(), "ostrel-agent/collector/test", "bare", read);
    bare.EndWithoutMemory();
  }
  const std::string scope = "ostrel-agent/collector/test";
  // Spans are listed in the order they ended. The three loop steps take readings one to three,
  // "kept" and "bare" take none, and the outer step, destroyed last, takes the fourth: 4000.
  EXPECT_EQ(capture.Spans(), (std::vector<SpanCapture::Seen>{
                                 {"first", scope, 1000},
                                 {"failed", scope, 2000},
                                 {"third", scope, 3000},
                                 {"kept", scope, 42},
                                 {"bare", scope, std::nullopt},
                                 {"collectTest", scope, 4000},
                             }));
  const std::vector<tracing::SpanData> spans = capture.Data();
  // The last span is the outer step, the parent of the others, so the loop stops one short of it.
  for (size_t i = 0; i + 1 < spans.size(); ++i) {
    EXPECT_EQ(spans[i].parent_span_id, spans.back().context.span_id) << spans[i].name;
  }
}

// With tracing off the reading is not taken: it costs a walk of the allocator's arenas, for a
// figure nobody will see.
TEST(Step, UnrecordedStepsReadNothing) {
  tracing::SetProvider(nullptr);
  uint64_t reads = 0;
  {
    Step step(Context{}, "ostrel-agent/collector/test", "collectTest", [&] { return ++reads; });
    Step instance(step.context(), "ostrel-agent/collector/test", "one", [&] { return ++reads; });
    // One step ends by this call and the other by its destructor, so both ways are covered.
    instance.End();
  }
  EXPECT_EQ(reads, 0u);
}

TEST(Step, WithoutAReaderTheHeapInUse) {
  SpanCapture capture;
  { Step step(Context{}, "t", "s", {}); }
  const std::vector<SpanCapture::Seen> spans = capture.Spans();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_TRUE(spans[0].memory.has_value());
  EXPECT_GT(*spans[0].memory, 0);
}

}  // namespace
}  // namespace ostrel::collectdata
