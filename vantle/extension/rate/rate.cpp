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

Buckets::Buckets(Duration interval, int burst, NowFunc now, Duration gcPeriod)
    : interval_(interval.count()),
      burst_(burst),
      now_(std::move(now)),
      gcPeriod_(gcPeriod.count()),
      lastPass_(now_().time_since_epoch().count()) {}

Buckets::Slot* Buckets::find(std::int64_t key) {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // Fibonacci hashing: user ids in a row spread over the table.
  std::size_t i =
      static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) &
      mask;
  while (slots_[i].fullAt != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  return &slots_[i];
}

void Buckets::rebuild(std::int64_t now, std::size_t room) {
  std::vector<Slot> old;
  old.swap(slots_);
  std::size_t live = 0;
  for (const Slot& s : old) live += s.fullAt > now ? 1 : 0;
  size_ = 0;
  const std::size_t want = live + room;
  if (want > 0) {
    // At most half full after the keys to come.
    std::size_t capacity = 16;
    while (capacity < 2 * want) capacity *= 2;
    slots_.assign(capacity, Slot{0, kEmpty});
    for (const Slot& s : old) {
      if (s.fullAt <= now) continue;
      *find(s.key) = s;
      ++size_;
    }
  }
  lastPass_ = now;
}

bool Buckets::AcquireN(std::int64_t key, int n) {
  // More than a full bucket holds is never there.
  if (n < 0 || n > burst_) return false;
  std::lock_guard lock(mu_);
  const std::int64_t now = now_().time_since_epoch().count();
  if (now - lastPass_ >= gcPeriod_ && gcPeriod_ > 0) rebuild(now, 0);
  Slot* slot = find(key);
  const std::int64_t held = slot != nullptr && slot->fullAt != kEmpty ? slot->fullAt : kEmpty;
  // The bucket lacks (fullAt - now) / interval tokens; a full one none.
  const std::int64_t from = held > now ? held : now;
  if (from - now > (burst_ - static_cast<std::int64_t>(n)) * interval_) return false;
  if (n == 0) return true;
  if (held == kEmpty) {
    if (2 * (size_ + 1) > slots_.size()) rebuild(now, 1);
    slot = find(key);
    slot->key = key;
    ++size_;
  }
  slot->fullAt = from + n * interval_;
  return true;
}

void Buckets::Collect() {
  std::lock_guard lock(mu_);
  rebuild(now_().time_since_epoch().count(), 0);
}

std::size_t Buckets::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

std::size_t Buckets::Capacity() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::shared_ptr<Buckets> NewBuckets(Duration interval, int burst, NowFunc now,
                                    Duration gcPeriod) {
  return std::make_shared<Buckets>(interval, burst, std::move(now), gcPeriod);
}

std::shared_ptr<LimiterManager> NewManager(Duration interval, int burst, NowFunc now,
                                           Duration gcPeriod) {
  return std::make_shared<LimiterManager>(interval, burst, std::move(now), gcPeriod);
}

}  // namespace rate
