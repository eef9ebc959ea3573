// Reminders firing through the real client and the simulator, on a wall
// clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "plugins/common/msgext.h"
#include "plugins/timer/timer.h"
#include "support/bot_world.h"
#include "support/log_capture.h"
#include "timer_rig.h"

namespace timer {
namespace {

using namespace std::chrono_literals;
using testing::MakeTimer;
using testing::TimerRig;
using utils::FromLocal;
using vantle::testing::BotWorld;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;

// The bot and simulator are built once for the suite and shared by its tests, while each test
// makes its own TimerRig. Actions left over from one test would be counted in the next, so SetUp
// clears them.
class TimerSchedule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() { delete world; }
  void SetUp() override { world->sim.ClearActions(); }

  // Every action the bot has made so far. A pass waits for the answer to
  // its send, so after a pass its send is already here.
  static std::vector<onebot_sim::Action> sent() {
    // Reading takes the actions out, so each call returns just those made since the previous one.
    // The zero timeout ends the loop as soon as nothing is queued.
    std::vector<onebot_sim::Action> out;
    while (auto a = world->sim.NextAction(0ms)) out.push_back(*a);
    return out;
  }

  static inline BotWorld* world = nullptr;
};

// passes and sends run in parallel and need the same length. The first pass is the one made by
// registering the timer, the others follow from moving the clock.
struct FiringCase {
  const char* name;
  Timer timer;
  std::vector<utils::WallTime> passes;  // the local time of each pass
  std::vector<size_t> sends;            // sends expected in each
};

TEST_F(TimerSchedule, AReminderFiresOnlyWhenEveryPartMatches) {
  const FiringCase cases[] = {
      {"8:30 every day",
       MakeTimer(-1, -1, 0, 8, 30, "a", kGroupA),
       {FromLocal(2024, 6, 3, 8, 29, 30), FromLocal(2024, 6, 3, 8, 30, 30),
        FromLocal(2024, 6, 3, 8, 31, 30), FromLocal(2024, 6, 4, 8, 30, 0)},
       {0, 1, 0, 1}},
      {"every minute",
       MakeTimer(-1, -1, 0, -1, -1, "a", kGroupA),
       {FromLocal(2024, 6, 3, 12, 0), FromLocal(2024, 6, 3, 12, 1), FromLocal(2024, 7, 9, 3, 7)},
       {1, 1, 1}},
      {"day 0, any weekday",
       MakeTimer(-1, 0, -1, 9, 0, "a", kGroupA),
       {FromLocal(2024, 6, 1, 9, 0), FromLocal(2024, 6, 2, 9, 0), FromLocal(2024, 6, 3, 9, 0)},
       {1, 1, 1}},
      {"Sundays",
       MakeTimer(-1, 0, 0, -1, -1, "a", kGroupA),
       {FromLocal(2024, 6, 1, 12, 0), FromLocal(2024, 6, 2, 12, 0), FromLocal(2024, 6, 3, 12, 0)},
       {0, 1, 0}},
      {"Wednesdays at 7",
       MakeTimer(-1, 0, 3, 7, -1, "a", kGroupA),
       {FromLocal(2024, 6, 5, 6, 59), FromLocal(2024, 6, 5, 7, 0), FromLocal(2024, 6, 6, 7, 0)},
       {0, 1, 0}},
      {"the 31st",
       MakeTimer(-1, 31, 0, -1, -1, "a", kGroupA),
       {FromLocal(2024, 6, 30, 12, 0), FromLocal(2024, 7, 1, 12, 0), FromLocal(2024, 7, 31, 12, 0)},
       {0, 0, 1}},
      {"February",
       MakeTimer(2, -1, 0, -1, -1, "a", kGroupA),
       {FromLocal(2024, 2, 10, 12, 0), FromLocal(2024, 3, 10, 12, 0)},
       {1, 0}},
      {"the 15th at 8",
       MakeTimer(-1, 15, 0, 8, -1, "a", kGroupA),
       {FromLocal(2024, 6, 15, 8, 0), FromLocal(2024, 6, 15, 9, 30), FromLocal(2024, 6, 16, 8, 0)},
       {1, 0, 0}},
      {"Wednesdays of February at 7, after 2038",
       MakeTimer(2, 0, 3, 7, 0, "a", kGroupA),
       {FromLocal(2040, 2, 28, 7, 0), FromLocal(2040, 2, 29, 7, 0), FromLocal(2040, 3, 7, 7, 0)},
       {0, 1, 0}},
  };
  for (const FiringCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimerRig rig(c.passes[0]);
    rig.Start();
    std::vector<size_t> sends;
    rig.Register({c.timer});
    sends.push_back(sent().size());
    for (size_t i = 1; i < c.passes.size(); ++i) {
      rig.PassAt(c.passes[i], 1);
      sends.push_back(sent().size());
    }
    EXPECT_EQ(sends, c.sends);
  }
}

// A board without a clock battery steps its clock when the time server first
// answers; a pass may also come a little late. Every minute is tested once:
// one skipped is sent late (up to ten minutes late, with a line), one
// repeated is not sent again.
TEST_F(TimerSchedule, AWallClockStepNeitherLosesNorRepeatsAReminder) {
  struct Case {
    const char* name;
    std::vector<utils::WallTime> passes;
    std::vector<size_t> sends;
    const char* line;  // logged once, when not empty
  };
  const Timer t = MakeTimer(-1, -1, 0, 8, 30, "a", kGroupA);
  const auto at = [](int h, int m, int sec) { return FromLocal(2024, 6, 3, h, m, sec); };
  const Case cases[] = {
      {"237 s forward over its minute",
       {at(8, 28, 10), at(8, 29, 10), at(8, 34, 7), at(8, 35, 7)},
       {0, 0, 1, 0},
       "[群管]计时器-1月-1日0周8:30: its time 2024-06-03 08:30 was passed over; it is sent at "
       "2024-06-03 08:34"},
      {"a pass that came late",
       {at(8, 29, 59), at(8, 31, 0), at(8, 32, 0)},
       {0, 1, 0},
       "its time 2024-06-03 08:30 was passed over"},
      {"forward by more than ten minutes past it",
       {at(8, 29, 0), at(8, 41, 0), at(8, 42, 0)},
       {0, 0, 0},
       "its time 2024-06-03 08:30 is past by more than 10 minutes and is not sent"},
      {"forward onto its minute",
       {at(8, 10, 0), at(8, 30, 5), at(8, 31, 5)},
       {0, 1, 0},
       ""},
      {"120 s back after it fired",
       {at(8, 30, 10), at(8, 31, 10), at(8, 29, 10), at(8, 30, 10), at(8, 31, 10), at(8, 32, 10)},
       {1, 0, 0, 0, 0, 0},
       ""},
      {"an hour back (summer time ends)",
       {at(8, 30, 0), at(7, 31, 0), at(8, 30, 0), at(8, 31, 0)},
       {1, 0, 0, 0},
       ""},
      {"back by three hours: the clock is taken as it is",
       {at(8, 30, 0), at(5, 30, 0), at(8, 30, 0)},
       {1, 0, 1},
       "the clock went back from 2024-06-03 08:30 to 2024-06-03 05:30; it goes on from now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::testing::LogCapture log;
    TimerRig rig(c.passes[0], 0ms, /*steadySleeps=*/true);
    rig.Start();
    std::vector<size_t> sends;
    rig.Register({t});
    sends.push_back(sent().size());
    for (size_t i = 1; i < c.passes.size(); ++i) {
      rig.PassAt(c.passes[i], 1);
      sends.push_back(sent().size());
    }
    EXPECT_EQ(sends, c.sends);
    const auto lines = log.Matching("[群管]计时器");
    if (*c.line == 0) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
  }
}

TEST_F(TimerSchedule, SendsAnAtAllTheTextAndThePicture) {
  struct Case {
    Timer timer;
    std::string action, target;
    int64_t id;
    vantle::message::Message message;
  };
  // The group id picks the action: a nonzero one gives send_group_msg, 0 gives send_private_msg to
  // user 0. The picture is expected only where a url is set.
  const Case cases[] = {
      {[] {
         Timer t = MakeTimer(-1, -1, 0, -1, -1, "起床&#91;了&#93;", kGroupA);
         t.set_url("https://x.cn/a.png");
         return t;
       }(),
       "send_group_msg",
       "group_id",
       kGroupA,
       {msgext::AtAll(), vantle::message::Text("起床&#91;了&#93;"),
        msgext::ImageNoCache("https://x.cn/a.png")}},
      {MakeTimer(-1, -1, 0, -1, -1, "b", kGroupB),
       "send_group_msg",
       "group_id",
       kGroupB,
       {msgext::AtAll(), vantle::message::Text("b")}},
      // Set in a private chat.
      {MakeTimer(-1, -1, 0, -1, -1, "c", 0),
       "send_private_msg",
       "user_id",
       0,
       {msgext::AtAll(), vantle::message::Text("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timer.alert());
    TimerRig rig(FromLocal(2024, 6, 3, 12, 0));
    rig.Start();
    rig.Register({c.timer});
    auto actions = sent();
    // This has to stop the test on failure, since the lines below index actions[0].
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].Name, c.action);
    EXPECT_EQ(actions[0].Params[c.target], c.id);
    EXPECT_EQ(BotWorld::SentMessage(actions[0]), c.message);
  }
}

TEST_F(TimerSchedule, ATimerWithTheSameKeyReplacesAndStopsTheOlder) {
  const auto noon = FromLocal(2024, 6, 3, 12, 0);
  TimerRig rig(noon);
  rig.Start();
  // Both timers match any time and differ only in alert and group, which are not part of the key,
  // so the second takes the place of the first.
  rig.Register({MakeTimer(-1, -1, 0, -1, -1, "old", kGroupA)});
  rig.Register({MakeTimer(-1, -1, 0, -1, -1, "new", kGroupB)});
  auto first = sent();
  // Each timer sends once in its own first pass at noon, before and after the replacement.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(BotWorld::SentText(first[0]), "old");
  EXPECT_EQ(BotWorld::SentText(first[1]), "new");

  // Only the newer loop sleeps again. The older one wakes, finds itself replaced and ends, so
  // waiting for two passes here would fail.
  rig.PassAt(noon + 1min, 1);
  // This waits a while for an unexpected pass, so it comes before sent() to let a late send from
  // the older loop be counted.
  EXPECT_TRUE(rig.NoMorePasses());
  auto next = sent();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Params["group_id"], kGroupB);
  EXPECT_EQ(BotWorld::SentText(next[0]), "new");

  const std::string key = "-1月-1日0周-1:-1";
  EXPECT_EQ(rig.module->Keys(), (std::vector<std::string>{key}));
  // Register saves by default, so the file must hold the replacement as well, under the same
  // single key.
  TimersMap file = DecodeTimersMap(rig.FileBytes());
  ASSERT_EQ(file.timers_size(), 1);
  EXPECT_EQ(file.timers().at(key).alert(), "new");
  EXPECT_EQ(file.timers().at(key).grpid(), static_cast<uint64_t>(kGroupB));
}

TEST_F(TimerSchedule, ACancelledTimerSendsNothingMore) {
  const auto noon = FromLocal(2024, 6, 3, 12, 0);
  TimerRig rig(noon);
  rig.Start();
  const Timer t = MakeTimer(-1, -1, 0, -1, -1, "a", kGroupA);
  rig.Register({t});
  // This also empties the queue, so the check at the end sees only what was sent after the
  // cancellation.
  EXPECT_EQ(sent().size(), 1u);
  ASSERT_TRUE(rig.Cancel(GetTimerInfo(t)));
  EXPECT_TRUE(rig.module->Keys().empty());

  // With 0 active loops this waits for no pass. The next line is what waits for the woken loop to
  // end.
  rig.PassAt(noon + 1min, 0);
  EXPECT_TRUE(rig.clock->WaitSleepers(0));
  EXPECT_TRUE(rig.NoMorePasses());
  EXPECT_TRUE(sent().empty());
}

TEST_F(TimerSchedule, StartRegistersTheStoredTimersWhichFireAtOnceAndKeepRunning) {
  const auto noon = FromLocal(2024, 6, 3, 12, 0);
  const Timer one = MakeTimer(-1, -1, 0, -1, -1, "one", kGroupA);
  const Timer two = MakeTimer(-1, -1, 0, 12, -1, "two", kGroupB);
  // Its time matches noon exactly, so only the cleared enable flag can keep it silent.
  Timer off = MakeTimer(-1, -1, 0, 12, 0, "off", kGroupA);
  off.set_enable(false);
  TimersMap stored;
  for (const Timer& t : {one, two, off}) (*stored.mutable_timers())[GetTimerInfo(t)] = t;
  TimerRig rig(noon);
  // The file has to be in place before Start, which loads it.
  rig.WriteFile(stored.SerializeAsString());
  const std::string before = rig.FileBytes();

  // Two of the three stored timers are enabled, and only those make a first pass to wait for.
  rig.Start(2);
  auto lines = rig.Lines(3);
  // Protobuf maps have no defined iteration order, so the lines are sorted before they are
  // compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[群管]注册计时器[false]" + GetTimerInfo(off),
                                             "[群管]注册计时器[true]" + GetTimerInfo(one),
                                             "[群管]注册计时器[true]" + GetTimerInfo(two)}));
  auto texts = [] {
    std::vector<std::string> out;
    for (const auto& a : sent()) out.push_back(BotWorld::SentText(a));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
  // The disabled timer is in the table too, although it has no running loop.
  EXPECT_EQ(rig.module->Keys().size(), 3u);

  // Registering a stored timer did not disable it.
  rig.PassAt(noon + 1min, 2);
  // At 12:01 both still match: "one" takes any time and "two" any minute of hour 12.
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(rig.FileBytes(), before);  // registrations at start do not save
}

}  // namespace
}  // namespace timer
