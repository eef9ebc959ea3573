// A token-bucket rate limiter, and a manager that keeps one limiter per key
// for as long as the key stays in use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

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

// Shared, so handlers that copy it keep it alive.
std::shared_ptr<LimiterManager> NewManager(Duration interval, int burst,
                                           NowFunc now = ttl::SteadyNow,
                                           Duration gcPeriod = ttl::kGcPeriod);

}  // namespace rate
