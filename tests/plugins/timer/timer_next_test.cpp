// The next minute a reminder fires in, as the timer's loop tests each pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plugins/timer/timer.h"

namespace timer {
namespace {

Timer timerOf(int month, int day, int week, int hour, int minute) {
  Timer t;
  t.set_month(month);
  t.set_day(day);
  t.set_week(week);
  t.set_hour(hour);
  t.set_minute(minute);
  return t;
}

std::string text(const std::optional<utils::LocalTime>& t) {
  if (!t) return "never";
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d w%d", t->Year, t->Month, t->Day, t->Hour,
                t->Minute, t->Weekday);
  return out;
}

TEST(NextFiring, FollowsTheLoopsTestOfEachField) {
  // Monday 21 December 2026, 07:30.
  const utils::LocalTime now{2026, 12, 21, 1, 7, 30, 15};
  struct Case {
    Timer timer;
    std::string next;
  } const cases[] = {
      {timerOf(12, 25, 0, 8, 0), "2026-12-25 08:00 w5"},
      {timerOf(12, 21, 0, 7, 30), "2026-12-21 07:30 w1"},   // this very minute
      {timerOf(12, 21, 0, 7, 29), "2027-12-21 07:29 w2"},   // just gone: next year
      {timerOf(-1, -1, 0, 8, 0), "2026-12-21 08:00 w1"},    // every day
      {timerOf(-1, -1, 0, -1, -1), "2026-12-21 07:30 w1"},  // every minute
      {timerOf(-1, -1, 0, -1, 15), "2026-12-21 08:15 w1"},  // every hour
      {timerOf(-1, 0, 3, 8, 30), "2026-12-23 08:30 w3"},    // Wednesdays
      {timerOf(-1, 0, 0, 9, 0), "2026-12-27 09:00 w0"},     // Sundays
      {timerOf(-1, 0, -1, 6, 0), "2026-12-22 06:00 w2"},    // every day of the week
      {timerOf(1, 1, 0, 0, 0), "2027-01-01 00:00 w5"},
      {timerOf(2, 29, 0, 12, 0), "2028-02-29 12:00 w2"},
      {timerOf(4, 31, 0, 8, 0), "never"},
      {timerOf(-1, -1, 0, 24, 0), "never"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GetTimerInfo(c.timer));
    EXPECT_EQ(text(NextFiring(c.timer, now)), c.next);
  }
}

}  // namespace
}  // namespace timer
