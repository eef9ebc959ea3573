// The program under a flood of events whose handlers wait on calls that the
// OneBot side holds back: the events under way are bounded by its settings,
// the rest is dropped and told, no wait takes a thread, and the memory goes
// back once the flood has passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTLE_SANITIZED 1
#endif
#endif

namespace vantle::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;

constexpr int64_t kGroup = 100001;
constexpr int64_t kOwner = 20001;  // the group's owner, a super user of the bot
constexpr int64_t kMember = 20003;

// The first action of that name within limit, the others before it dropped.
bool answeredHelp(onebot_sim::Server& sim, std::chrono::milliseconds limit) {
  auto sent = sim.NextAction("send_private_msg", limit);
  return sent &&
         message::ParseMessageValue(sent->Params["message"]).ExtractPlainText() == HelpText();
}

// Asks to make the member an admin: the reply waits for the member's name.
const std::string kCommand = "升为管理 " + std::to_string(kMember);

// How many replies that name the member came, up to want; each waits at most
// 20 s for the next one.
int namedReplies(onebot_sim::Server& sim, int want) {
  int named = 0;
  while (named < want) {
    auto sent = sim.NextAction("send_group_msg", 20s);
    if (!sent) break;
    if (message::ParseMessageValue(sent->Params["message"]).ExtractPlainText() ==
        "小明 升为了管理~")
      ++named;
  }
  return named;
}

TEST(Flood, BeyondTheBoundOfEventsUnderWayEventsAreDroppedAndTheMemoryGoesBack) {
#ifdef VANTLE_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make resident sizes meaningless";
#endif
  onebot_sim::Server sim;
  std::atomic<bool> holding{false};
  sim.SetScript([&holding](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (!holding || a.Name != "get_group_member_info") return std::nullopt;
    onebot_sim::Answer held;
    held.What = onebot_sim::Answer::Kind::Hold;
    return held;
  });
  sim.Start();
  constexpr int kBound = 1000;
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n[engine]\nmax_queued_events = " +
                               std::to_string(kBound) + "\n");
  Process bot(VANTLE_PROGRAM, {std::to_string(kOwner)}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  sim.PrivateMessage(kOwner, "help");
  ASSERT_TRUE(answeredHelp(sim, 10s)) << bot.Stderr();
  // Rest is the size and the threads of a bot that has once been busy: a
  // first burst of handlers that wait, then their answers.
  holding = true;
  constexpr int kWarmUp = 200;
  for (int i = 0; i < kWarmUp; ++i) sim.GroupMessage(kGroup, kOwner, kCommand);
  ASSERT_TRUE(sim.NextAction("get_group_member_info", 10s));
  std::this_thread::sleep_for(500ms);
  holding = false;
  sim.ClearActions();
  sim.ReleaseHeld();
  ASSERT_EQ(namedReplies(sim, kWarmUp), kWarmUp);
  std::this_thread::sleep_for(2500ms);  // the burst's walks have ended
  const long rest = StatusField(bot.Pid(), "VmRSS");
  const long restThreads = StatusField(bot.Pid(), "Threads");
  ResetPeak(bot.Pid());

  // Each handler waits for the member's name, which is held back: 20,000
  // would take about 94 MB unbounded.
  holding = true;
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) sim.GroupMessage(kGroup, kOwner, kCommand);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bot.Stderr().find(" events dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1500ms);  // the last of the flood is read
  const long peak = StatusField(bot.Pid(), "VmHWM");
  // Every wait is a suspended coroutine: the flood adds no thread.
  EXPECT_EQ(StatusField(bot.Pid(), "Threads"), restThreads);
  const std::string err = bot.Stderr();
  EXPECT_THAT(err, HasSubstr("[WARNING]: event queue full (" + std::to_string(kBound) +
                             " events under way): "));
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);

  // The answers held back reach their calls although the bound is reached:
  // each handler under way replies with the name, and no more than those.
  holding = false;
  sim.ClearActions();
  sim.ReleaseHeld();
  const int named = namedReplies(sim, kBound);
  EXPECT_EQ(named, kBound);
  EXPECT_EQ(sim.NextAction("send_group_msg", 1s), std::nullopt);
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    sim.ClearActions();
    sim.PrivateMessage(kOwner, "help");
    answered = answeredHelp(sim, 2s);
  }
  EXPECT_TRUE(answered) << bot.Stderr().substr(err.size());

  // Given back within a few looks after the last handler ended.
  long after = StatusField(bot.Pid(), "VmRSS");
  deadline = std::chrono::steady_clock::now() + 20s;
  while (after > rest * 6 / 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    after = StatusField(bot.Pid(), "VmRSS");
  }
  std::printf("flood of %d events, bound %d: rest %ld kB, peak %ld kB, after %ld kB, %ld threads\n",
              kFlood, kBound, rest, peak, after, restThreads);
  // The bound's events at several times their measured size, with room for
  // the connection's buffers: far below the unbounded flood.
  EXPECT_LT(peak - rest, kBound * 16 + 24 * 1024) << "peak " << peak << " kB, rest " << rest;
  EXPECT_LE(after, rest * 6 / 5) << "after " << after << " kB, rest " << rest;
}

}  // namespace
}  // namespace vantle::app
