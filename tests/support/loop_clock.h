// A wall clock that moves only when a test moves it, for code that sleeps on
// the loop: a sleep suspends its coroutine and holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "plugins/common/clock.h"
#include "vantle/async.h"

namespace vantle::testing {

// Sleeps end when the test has moved the clock past their end. Hand it to
// the code under test as a shared_ptr: coroutines may sleep on it after a
// test.
class LoopWallClock final : public utils::Clock,
                            public std::enable_shared_from_this<LoopWallClock> {
 public:
  explicit LoopWallClock(utils::WallTime start) : now_(start) {}

  utils::WallTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // A thread's sleep, counted with the coroutines' ones.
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

  // A sleep of the calling coroutine, on the loop.
  static Task<void> Wait(std::shared_ptr<LoopWallClock> self, std::chrono::milliseconds d) {
    Completion<bool> asleep([&](Completion<bool>::Deliver deliver) {
      std::vector<Completion<bool>::Deliver> due;
      {
        std::lock_guard lock(self->mu_);
        ++self->sleepers_;
        ++self->sleeps_;
        self->waiting_.push_back({self->now_ + d, std::move(deliver)});
        due = self->takeDue();
        self->cv_.notify_all();
      }
      for (auto& wake : due) wake(true);
    });
    co_await asleep;
  }

  // What to give as the code's sleep.
  std::function<Task<void>(std::chrono::milliseconds)> Sleeper() {
    return [self = shared_from_this()](std::chrono::milliseconds d) { return Wait(self, d); };
  }

  void Set(utils::WallTime t) {
    move([&] { now_ = t; });
  }
  void Advance(std::chrono::milliseconds d) {
    move([&] { now_ += d; });
  }

  // Waits until at least n sleeps have begun in all (counting ended ones);
  // false when that takes longer than limit.
  bool WaitSleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_ >= n; });
  }
  // Waits until exactly n sleeps are under way.
  bool WaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ == n; });
  }
  size_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  struct Waiting {
    utils::WallTime end;
    Completion<bool>::Deliver wake;
  };

  template <class F>
  void move(F change) {
    std::vector<Completion<bool>::Deliver> due;
    {
      std::lock_guard lock(mu_);
      change();
      due = takeDue();
      cv_.notify_all();
    }
    // Posted to the loop by the deliveries themselves.
    for (auto& wake : due) wake(true);
  }

  // Called with mu_ held.
  std::vector<Completion<bool>::Deliver> takeDue() {
    std::vector<Completion<bool>::Deliver> due;
    std::vector<Waiting> still;
    for (auto& w : waiting_) {
      if (w.end > now_) {
        still.push_back(std::move(w));
      } else {
        due.push_back(std::move(w.wake));
        --sleepers_;
      }
    }
    waiting_ = std::move(still);
    return due;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  utils::WallTime now_;
  size_t sleepers_ = 0;
  size_t sleeps_ = 0;
  std::vector<Waiting> waiting_;
};

}  // namespace vantle::testing
