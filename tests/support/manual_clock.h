// A monotonic clock that moves only when a test moves it.
#pragma once

#include <atomic>
#include <memory>

#include "vantle/extension/ttl/clock.h"

namespace vantle::testing {

class ManualClock {
 public:
  ttl::TimePoint Now() const { return ttl::TimePoint(ttl::Duration(state_->load())); }

  void Advance(ttl::Duration d) { state_->fetch_add(d.count()); }

  // The clock to hand to the code under test. It shares the clock's state, so
  // it stays valid even if the code outlives this object.
  ttl::NowFunc Func() const {
    return [state = state_] { return ttl::TimePoint(ttl::Duration(state->load())); };
  }

 private:
  // Starts well away from the clock's epoch, as a real steady clock does.
  std::shared_ptr<std::atomic<ttl::Duration::rep>> state_ =
      std::make_shared<std::atomic<ttl::Duration::rep>>(
          ttl::Duration(std::chrono::hours(1000)).count());
};

}  // namespace vantle::testing
