// A wall clock and a random source that move only when a test moves them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "plugins/common/clock.h"

namespace vantle::testing {

// Sleeps end when the test has moved the clock past their end. Hand it to
// the code under test as a shared_ptr: tasks may sleep on it after a test.
class ManualWallClock final : public utils::Clock {
 public:
  explicit ManualWallClock(utils::WallTime start) : now_(start) {}

  utils::WallTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Sleep(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    auto end = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= end; });
    --sleepers_;
    cv_.notify_all();
  }

  void Set(utils::WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits until at least n sleeps have begun in all (counting ended ones);
  // false when that takes longer than limit.
  bool WaitSleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_ >= n; });
  }
  // Waits until exactly n tasks are asleep.
  bool WaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ == n; });
  }
  size_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  utils::WallTime now_;
  size_t sleepers_ = 0;
  size_t sleeps_ = 0;
};

// Gives the queued draws in order (each reduced modulo n), then 0.
class ScriptedRandom final : public utils::Random {
 public:
  void Push(uint64_t v) {
    std::lock_guard lock(mu_);
    queue_.push_back(v);
  }
  uint64_t Intn(uint64_t n) override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return 0;
    uint64_t v = queue_.front();
    queue_.pop_front();
    return v % n;
  }

 private:
  std::mutex mu_;
  std::deque<uint64_t> queue_;
};

}  // namespace vantle::testing
