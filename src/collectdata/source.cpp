/*
 * Each way of ending a step leads to EndWithoutMemory, which closes the span once; the End
 * overloads before it decide which figure, if any, is set as memory_alloc first. The destructor
 * calls End, so a step left alone ends with a fresh reading.
 */
#include "collectdata/source.h"

#include <utility>

#include "platform/heap.h"

namespace ostrel::collectdata {

Kept::Kept(const Setup& setup)
    : baseTags(setup.baseTags),
      events(setup.events),
      logger(setup.logger ? setup.logger : logger::Discard()),
      memoryAlloc(setup.memoryAlloc) {}

MemoryAllocReader OrHeapInUse(MemoryAllocReader memoryAlloc) {
  return memoryAlloc ? std::move(memoryAlloc) : MemoryAllocReader(platform::HeapInUse);
}

Step::Step(const Context& parent, std::string_view tracer, std::string_view name,
           MemoryAllocReader memoryAlloc)
    : started_(tracing::GetTracer(tracer)->Start(parent, name)),
      memoryAlloc_(OrHeapInUse(std::move(memoryAlloc))) {}

Step::~Step() {
  End();
}

void Step::End() {
  if (ended_) return;
  // Reading the heap walks the allocator's arenas: not for a span that records nothing.
  if (!started_.span->IsRecording()) return EndWithoutMemory();
  End(memoryAlloc_());
}

void Step::End(uint64_t memoryAlloc) {
  if (ended_) return;
  started_.span->SetAttribute("memory_alloc", memoryAlloc);
  EndWithoutMemory();
}

// The flag is set before the span ends, so a later End or the destructor returns at its own check.
void Step::EndWithoutMemory() {
  if (ended_) return;
  ended_ = true;
  started_.span->End();
}

}  // namespace ostrel::collectdata
