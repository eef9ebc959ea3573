// Name calls, pokes and the group air-conditioner, through the real client
// and the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/chat/chat.h"
#include "support/bot_world.h"
#include "support/manual_clock.h"
#include "support/wall_clock.h"
#include "vantle/engine.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::kBot;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::kMember;
using vantle::testing::ManualClock;
using vantle::testing::ScriptedRandom;

constexpr int64_t kGroupC = 100003;
constexpr int64_t kPrivate = 0;  // a "group" of 0 stands for a private chat below

class ChatReactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    random = std::make_shared<ScriptedRandom>();
    limiterClock = new ManualClock();
    Options options;
    options.Random = random;
    options.ReplyPause = 5ms;
    options.Now = limiterClock->Func();
    RegisterReactions(vantle::DefaultEngine(), options);
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    delete world;
    delete limiterClock;
  }
  void SetUp() override { world->sim.ClearActions(); }

  // How long to wait for an answer: a silence is awaited briefly.
  static std::chrono::milliseconds patience(const std::optional<std::string>& expected) {
    return expected ? 3000ms : 300ms;
  }

  // The text the bot answers in the chat, or nullopt when it stays quiet.
  // Fails the test when the answer goes anywhere else.
  static std::optional<std::string> nextReply(int64_t group, int64_t user,
                                              std::chrono::milliseconds limit) {
    auto sent = world->NextSend(limit);
    if (!sent) return std::nullopt;
    if (group == kPrivate) {
      EXPECT_EQ(sent->Name, "send_private_msg");
      EXPECT_EQ(sent->Params["user_id"], user);
    } else {
      EXPECT_EQ(sent->Name, "send_group_msg");
      EXPECT_EQ(sent->Params["group_id"], group);
    }
    auto message = BotWorld::SentMessage(*sent);
    EXPECT_EQ(message.size(), 1u);
    EXPECT_TRUE(!message.empty() && message[0].Type == "text");
    return BotWorld::SentText(*sent);
  }
  static std::optional<std::string> say(int64_t group, int64_t user, const std::string& text,
                                        std::chrono::milliseconds limit) {
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, text);
    } else {
      world->sim.GroupMessage(group, user, text);
    }
    return nextReply(group, user, limit);
  }

  static BotWorld* world;
  static std::shared_ptr<ScriptedRandom> random;
  static ManualClock* limiterClock;
};
BotWorld* ChatReactions::world = nullptr;
std::shared_ptr<ScriptedRandom> ChatReactions::random;
ManualClock* ChatReactions::limiterClock = nullptr;

TEST_F(ChatReactions, NameCallAnswersOnlyAnEmptyAddressedMessage) {
  struct Case {
    std::string text;
    uint64_t draw;
    std::optional<std::string> reply;
  };
  // Every reply names the first configured nickname, whichever one was used.
  const std::vector<Case> cases = {
      {"棠棠", 0, "棠棠在此，有何贵干~"},    {"[CQ:at,qq=10000]", 1, "(っ●ω●)っ在~"},
      {"  MEPO", 2, "这里是棠棠(っ●ω●)っ"},  {"[CQ:at,qq=10000]   ", 3, "棠棠不在呢~"},
      {"棠棠你好", 0, std::nullopt},         {"[CQ:at,qq=10000]在吗", 0, std::nullopt},
      {"[CQ:at,qq=20002]", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.reply) random->Push(c.draw);
    EXPECT_EQ(say(kGroupA, kMember, c.text, patience(c.reply)), c.reply) << c.text;
  }
}

TEST_F(ChatReactions, PokesTakeTokensFromThePokersOwnBucket) {
  const std::string first = "请不要戳棠棠 >_<";
  const std::string second = "喂(#`O′) 戳棠棠干嘛！";
  struct Step {
    std::chrono::minutes wait;
    int64_t user;
    std::optional<std::string> reply;
  };
  const std::vector<Step> steps = {
      // 8 tokens: 3 and 3 for the first form, then 1 and 1 for the second.
      {0min, 20004, first},
      {0min, 20004, first},
      {0min, 20004, second},
      {0min, 20004, second},
      {0min, 20004, std::nullopt},
      // Another user's bucket is still full.
      {0min, 20005, first},
      // One token per five minutes; a refused poke takes nothing.
      {5min, 20004, second},
      {0min, 20004, std::nullopt},
      {15min, 20004, first},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    limiterClock->Advance(s.wait);
    world->sim.Poke(kGroupA, s.user, kBot);
    EXPECT_EQ(nextReply(kGroupA, s.user, patience(s.reply)), s.reply) << "step " << i;
  }
  // A poke aimed at somebody else is not the bot's business.
  world->sim.Poke(kGroupA, 20006, 20003);
  EXPECT_TRUE(world->Quiet());
}

TEST_F(ChatReactions, AirConditionerPerGroup) {
  const std::string off26 = "💤\n群温度 26℃";
  const auto on = [](const std::string& t) { return "❄️风速中\n群温度 " + t + "℃"; };
  struct Step {
    int64_t group;
    int64_t user;
    std::string text;
    std::optional<std::string> reply;
  };
  const std::vector<Step> steps = {
      {kGroupC, 20004, "群温度", off26},
      {kGroupB, kMember, "设置温度18", off26},
      {kGroupB, kMember, "空调开", "❄️哔~"},
      {kGroupB, kMember, "设置温度18", on("18")},
      {kGroupB, kMember, "群温度", on("18")},
      {kGroupB, kMember, "空调开吧", std::nullopt},
      {kGroupB, kMember, "设置温度", std::nullopt},
      {kGroupB, kMember, "请设置温度20吧", on("20")},
      {kGroupB, kMember, "设置温度007", on("7")},
      {kGroupB, kMember, "设置温度99999999999", on("2147483647")},
      // Switching off forgets the temperature.
      {kGroupB, kMember, "[CQ:at,qq=10000]空调关", "💤哔~"},
      {kGroupB, kMember, "设置温度30", off26},
      {kGroupB, kMember, "空调开", "❄️哔~"},
      {kGroupB, kMember, "群温度", on("26")},
      // Another group was never switched on.
      {kGroupA, kMember, "设置温度30", off26},
      // Private chats share one air-conditioner.
      {kPrivate, 20003, "空调开", "❄️哔~"},
      {kPrivate, 20005, "设置温度16", on("16")},
      {kPrivate, 20007, "群温度", on("16")},
      {kPrivate, 20003, "空调关", "💤哔~"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(say(s.group, s.user, s.text, patience(s.reply)), s.reply)
        << "step " << i << ": " << s.text;
  }
}

}  // namespace
}  // namespace chat
