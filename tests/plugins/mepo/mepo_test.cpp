// The persona MEPO through the real client and the simulator, with the hour
// and the draws chosen by the test. A catch-all matcher after everything
// shows which messages the persona let through.
#include "plugins/mepo/mepo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/bot_world.h"
#include "support/wall_clock.h"
#include "vantle/engine.h"

namespace mepo {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::ManualWallClock;
using vantle::testing::ScriptedRandom;

// The expected file values join this prefix and a file name directly, so it has to end in a slash.
const std::string kAssets = "http://assets.test/mepo/";
// Has no "text " in front, so an answer of the catch-all cannot be confused with a text of the
// persona, which say() returns with that prefix.
constexpr const char* kUnclaimed = "unclaimed";
// Given as the group, it makes say() send a private message instead of a group one.
constexpr int64_t kPrivate = 0;

// Both helpers build an expected answer in the form say() returns, so a table row can be compared
// as one string.
std::string image(const std::string& file) { return "image " + kAssets + file; }
std::string text(const std::string& t) { return "text " + t; }

// One engine, simulator and persona serve all tests of the suite, so the persona's on/off switch
// carries over from test to test. The switch test therefore ends with the persona awake; a new
// test that puts it to sleep has to wake it again.
class Mepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    // The fixture keeps its own pointers to the clock and the random source, which lets a test
    // change the hour and the draws after the persona is registered.
    clock = std::make_shared<ManualWallClock>(at(10, 0));
    random = std::make_shared<ScriptedRandom>();
    Options options;
    options.AssetBase = kAssets;
    options.Clock = clock;
    options.Random = random;
    Register(vantle::DefaultEngine(), options);
    // Turns "not taken" into a visible send. Without it a message the persona passed on and one it
    // took in silence would both show as nothing sent.
    vantle::DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(9999)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    // No message may be sent before the world is ready, so a failure here stops the set-up.
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() { delete world; }
  // Drops sends left from an earlier test, which NextSend could otherwise take for an answer, and
  // returns to an hour at which the persona is awake. Draws are not reset, so each case should
  // push just the ones its path takes.
  void SetUp() override {
    world->sim.ClearActions();
    clock->Set(at(10, 0));
  }

  // The date is fixed; only the time of day matters to these tests.
  static utils::WallTime at(int hour, int minute) {
    return utils::FromLocal(2026, 3, 2, hour, minute);
  }

  // The answer as "text ...", "image <file>", "record <file>", "unclaimed"
  // when the message reached the catch-all, or "" when nothing was sent:
  // the persona took the message and kept silent.
  static std::string say(int64_t group, int64_t user, const std::string& message,
                         std::chrono::milliseconds limit) {
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, message);
    } else {
      world->sim.GroupMessage(group, user, message);
    }
    // Nothing sent within the limit counts as silence, so a limit that is too short would hide a
    // late answer.
    auto sent = world->NextSend(limit);
    if (!sent) return "";
    auto segments = BotWorld::SentMessage(*sent);
    // This expectation does not end the function, hence the separate check for an empty message
    // before the first segment is read. The "?" returned there equals no expected answer.
    EXPECT_EQ(segments.size(), 1u) << message;
    if (segments.empty()) return "?";
    const auto& s = segments[0];
    if (s.Type == "text") {
      std::string t = s.Data.Value("text");
      return t == kUnclaimed ? t : "text " + t;
    }
    return s.Type + " " + s.Data.Value("file");
  }
  // A silence is awaited briefly, an answer patiently.
  static std::chrono::milliseconds patience(const std::string& answer) {
    // An unclaimed message is not a silence: the catch-all answers it, so it gets the long limit.
    // An expected silence costs its whole 300 ms.
    return answer.empty() ? 300ms : 3000ms;
  }
  // Draws are taken in the order given and have to be pushed before the message that uses them.
  static void push(const std::vector<uint64_t>& draws) {
    for (uint64_t d : draws) random->Push(d);
  }

  static BotWorld* world;
  static std::shared_ptr<ManualWallClock> clock;
  static std::shared_ptr<ScriptedRandom> random;
};
BotWorld* Mepo::world = nullptr;
std::shared_ptr<ManualWallClock> Mepo::clock;
std::shared_ptr<ScriptedRandom> Mepo::random;

// The steps form one story and depend on their order, since each starts from the state the one
// before left.
TEST_F(Mepo, AdminsSwitchItWhenAddressedByAnAt) {
  struct Step {
    int64_t group;
    int64_t user;
    std::string message;
    std::string answer;
  };
  // The first three fail to switch it off: a member with an at, a member in private, an admin
  // without an at. After the fourth even a greeting goes unclaimed, unlike in the hours of sleep.
  // Waking in the group needs both the admin and the at; the super user manages it in private. The
  // last step shows that answers are back.
  const std::vector<Step> steps = {
      {kGroupA, kMember, "[CQ:at,qq=10000]MEPO睡吧", kUnclaimed},
      {kPrivate, kMember, "MEPO睡吧", kUnclaimed},
      // The leading nickname is cut off, leaving 睡吧.
      {kGroupA, kAdmin, "MEPO睡吧", kUnclaimed},
      {kGroupA, kAdmin, "[CQ:at,qq=10000]MEPO睡吧", text("Zzz……Zzz……")},
      {kGroupA, kMember, "早安", kUnclaimed},
      {kGroupA, kMember, "萝卜子", kUnclaimed},
      {kGroupA, kMember, "[CQ:at,qq=10000]答应我", kUnclaimed},
      {kGroupA, kMember, "[CQ:at,qq=10000]MEPO醒醒", kUnclaimed},
      {kGroupA, kAdmin, "MEPO醒醒", kUnclaimed},
      {kPrivate, kSuperUser, "MEPO醒醒", text("嗯呜呜……zu先生……？")},
      {kGroupA, kMember, "[CQ:at,qq=10000]答应我", text("我无法回应你的请求")},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(say(s.group, s.user, s.message, patience(s.answer)), s.answer)
        << "step " << i << ": " << s.message;
  }
}

// This sleep comes from the clock alone and needs no switching: greetings are still answered,
// other messages pass on to the catch-all.
TEST_F(Mepo, SleepsFromOneToFiveButStillGreets) {
  struct Case {
    int hour;
    int minute;
    std::string message;
    std::vector<uint64_t> draws;
    std::string answer;
  };
  // Both ends are tried to the minute: 0:59 and 6:00 answer, 1:00 and 5:59 do not. A message that
  // is passed on takes no draw. In the last row a draw of 1 picks the recording at once; a 0 would
  // lead to a second draw, as in the first row of the reactions test.
  const std::vector<Case> cases = {
      {3, 0, "早安", {1}, text("zzzzzzzz......")},
      {3, 0, "萝卜子", {}, kUnclaimed},
      {1, 0, "[CQ:at,qq=10000]答应我", {}, kUnclaimed},
      {5, 59, "[CQ:at,qq=10000]答应我", {}, kUnclaimed},
      {0, 59, "[CQ:at,qq=10000]答应我", {}, text("我无法回应你的请求")},
      {6, 0, "[CQ:at,qq=10000]答应我", {}, text("我无法回应你的请求")},
      {6, 0, "萝卜子", {1}, "record " + kAssets + "RocketPunch.amr"},
  };
  for (const Case& c : cases) {
    clock->Set(at(c.hour, c.minute));
    push(c.draws);
    EXPECT_EQ(say(kGroupA, kMember, c.message, patience(c.answer)), c.answer)
        << c.hour << ":" << c.minute << " " << c.message;
  }
}

TEST_F(Mepo, GreetingsFollowTheHour) {
  struct Case {
    int hour;
    std::string message;
    uint64_t draw;
    std::string answer;  // "" when the hour has no answer
  };
  // The draw picks one line from those of the greeting and the hour. Neighbouring rows sit on
  // either side of a change: at 5:30 a noon greeting is still answered, at 6:30 it is kept without
  // an answer.
  const std::vector<Case> cases = {
      {0, "早安", 5, "...zzz....哧溜哧溜...."},
      {5, "お早う", 0, "zzzz......"},
      {6, "早上好", 8, "早上好......欸~~~脸好近呢"},
      {8, "ohayo", 1, "唔......吧唧...早上...哈啊啊~~~\n早上好......"},
      {9, "早哇", 2, "是不是熬夜是不是熬夜是不是熬夜？！"},
      {17, "哦哈哟", 0, "哼！这个点还早啥，昨晚干啥去了！？"},
      {18, "早安", 2, "晚上好哇"},
      {23, "早安", 0, "早个啥？哼唧！我都准备洗洗睡了！"},
      {2, "午安", 3, "睡你午觉去！哼唧！！"},
      {5, "中午好", 1, "午觉要好好睡哦，MEPO会陪伴在你身旁的w"},
      {6, "午安", 0, ""},
      {14, "中午好", 0, ""},
      {4, "晚安", 1, "zzzzzzzz......"},
      {6, "oyasuminasai", 3, "不可忍不可忍不可忍！！为何这还不猝死！！"},
      {7, "晚安", 1, "？啊这"},
      {11, "晚安", 2, "嗯哼哼~睡吧，就像平常一样安眠吧~o(≧▽≦)o"},
      {14, "おやすみなさい", 0, "午安w"},
      {15, "晚安", 2, "现在还是白天哦，睡觉还太早了"},
      {18, "晚安", 1, "就......挺离谱的...现在睡觉"},
      {19, "晚安", 3, "......我、我会在这守着你的，请务必好好睡着"},
      {23, "晚安", 1, "......(打瞌睡)"},
  };
  for (const Case& c : cases) {
    clock->Set(at(c.hour, 30));
    // An hour without an answer takes no draw; one pushed here would be left over for the next
    // case.
    if (!c.answer.empty()) random->Push(c.draw);
    // text("") would give "text " rather than the empty string that stands for silence.
    const std::string expected = c.answer.empty() ? "" : text(c.answer);
    EXPECT_EQ(say(kGroupA, kMember, c.message, patience(expected)), expected)
        << c.hour << ":30 " << c.message;
  }
}

TEST_F(Mepo, ReactionsDrawTheirChancesAndPicks) {
  struct Case {
    std::string message;
    std::vector<uint64_t> draws;
    std::string answer;
  };
  // With two draws the first decides the chance or the kind of answer and the second picks from
  // its list. For 这也太离谱了 a 0 goes on to a text, where 4 picks ん？, a 1 gives the one picture
  // without a second draw, and a 3 keeps silent. 啊这吧 shows that 啊这 has to be the whole message.
  const std::vector<Case> cases = {
      {"萝卜子", {0, 1}, text("是梅波......萝卜子可是对机器人的蔑称")},
      {"[CQ:at,qq=10000]喜欢", {0, 2}, image("SUKI2.png")},
      {"梅波喜欢你", {0, 0}, image("SUKI.jpg")},
      // A failed chance answers nothing but still keeps the message.
      {"[CQ:at,qq=10000]喜欢", {9}, ""},
      {"喜欢", {}, kUnclaimed},
      // The insults come first: with the love words first, a draw of 1 would
      // have kept silent.
      {"[CQ:at,qq=10000]爱你个废物", {1}, image("WQ.jpg")},
      {"[CQ:at,qq=10000]太棒了", {14}, text("呣......我的高性能，毫无遗憾地施展出来了......")},
      {"梅波没关系的", {6}, text("那种程度的事不算什么的。\n别看我这样，我可是高性能的")},
      {"这样好吗", {0, 1}, image("NO.jpg")},
      {"这样好吗", {1}, ""},
      {"啊这", {0, 1}, image("AZ1.jpg")},
      {"啊这吧", {}, kUnclaimed},
      {"我好了", {1}, text("憋回去！")},
      {"？", {0, 3}, text("(。´・ω・)ん?")},
      {"?", {2, 3}, image("WH3.jpg")},
      {"¿", {4}, ""},
      {"这也太离谱了", {1}, image("WH.jpg")},
      {"这也太离谱了", {0, 4}, text("ん？")},
      {"这也太离谱了", {3}, ""},
      {"答应我", {}, kUnclaimed},
  };
  for (const Case& c : cases) {
    push(c.draws);
    EXPECT_EQ(say(kGroupA, kMember, c.message, patience(c.answer)), c.answer) << c.message;
  }
}

}  // namespace
}  // namespace mepo
