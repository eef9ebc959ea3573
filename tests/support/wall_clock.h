// A wall clock and a random source that move only when a test moves them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "plugins/common/clock.h"
#include "support/loop_clock.h"

namespace vantle::testing {

// Sleeps of threads and of coroutines alike end when the test has moved the
// clock past their end.
using ManualWallClock = LoopWallClock;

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
