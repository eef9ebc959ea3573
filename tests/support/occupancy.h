// Counters that tests of the thread cap keep inside their handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantle::testing {

// How many handlers hold a thread at once, and the most there ever were.
// Handlers enter where they start or come back from a wait for a later
// event, and leave before such a wait and where they end, so the most seen
// is the most threads that ran jobs at one moment.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> most{0};

  void Enter() {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { --now; }
};

// The first n to arrive wait for each other; any later one passes at once.
// Makes a test fill every place under the cap before it goes on.
class Gathering {
 public:
  explicit Gathering(int n) : n_(n) {}

  // False if the others did not come within patience.
  bool Arrive(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, patience, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int n_;
  int arrived_ = 0;
};

}  // namespace vantle::testing
