// The persona 棠棠 through the real client and the simulator, with the draws
// chosen by the test. A catch-all matcher after everything shows which
// messages the persona let through.
#include "plugins/tangtang/tangtang.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/bot_world.h"
#include "support/wall_clock.h"
#include "vantle/engine.h"

namespace tangtang {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::ScriptedRandom;

constexpr const char* kUnclaimed = "unclaimed";
constexpr int64_t kPrivate = 0;

class TangTang : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    random = std::make_shared<ScriptedRandom>();
    Options options;
    options.Random = random;
    Register(vantle::DefaultEngine(), options);
    vantle::DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(9999)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() { delete world; }
  void SetUp() override { world->sim.ClearActions(); }

  // The text answered (the catch-all's "unclaimed" included), or "" when
  // nothing was sent. Every matcher here answers, so "" is a fault.
  static std::string say(int64_t group, int64_t user, const std::string& message,
                         const std::vector<uint64_t>& draws = {}) {
    for (uint64_t d : draws) random->Push(d);
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, message);
    } else {
      world->sim.GroupMessage(group, user, message);
    }
    auto sent = world->NextSend(3s);
    if (!sent) return "";
    auto segments = BotWorld::SentMessage(*sent);
    EXPECT_EQ(segments.size(), 1u) << message;
    if (segments.empty() || segments[0].Type != "text") return "?";
    return segments[0].Data.Value("text");
  }

  static BotWorld* world;
  static std::shared_ptr<ScriptedRandom> random;
};
BotWorld* TangTang::world = nullptr;
std::shared_ptr<ScriptedRandom> TangTang::random;

TEST_F(TangTang, AdminsSwitchItWhenAddressedByAnAt) {
  struct Step {
    int64_t group;
    int64_t user;
    std::string message;
    std::string answer;
  };
  const std::vector<Step> steps = {
      // The leading nickname is cut off, leaving 睡吧.
      {kGroupA, kAdmin, "棠棠睡吧", kUnclaimed},
      {kGroupA, kMember, "[CQ:at,qq=10000]棠棠睡吧", kUnclaimed},
      {kGroupA, kAdmin, "[CQ:at,qq=10000]棠棠睡吧", "那晚安咯……"},
      {kGroupA, kMember, "！", kUnclaimed},
      {kGroupA, kMember, "棠棠抱抱我", kUnclaimed},
      {kGroupA, kMember, "。。", kUnclaimed},
      {kPrivate, kSuperUser, "棠棠醒醒", "啊……好困啊……"},
      {kGroupA, kMember, "！", "一个感叹号"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(say(s.group, s.user, s.message), s.answer) << "step " << i << ": " << s.message;
  }
}

TEST_F(TangTang, AFailedChanceLetsTheMessageThrough) {
  struct Case {
    std::string message;
    uint64_t draw;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"。。。", 79, "三个泡泡"},
      {"。。。", 80, kUnclaimed},
      {"棠棠抱抱我", 79, "请不要乱摸"},
      {"棠棠抱抱我", 99, kUnclaimed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(say(kGroupA, kMember, c.message, {c.draw}), c.answer) << c.message << " " << c.draw;
  }
}

// The chance is a plain rule: one draw per event, so the second draw
// belongs to the next message. A rule run twice for one event would take
// both and fail the first message.
TEST_F(TangTang, TheChanceIsDrawnOncePerEvent) {
  random->Push(79);
  random->Push(80);
  EXPECT_EQ(say(kGroupA, kMember, "。。。"), "三个泡泡");
  EXPECT_EQ(say(kGroupA, kMember, "。。。"), kUnclaimed);
  EXPECT_EQ(say(kGroupA, kMember, "。。。"), "三个泡泡");
}

TEST_F(TangTang, BubblesAreCounted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"。", "一个泡泡。。"},
      {"。。", "两个泡泡。"},
      {"。。。", "三个泡泡"},
      {"。。。。", "四个泡泡。。"},
      {"。。。。。", "五个泡泡"},
      {"。。。。。。", "六个泡泡"},
      {"。。。。。。。", kUnclaimed},
      {"。。。吗", kUnclaimed},
      // The pattern is anchored on the raw message, which begins with the at.
      {"[CQ:at,qq=10000]。。", kUnclaimed},
  };
  for (const auto& [message, answer] : cases) {
    EXPECT_EQ(say(kGroupA, kMember, message), answer) << message;
  }
}

TEST_F(TangTang, FixedReplies) {
  struct Case {
    int64_t group;
    std::string message;
    std::vector<uint64_t> draws;  // the chance, then the pick when there are two replies
    std::string answer;
  };
  const std::vector<Case> cases = {
      {kGroupA, "!", {}, "一个感叹号"},
      {kGroupA, "!?", {}, "惊讶"},
      {kGroupA, "？！", {}, "惊讶"},
      {kGroupA, "…", {0, 1}, "啊咧？"},
      {kGroupA, "我不记得了", {}, "忘川河流淌而过"},
      {kGroupA, "今天好累啊", {0, 1}, "摸摸头(๑•́ωก̀๑)"},
      {kGroupA, "好冷", {0, 0}, "多穿点"},
      // Addressed only: by nickname, by an at, or in a private chat.
      {kGroupA, "啾啾", {}, kUnclaimed},
      {kGroupA, "梅波啾啾", {}, "啾啾"},
      {kGroupA, "[CQ:at,qq=10000]卖萌", {}, "(´ฅω•ฅ｀)ﾁﾗｯ"},
      {kGroupA, "mepo可爱", {}, "٩(๑òωó๑)۶"},
      {kGroupA, "mepo可爱吗", {}, kUnclaimed},
      {kGroupA, "棠棠，钉宫三连！", {}, "八嘎hentai无路赛"},
      {kPrivate, "乖", {}, "好饿……先请我吃饭饭"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(say(c.group, kMember, c.message, c.draws), c.answer) << c.message;
  }
}

}  // namespace
}  // namespace tangtang
