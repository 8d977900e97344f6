#include "platform/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's allocator interface. Declared here because the compiler ships no
// header for it.
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_heap_size();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#else
#include <malloc.h>
// The C library's own allocator entry points, which the counting wrappers below call.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
}
#endif

namespace {

// Bytes allocated since the start. Zero-initialised before any code runs, so the wrappers may
// count allocations made before static constructors.
constinit std::atomic<uint64_t> allocated{0};

inline void Count(size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
}

#ifdef OSTREL_SANITIZER_ALLOCATOR
void OnMalloc(const volatile void*, size_t size) {
  Count(size);
}
void OnFree(const volatile void*) {}

// Installed as early as static construction allows. What was allocated before and is still in
// use counts as allocated; what came and went before is not seen.
int InstallHooks() {
  Count(__sanitizer_get_current_allocated_bytes());
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}
[[maybe_unused]] const int hooks = InstallHooks();
#endif

}  // namespace

#ifndef OSTREL_SANITIZER_ALLOCATOR
// Defined in the executable, these take the place of the C library's for every library of the
// process; each counts and hands over to the C library's allocator. realloc counts the whole new
// size, as a fresh allocation would.
extern "C" {
void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  size_t bytes;
  if (!__builtin_mul_overflow(count, size, &bytes)) Count(bytes);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  Count(size);
  return __libc_realloc(pointer, size);
}
}
#endif

namespace ostrel::platform {

HeapStats ReadHeap() {
#ifdef OSTREL_SANITIZER_ALLOCATOR
  return {__sanitizer_get_current_allocated_bytes(), __sanitizer_get_heap_size(),
          AllocatedBytesTotal()};
#else
  // mallinfo2 sums every arena (mallinfo's int fields wrap past 2 GiB). Large blocks are mapped
  // on their own (hblkhd), outside the arenas, and count both as in use and as obtained.
  const struct mallinfo2 info = ::mallinfo2();
  return {static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd),
          static_cast<uint64_t>(info.arena) + static_cast<uint64_t>(info.hblkhd),
          AllocatedBytesTotal()};
#endif
}

uint64_t HeapInUse() {
  return ReadHeap().inUse;
}

uint64_t AllocatedBytesTotal() {
  return allocated.load(std::memory_order_relaxed);
}

void TuneAllocator() {
#ifndef OSTREL_SANITIZER_ALLOCATOR
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void PrefaultForWrite(void* p, size_t n) {
  // Only worth a system call for blocks the allocator maps on their own.
  constexpr size_t kWorthIt = 256 << 10;
  if (n < kWorthIt) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
}

void ReleaseFreeMemory() {
#ifndef OSTREL_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace ostrel::platform
