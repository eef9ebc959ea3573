#include "vantle/extension/rate/rate.h"

#include <utility>

namespace rate {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

Limiter::Limiter(Duration interval, int burst, NowFunc now)
    : now_(std::move(now)),
      limit_(every(interval)),
      tokens_(burst),
      burst_(burst),
      lastTime_(now_()) {}

bool Limiter::AcquireN(int n) {
  if (n < 0) return false;
  std::lock_guard lock(mu_);
  advance(now_());
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

double Limiter::Tokens() {
  std::lock_guard lock(mu_);
  return tokens_;
}

double Limiter::every(Duration interval) {
  // Whole seconds and the rest apart, so a long interval loses no
  // nanoseconds to the conversion.
  std::int64_t ns = interval.count();
  double seconds =
      static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
  return 1 / seconds;
}

Duration Limiter::durationFromTokens(double tokens) const {
  return Duration(static_cast<std::int64_t>(1e9 * tokens / limit_));
}

double Limiter::tokensFromDuration(Duration d) const {
  std::int64_t ns = d.count();
  double sec = static_cast<double>(ns / kNanosPerSecond) * limit_;
  double nsec = static_cast<double>(ns % kNanosPerSecond) * limit_;
  return sec + nsec / 1e9;
}

void Limiter::advance(TimePoint now) {
  Duration elapsed = now - lastTime_;
  // A clock that stepped back must not take tokens away.
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  Duration cap = durationFromTokens(burst_ - tokens_);
  if (elapsed >= cap) {
    // Adding the refill for cap would give burst but for rounding, and a count
    // a rounding error short of burst would stay there for ever: its cap
    // truncates to zero nanoseconds.
    tokens_ = burst_;
  } else {
    tokens_ += tokensFromDuration(elapsed);
    if (tokens_ > burst_) tokens_ = burst_;
  }
  lastTime_ = now;
}

std::shared_ptr<Limiter> NewLimiter(Duration interval, int burst, NowFunc now) {
  return std::make_shared<Limiter>(interval, burst, std::move(now));
}

LimiterManager::LimiterManager(Duration interval, int burst, NowFunc now, Duration gcPeriod)
    : limiters_(interval * burst, now, gcPeriod),
      interval_(interval),
      burst_(burst),
      now_(std::move(now)) {}

std::shared_ptr<Limiter> LimiterManager::Load(std::int64_t key) {
  std::lock_guard lock(loadMu_);
  if (auto found = limiters_.Get(key)) return *found;
  auto limiter = NewLimiter(interval_, burst_, now_);
  limiters_.Set(key, limiter);
  return limiter;
}

std::shared_ptr<LimiterManager> NewManager(Duration interval, int burst, NowFunc now,
                                           Duration gcPeriod) {
  return std::make_shared<LimiterManager>(interval, burst, std::move(now), gcPeriod);
}

}  // namespace rate
