// What every source shares: the interface through which the collector builds and calls it, what
// the collector hands each source it builds, and the traced step of a collection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configurator/configurator.h"
#include "eventmanager/sink.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/tracing.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"
#include "utils/tags.h"

namespace ostrel::collectdata {

// Name of the collector's tracer, which holds the cycle's "Collect" span; the sources' tracer
// names start with it.
inline constexpr std::string_view kCollectorTracerName = "ostrel-agent/collector";

// Bytes of heap memory the agent holds now, for the "memory_alloc" attribute of the collection's
// spans. The collector hands every source the same reader, so that the figures of one cycle come
// from one place (and a test can fake them all at once); empty means platform::HeapInUse.
using MemoryAllocReader = std::function<uint64_t()>;

// What the collector gives each source it builds. The references hold only while the source is
// being built (a source copies what it keeps); the shared objects live as long as the collector.
struct Setup {
  const configurator::CollectConfig& config;
  // "hostname", "os", "osfamily" and the configured tags, fixed before any source is built.
  const utils::Tags& baseTags;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<eventmanager::EventSink> events;
  // The process cache shared by every source that looks processes up.
  std::shared_ptr<utils::Processes> processes;
  std::shared_ptr<platform::Clock> clock;
  // `output.retention.store_path`, where the log source keeps its position file.
  std::string retentionPath;
  MemoryAllocReader memoryAlloc;
};

// What a source keeps of its Setup for every cycle: the tags its metrics start from, where they
// go, the log (never null: logger::Discard() when the setup has none) and the reader of its
// spans' "memory_alloc".
struct Kept {
  explicit Kept(const Setup& setup);
  const utils::Tags baseTags;
  const std::shared_ptr<eventmanager::EventSink> events;
  const std::shared_ptr<logger::Logger> logger;
  const MemoryAllocReader memoryAlloc;
};

// One configured source as the collector sees it: built once, when the collector starts, then
// called once per cycle, always from the collector's thread.
class Source {
 public:
  virtual ~Source() = default;

  // One collection under the cycle's span in `ctx`. Never fails: a failure is logged, what could
  // be read is queued, and the cycle goes on with the next source.
  virtual void Collect(const Context& ctx) = 0;

  // Sources with threads of their own (the log followers) start them before the first cycle and
  // wait for them when the collector stops.
  virtual void Run(const Context& ctx) { (void)ctx; }
  virtual void Wait() {}
};

// Builds a configured source; an error of its preparation is returned unchanged and stops the
// collector from starting.
using SourceFactory = Result<std::unique_ptr<Source>> (*)(const Setup& setup);

// One traced step of a collection: a span named `name` of the tracer `tracer`, child of the span
// in `parent`, that gets "memory_alloc" from the reader and ends on every way out of the scope
// that holds it. A source's instance (a configured process, a followed file, a broker module)
// is one step under the source's own.
class Step {
 public:
  Step(const Context& parent, std::string_view tracer, std::string_view name,
       MemoryAllocReader memoryAlloc);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // The context of what runs under the step.
  const Context& context() const { return started_.context; }

  // Ends the step now, with a fresh reading.
  void End();
  // Ends with this figure as "memory_alloc" instead of a fresh reading.
  void End(uint64_t memoryAlloc);
  // Ends without "memory_alloc".
  void EndWithoutMemory();

 private:
  tracing::StartedSpan started_;
  MemoryAllocReader memoryAlloc_;
  bool ended_ = false;
};

// The reader itself, or platform::HeapInUse when it is empty.
MemoryAllocReader OrHeapInUse(MemoryAllocReader memoryAlloc);

}  // namespace ostrel::collectdata
