/*
 * Converts between time points and the host's local calendar fields, and supplies the real clock
 * and random source behind the two interfaces. SystemClock and SystemRandom each build their
 * object on the first call and hand the same one to later callers, so the random engine's state is
 * shared across threads and guarded by its own lock.
 */
#include "plugins/common/clock.h"

#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace utils {

LocalTime ToLocal(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
                   tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

WallTime FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0: March 2024 goes in as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves it to mktime to decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

namespace {

class HostClock final : public Clock {
 public:
  // Not system_clock::now(): on a 32-bit target libstdc++ was built with a
  // 32-bit time_t, and after January 2038 its clock call fails unnoticed.
  // Built with _TIME_BITS=64, this call is the 64-bit one.
  WallTime Now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class HostRandom final : public Random {
 public:
  uint64_t Intn(uint64_t n) override {
    // A draw changes the engine's state, so callers take turns. Both bounds are inclusive: n = 6
    // draws 0 to 5.
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<HostClock>();
  return clock;
}

std::shared_ptr<Random> SystemRandom() {
  static const auto random = std::make_shared<HostRandom>();
  return random;
}

}  // namespace utils
