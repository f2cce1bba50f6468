// Global operator new and delete that keep each block's size in a header before it, so that the
// bytes held (and their peak since a start) are known at every moment.
#include "sheets/heap_peak.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Replaces the program's operator new and delete so that the bytes in use are counted. An
// allocation writes its size in front of the block, adds it to held and raises high if needed; a
// release reads the size back and subtracts it. start() sets base and high to the present count,
// so peak() is what came on top of it. Plain and over-aligned blocks have different headers, so a
// block must be released by the form that matches its allocation.
std::atomic<size_t> held{0}, high{0}, base{0};

constexpr size_t HEADER = 16;  // keeps the block aligned as malloc aligns it

void* take(size_t size) {
  void* raw = std::malloc(size + HEADER);
  if (!raw) throw std::bad_alloc();
  *static_cast<size_t*>(raw) = size;
  size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  size_t top = high.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into top. With now at 100 and top at 80, another
  // thread storing 120 makes the exchange fail, top becomes 120 and the loop ends.
  while (now > top && !high.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + HEADER;
}

void give(void* p) noexcept {
  if (!p) return;
  void* raw = static_cast<char*>(p) - HEADER;
  // The size has to be read before free() gives the header away.
  held.fetch_sub(*static_cast<size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

// Over-aligned blocks: the header sits just before the aligned block and names the malloc'd one.
void* take_aligned(size_t size, std::align_val_t al) {
  size_t align = static_cast<size_t>(al);
  void* raw = std::malloc(size + align + HEADER);
  if (!raw) throw std::bad_alloc();
  // Leaves room for the header and rounds up to a multiple of align, a power of two. For raw
  // 0x1010 and align 64, 0x105F is cut to 0x1040, 48 bytes past raw.
  uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + HEADER + align - 1) & ~(uintptr_t{align} - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  reinterpret_cast<size_t*>(at)[-2] = size;
  size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  size_t top = high.load(std::memory_order_relaxed);
  while (now > top && !high.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return reinterpret_cast<void*>(at);
}

void give_aligned(void* p) noexcept {
  if (!p) return;
  held.fetch_sub(static_cast<size_t*>(p)[-2], std::memory_order_relaxed);
  std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

namespace heap_peak {

void start() {
  size_t now = held.load();
  base.store(now);
  high.store(now);
}

size_t peak() {
  size_t h = high.load(), b = base.load();
  // The test keeps the subtraction from wrapping round to a huge size.
  return h > b ? h - b : 0;
}

}  // namespace heap_peak

void* operator new(size_t size) { return take(size); }
void* operator new[](size_t size) { return take(size); }
// This form must report failure as null, while take() throws.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
// The size passed in is not needed, as the header holds it.
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void* operator new(size_t size, std::align_val_t al) { return take_aligned(size, al); }
void* operator new[](size_t size, std::align_val_t al) { return take_aligned(size, al); }
void operator delete(void* p, std::align_val_t) noexcept { give_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give_aligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give_aligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give_aligned(p); }
