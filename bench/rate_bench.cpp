// What the per-user rate limits keep in memory for each distinct user, and
// what a use costs: a limiter per user in a cache against one table of
// buckets. The heap's own count (mallinfo2) gives the bytes, the allocator's
// overhead included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "vantle/extension/rate/rate.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kUsers = 100'000;

double heapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  return static_cast<double>(mallinfo2().uordblks);
#else
  return static_cast<double>(mallinfo().uordblks);
#endif
}

// The poke replies' limit: one token per 5 minutes, 8 at most, 3 a reply.
void BM_ManagerBytesPerUser(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    const double before = heapBytes();
    auto manager = rate::NewManager(5min, 8, rate::NowFunc(ttl::SteadyNow), rate::Duration(0));
    for (std::int64_t user = 0; user < kUsers; ++user) {
      benchmark::DoNotOptimize(manager->Load(20000 + user)->AcquireN(3));
    }
    bytes = (heapBytes() - before) / kUsers;
  }
  state.counters["bytes/user"] = bytes;
  state.counters["uses/s"] =
      benchmark::Counter(static_cast<double>(kUsers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ManagerBytesPerUser)->Unit(benchmark::kMillisecond);

void BM_BucketsBytesPerUser(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    const double before = heapBytes();
    auto buckets = rate::NewBuckets(5min, 8, rate::NowFunc(ttl::SteadyNow), rate::Duration(0));
    for (std::int64_t user = 0; user < kUsers; ++user) {
      benchmark::DoNotOptimize(buckets->AcquireN(20000 + user, 3));
    }
    bytes = (heapBytes() - before) / kUsers;
  }
  state.counters["bytes/user"] = bytes;
  state.counters["uses/s"] =
      benchmark::Counter(static_cast<double>(kUsers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BucketsBytesPerUser)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
