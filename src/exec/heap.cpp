// The allocator's settings and the giving back of free memory, on glibc's malloc.
#include "exec/heap.hpp"

#include <malloc.h>

#include <atomic>

namespace vantolo::exec {

namespace {

// Two pools: the command thread and one worker allocate at the same time often enough that one
// pool would make them wait on each other; more pools only keep more freed blocks.
constexpr int HEAP_POOLS = 2;
// A block this big or bigger (a list's or a report's text) is mapped on its own and unmapped when
// freed. Fixing the bound also stops glibc raising it to the biggest block freed.
constexpr int MAPPED_APART_FROM = 4 * 1024 * 1024;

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
