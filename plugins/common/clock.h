// The wall clock and the random source of the plugins. Every read of the
// local time and every random draw goes through these, so tests choose the
// minute, the hour and the draw instead of waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace utils {

using WallTime = std::chrono::system_clock::time_point;

// One moment in the host's local time zone.
struct LocalTime {
  int Year = 1970;
  int Month = 1;    // 1 to 12
  int Day = 1;      // 1 to 31
  int Weekday = 4;  // 0 Sunday to 6 Saturday
  int Hour = 0;     // 0 to 23
  int Minute = 0;
  int Second = 0;
};

LocalTime ToLocal(WallTime t);
// The moment of a local date and time (the inverse of ToLocal).
WallTime FromLocal(int year, int month, int day, int hour, int minute, int second = 0);

// Safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  // Sleeps for d as this clock counts it.
  virtual void Sleep(std::chrono::milliseconds d) = 0;

  LocalTime Local() { return ToLocal(Now()); }
};

// The host's clock.
std::shared_ptr<Clock> SystemClock();

// Safe for concurrent use.
class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, n); n must be positive.
  virtual uint64_t Intn(uint64_t n) = 0;
};

// A process-wide generator seeded from the system.
std::shared_ptr<Random> SystemRandom();

}  // namespace utils
