// The monotonic clock of the extensions. Every read of the current time by a
// cache or a limiter goes through a NowFunc, so tests can move time by hand.
#pragma once

#include <chrono>
#include <functional>

namespace ttl {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// Must be safe to call from any thread and never go backwards.
using NowFunc = std::function<TimePoint()>;

inline TimePoint SteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace ttl
