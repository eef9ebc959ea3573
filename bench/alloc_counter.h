// Counts heap allocations of the whole program by replacing the global
// operator new and delete. Replacements may not be inline, so include this
// header from exactly one source file of each benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

// Relaxed: the figure is read between runs, never used to order memory.
inline std::atomic<uint64_t> allocCount{0};

inline uint64_t Allocations() { return allocCount.load(std::memory_order_relaxed); }

// Reports the allocations made since `since` as a per-iteration average.
inline void ReportAllocs(benchmark::State& state, uint64_t since) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(Allocations() - since),
                                                   benchmark::Counter::kAvgIterations);
}

namespace detail {

inline void* allocate(std::size_t size) {
  allocCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

inline void* allocateAligned(std::size_t size, std::align_val_t align) {
  allocCount.fetch_add(1, std::memory_order_relaxed);
  auto a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

// Kept out of line: inlined into a delete next to a replaced new, a bare
// free() draws a false mismatched-allocation warning.
[[gnu::noinline]] inline void deallocate(void* p) noexcept { std::free(p); }

}  // namespace detail
}  // namespace bench

void* operator new(std::size_t size) {
  if (void* p = bench::detail::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = bench::detail::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return bench::detail::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return bench::detail::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = bench::detail::allocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = bench::detail::allocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return bench::detail::allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return bench::detail::allocateAligned(size, align);
}

void operator delete(void* p) noexcept { bench::detail::deallocate(p); }
void operator delete[](void* p) noexcept { bench::detail::deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { bench::detail::deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { bench::detail::deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { bench::detail::deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { bench::detail::deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { bench::detail::deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { bench::detail::deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  bench::detail::deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  bench::detail::deallocate(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  bench::detail::deallocate(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  bench::detail::deallocate(p);
}
