// The host as the collector calls it.
#include <utility>

#include "collectdata/system/system.h"

namespace ostrel::collectdata::system {

SystemSource::SystemSource(System system, utils::Tags baseTags,
                           std::shared_ptr<eventmanager::EventSink> events,
                           MemoryAllocReader memoryAlloc)
    : system_(std::move(system)),
      baseTags_(std::move(baseTags)),
      events_(std::move(events)),
      memoryAlloc_(std::move(memoryAlloc)) {}

// The same System serves each cycle, so what it caches in one is there for the next. The sink is
// dereferenced without a check, so events_ must not be null.
void SystemSource::Collect(const Context& ctx) {
  collectSystem(ctx, system_, baseTags_, *events_, memoryAlloc_);
}

}  // namespace ostrel::collectdata::system
