#include "plugins/common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "support/file_time.h"

namespace utils {
namespace {

using vantle::testing::kAfter2038;

class LocalTimeTest : public ::testing::Test {
 protected:
  // Local time is the host's; these read it in UTC+8, where the bot's
  // users live, so the figures below do not depend on the machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};

struct LocalCase {
  const char* name;
  int64_t unixSeconds;
  LocalTime local;
};

TEST_F(LocalTimeTest, ReadsAndMakesDatesOnBothSidesOf2038) {
  const LocalCase cases[] = {
      {"2024", 1717387200, {2024, 6, 3, 1, 12, 0, 0}},
      {"the last second of a 32-bit time_t", 2147483647, {2038, 1, 19, 2, 11, 14, 7}},
      {"the second after it", 2147483648, {2038, 1, 19, 2, 11, 14, 8}},
      {"2040, UTC midnight", kAfter2038, {2040, 3, 1, 4, 8, 0, 0}},
      {"29 February 2040, a Wednesday", 2214117000, {2040, 2, 29, 3, 16, 30, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WallTime t{std::chrono::seconds(c.unixSeconds)};
    LocalTime l = ToLocal(t);
    EXPECT_EQ(l.Year, c.local.Year);
    EXPECT_EQ(l.Month, c.local.Month);
    EXPECT_EQ(l.Day, c.local.Day);
    EXPECT_EQ(l.Weekday, c.local.Weekday);
    EXPECT_EQ(l.Hour, c.local.Hour);
    EXPECT_EQ(l.Minute, c.local.Minute);
    EXPECT_EQ(l.Second, c.local.Second);
    EXPECT_EQ(FromLocal(l.Year, l.Month, l.Day, l.Hour, l.Minute, l.Second), t);
  }
}

TEST(SystemClock, ReadsTheHostsWallTime) {
  // Read around the clock, with the host's own clock at full resolution, so
  // the host's time bounds it. (time() reads a coarser copy of this clock
  // that lags it by up to a tick: at a second's boundary it can still show
  // the second before.)
  const auto host = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::chrono::nanoseconds(std::chrono::seconds(ts.tv_sec)) +
           std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = host();
  const auto now = SystemClock()->Now().time_since_epoch();
  const auto after = host();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace utils
