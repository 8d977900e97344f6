// The process's heap as its allocator sees it: what is in use, what was obtained from the system,
// and how much was allocated since the start, freed bytes included.
//
// The running total is counted where allocation happens: in the agent's own build the C library's
// malloc, calloc and realloc are wrapped by counting versions (one relaxed atomic addition per
// call); in sanitizer builds, whose runtime owns malloc, the runtime's allocation hook counts
// instead. Memory from aligned allocations (memalign and its kin, rare here) is not counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::platform {

struct HeapStats {
  uint64_t inUse = 0;           // bytes allocated and not yet freed
  uint64_t obtained = 0;        // bytes the allocator holds from the operating system
  uint64_t allocatedTotal = 0;  // bytes allocated since the start, freed ones included
};

HeapStats ReadHeap();

// ReadHeap().inUse, for the "memory_alloc" attribute of spans.
uint64_t HeapInUse();

// Bytes allocated since the start (never decreases).
uint64_t AllocatedBytesTotal();

// Settles the allocator for a long-running agent, before any thread starts: at most two arenas
// (the agent's threads rarely allocate at once, and each arena keeps free memory of its own), and
// a fixed threshold above which blocks are mapped on their own and given back when freed (the
// allocator would otherwise raise it after each large free, and keep large batches on its heap).
void TuneAllocator();

// Maps in, in one call, the pages of [p, p + n) that are about to be written, when the range is
// large: a block above the mapping threshold is fresh from the system at each allocation, and
// letting its first writes fault in page after page costs more than the writes themselves
// (several times more in a virtual machine). Best effort: a kernel without the call changes
// nothing.
void PrefaultForWrite(void* p, size_t n);

// Gives memory the allocator keeps free back to the operating system. Cheap to call after large
// releases (a drained backlog, a written buffer); a no-op where the allocator has no such call.
void ReleaseFreeMemory();

}  // namespace ostrel::platform
