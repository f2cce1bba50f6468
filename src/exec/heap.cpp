// The allocator's settings and the giving back of free memory, on glibc's malloc.
#include "exec/heap.hpp"

#include <malloc.h>

#include <atomic>

namespace vantolo::exec {

namespace {

// Two pools: the command thread and one worker allocate at the same time often enough that one
// pool would make them wait on each other; more pools only keep more freed blocks.
constexpr int HEAP_POOLS = 2;
// A block this big or bigger (a phone's large body, a list's or a report's text) is mapped on its
// own and unmapped when freed, so its memory is the system's again at once: the heap is handed back
// at most once a second (connections coming and going ask for it far more often), and a device
// whose bodies of a few MiB keep giving way at the body budget would otherwise leave them resident
// until then, past what the budget lets it hold. Fixing the bound also stops glibc raising it to
// the biggest block freed.
constexpr int MAPPED_APART_FROM = 1 * 1024 * 1024;

std::atomic<std::size_t> given_back{0};

}  // namespace

void bound_heap() {
  (void)mallopt(M_ARENA_MAX, HEAP_POOLS);
  (void)mallopt(M_MMAP_THRESHOLD, MAPPED_APART_FROM);
}

void give_back_heap() {
  (void)malloc_trim(0);
  given_back.fetch_add(1, std::memory_order_relaxed);
}

std::size_t heap_given_back() { return given_back.load(std::memory_order_relaxed); }

}  // namespace vantolo::exec
