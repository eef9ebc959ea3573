// A token-bucket rate limiter, and a manager that keeps one limiter per key
// for as long as the key stays in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vantle/extension/ttl/clock.h"
#include "vantle/extension/ttl/ttl.h"

namespace rate {

using ttl::Duration;
using ttl::NowFunc;
using ttl::TimePoint;

// A bucket of at most burst tokens that regains one token per interval. A new
// bucket is full. Safe to share between threads: AcquireN and Tokens take the
// limiter's own lock.
class Limiter {
 public:
  // interval must be positive.
  Limiter(Duration interval, int burst, NowFunc now = ttl::SteadyNow);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  bool Acquire() { return AcquireN(1); }

  // Brings the bucket up to date, then takes n tokens if it holds that many.
  // A refusal takes nothing. A negative n is refused.
  bool AcquireN(int n);

  // The count as of the last AcquireN (or creation), not brought up to date.
  // Takes the lock, so a caller holding Lock() must not call it.
  double Tokens();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // Tokens per second.
  static double every(Duration interval);
  Duration durationFromTokens(double tokens) const;
  double tokensFromDuration(Duration d) const;
  // Requires the lock.
  void advance(TimePoint now);

  std::mutex mu_;
  const NowFunc now_;
  const double limit_;
  double tokens_;
  const int burst_;
  TimePoint lastTime_;
};

std::shared_ptr<Limiter> NewLimiter(Duration interval, int burst, NowFunc now = ttl::SteadyNow);

// One limiter per key (a user id). A key left unused for interval × burst,
// the time an empty bucket takes to fill, is dropped, and its next use gets a
// new full limiter: nothing a user could notice.
class LimiterManager {
 public:
  LimiterManager(Duration interval, int burst, NowFunc now = ttl::SteadyNow,
                 Duration gcPeriod = ttl::kGcPeriod);

  LimiterManager(const LimiterManager&) = delete;
  LimiterManager& operator=(const LimiterManager&) = delete;

  // The limiter of key, created on first use. Concurrent first uses of one
  // key all get the same limiter. Renews the key's time in the cache.
  std::shared_ptr<Limiter> Load(std::int64_t key);

 private:
  // Makes Load's lookup and creation one step. Never held with a limiter's
  // lock; the cache's lock is taken inside it, never the reverse.
  std::mutex loadMu_;
  ttl::Cache<std::int64_t, std::shared_ptr<Limiter>> limiters_;
  const Duration interval_;
  const int burst_;
  const NowFunc now_;
};

// Buckets of one interval and burst for many keys, as LimiterManager's
// limiters behave, each kept as the one time at which its bucket is full
// again: 16 bytes a key in one table instead of a limiter, its lock and a
// cache entry each. A key whose bucket is full again holds nothing a new
// bucket would not, so it is dropped by the next pass (due once a gcPeriod
// on use, or Collect), and the table shrinks with the keys it holds. Safe
// to share between threads.
class Buckets {
 public:
  // interval must be positive.
  Buckets(Duration interval, int burst, NowFunc now = ttl::SteadyNow,
          Duration gcPeriod = ttl::kGcPeriod);

  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;

  // Takes n tokens from key's bucket if it holds that many, as
  // Limiter::AcquireN does. A refusal takes nothing; a negative n is refused.
  bool AcquireN(std::int64_t key, int n);

  // Drops the keys whose buckets are full again and fits the table to the
  // rest.
  void Collect();
  // Keys held, full ones that no pass has dropped yet included.
  std::size_t Size();
  // The table's slots (two per key held or more): what it takes in memory.
  std::size_t Capacity();

 private:
  struct Slot {
    std::int64_t key;
    // When the bucket is full again, in the clock's ticks; kEmpty for none.
    std::int64_t fullAt;
  };
  static constexpr std::int64_t kEmpty = INT64_MIN;

  // Requires the lock.
  Slot* find(std::int64_t key);
  void rebuild(std::int64_t now, std::size_t room);

  std::mutex mu_;
  const std::int64_t interval_;
  const int burst_;
  const NowFunc now_;
  const std::int64_t gcPeriod_;
  std::int64_t lastPass_;
  std::size_t size_ = 0;
  std::vector<Slot> slots_;  // a power of two long, or empty
};

std::shared_ptr<Buckets> NewBuckets(Duration interval, int burst, NowFunc now = ttl::SteadyNow,
                                    Duration gcPeriod = ttl::kGcPeriod);

// Shared, so handlers that copy it keep it alive.
std::shared_ptr<LimiterManager> NewManager(Duration interval, int burst,
                                           NowFunc now = ttl::SteadyNow,
                                           Duration gcPeriod = ttl::kGcPeriod);

}  // namespace rate
