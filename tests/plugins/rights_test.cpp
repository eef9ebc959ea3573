// Who may do what: every command that needs a right, tried by each kind of
// speaker through the real client and the simulator. Each event ends with a
// mark in its own chat, so that nothing it does can hide behind a wait: a
// catch-all matcher after every other one answers when nothing took the
// message, and a post-handler marks the end of every matcher that took it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/chat/chat.h"
#include "plugins/common/text.h"
#include "plugins/manager/manager.h"
#include "plugins/mepo/mepo.h"
#include "plugins/tangtang/tangtang.h"
#include "plugins/timer/timer.h"
#include "support/bot_world.h"
#include "support/process.h"
#include "support/wall_clock.h"
#include "vantle/engine.h"

namespace {

using namespace std::chrono_literals;
using vantle::Json;
using vantle::testing::BotWorld;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::ManualWallClock;
using vantle::testing::TempDir;

constexpr int64_t kGroupC = 100003;
constexpr const char* kUntaken = "untaken";
constexpr const char* kTaken = "taken";

// The speakers, in the order of a row's columns.
struct Speaker {
  const char* name;
  int64_t group;  // 0 for a private chat
  int64_t user;
};
constexpr Speaker kSpeakers[] = {
    {"M: plain member", kGroupA, 20003},    {"A: group admin", kGroupA, 20002},
    {"O: group owner", kGroupC, 20004},     {"S: super user, a plain member here", kGroupC, 20001},
    {"P: super user in private", 0, 20001}, {"F: friend in private", 0, 20003},
};

// One thing the bot does: an API call with exactly these parameters, or,
// with no action, a reply in the speaker's chat with this plain text.
// "$here" stands for the speaker's group, "$sender" for the speaker, in the
// parameters and in the command's text.
struct Act {
  std::string action;
  Json params;
};
using Outcome = std::vector<Act>;

const Json kHere = "$here";
const Json kSender = "$sender";

Act call(std::string action, Json params) { return {std::move(action), std::move(params)}; }
Act says(std::string text) { return {"", std::move(text)}; }
Act lookup(int64_t user) {
  return call("get_group_member_info",
              {{"group_id", kHere}, {"user_id", user}, {"no_cache", false}});
}

struct Row {
  const char* text;
  // One character per speaker, as in kSpeakers: its letter when the outcome
  // follows; "-" when no matcher takes the message; "." when one takes it
  // and does nothing.
  const char* who;
  Outcome outcome;
};

Json fill(Json j, const Speaker& s) {
  if (j == kHere) return s.group;
  if (j == kSender) return s.user;
  if (j.is_object() || j.is_array()) {
    for (auto& v : j) v = fill(v, s);
  }
  return j;
}

class Rights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    clock = std::make_shared<ManualWallClock>(utils::FromLocal(2026, 12, 21, 10, 0));
    world = new BotWorld();
    // Group actions are refused, so every row meets the same groups and roles.
    world->sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
      if (a.Name.starts_with("get_") || a.Name.starts_with("send_")) return std::nullopt;
      onebot_sim::Answer refused;
      refused.RetCode = 102;
      return refused;
    });
    auto& engine = vantle::DefaultEngine();

    mepo::Options mepoOptions;
    mepoOptions.Clock = clock;
    mepo::Register(engine, mepoOptions);
    // 棠棠's chance never comes, so its word matchers stay out of the way.
    tangtang::Options tangOptions;
    tangOptions.Random = std::make_shared<NeverRandom>();
    tangtang::Register(engine, tangOptions);
    chat::Options chatOptions;
    chatOptions.BotPath = dir->Path().string() + "/";
    chat::RegisterLearn(engine, chatOptions);
    timer::Options timerOptions;
    timerOptions.DataDir = dir->Path().string() + "/data/manager/";
    timerOptions.Clock = clock;
    timerOptions.StartDelay = 0ms;
    timerOptions.Print = [](const std::string&) {};
    timers = timer::Module::Make(timerOptions);
    timers->Start();
    manager::Register(engine, timers);
    // After the answering matcher of the Q&A, the last of all.
    engine.OnMessage()->SetBlock(false)->SetPriority(10000)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUntaken));
        });
    engine.UsePostHandler({[](vantle::Ctx& ctx) -> vantle::Task<void> {
      if (ctx.GetMatcher() && ctx.GetMatcher()->Block.load()) {
        co_await ctx.SendChain(vantle::message::Text(kTaken));
      }
    }});
    ASSERT_TRUE(world->WaitReady());
    ASSERT_TRUE(timers->WaitLive(5s));
  }
  static void TearDownTestSuite() {
    delete world;
    timers.reset();
    delete dir;
  }

  // The largest draw, always: a chance of 80 in 100 never passes.
  class NeverRandom final : public utils::Random {
   public:
    uint64_t Intn(uint64_t n) override { return n - 1; }
  };

  // One action in one line: its name and parameters, a message by its plain
  // text.
  static std::string describe(const onebot_sim::Action& a) {
    Json params = a.Params;
    if (a.Name.starts_with("send_") && params.contains("message")) {
      params["message"] = BotWorld::SentText(a);
    }
    return a.Name + " " + params.dump();
  }
  static std::string message(const Speaker& s, const std::string& text) {
    if (s.group == 0) {
      return "send_private_msg " + Json{{"user_id", s.user}, {"message", text}}.dump();
    }
    return "send_group_msg " + Json{{"group_id", s.group}, {"message", text}}.dump();
  }

  // Everything the bot did for one message, up to the mark that ends it, so
  // that a wrong row leaves nothing behind for the next one.
  static std::vector<std::string> actionsUntilTheMark(const Speaker& s) {
    const std::string taken = message(s, kTaken), untaken = message(s, kUntaken);
    std::vector<std::string> seen;
    while (seen.empty() || (seen.back() != taken && seen.back() != untaken)) {
      auto a = world->sim.NextAction(3s);
      if (!a) {
        seen.push_back("(nothing more)");
        break;
      }
      seen.push_back(describe(*a));
    }
    return seen;
  }

  static std::vector<std::string> expected(const Speaker& s, char who, const Outcome& outcome) {
    std::vector<std::string> out;
    for (const Act& act : outcome) {
      out.push_back(act.action.empty() ? message(s, act.params.get<std::string>())
                                       : act.action + " " + fill(act.params, s).dump());
    }
    out.push_back(message(s, who == '-' ? kUntaken : kTaken));
    return out;
  }

  static TempDir* dir;
  static std::shared_ptr<ManualWallClock> clock;
  static BotWorld* world;
  static std::shared_ptr<timer::Module> timers;
};
TempDir* Rights::dir = nullptr;
std::shared_ptr<ManualWallClock> Rights::clock;
BotWorld* Rights::world = nullptr;
std::shared_ptr<timer::Module> Rights::timers;

TEST_F(Rights, EachCommandForEachSpeaker) {
  const std::string help = manager::HelpText();
  const Json tom = 20006;  // in group A a plain member, in group C an admin
  const Row rows[] = {
      // The group manager.
      {"群管系统", "-AOSP-", {says(help)}},
      {"升为管理[CQ:at,qq=20006]",
       "---S--",
       {call("set_group_admin", {{"group_id", kHere}, {"user_id", tom}, {"enable", true}}),
        lookup(20006), says("Tom 升为了管理~")}},
      {"取消管理[CQ:at,qq=20006]",
       "---S--",
       {call("set_group_admin", {{"group_id", kHere}, {"user_id", tom}, {"enable", false}}),
        lookup(20006), says("残念~ Tom 暂时失去了管理员的资格")}},
      {"踢出群聊[CQ:at,qq=20006]",
       "-AOS--",
       {call("set_group_kick",
             {{"group_id", kHere}, {"user_id", tom}, {"reject_add_request", false}}),
        lookup(20006), says("残念~ Tom 被放逐")}},
      {"退出群聊 $here",
       "-AOS--",
       {call("set_group_leave", {{"group_id", kHere}, {"is_dismiss", true}})}},
      // Admin rights hold only in the group they were given in.
      {"退出群聊 100002",
       "-..S--",
       {call("set_group_leave", {{"group_id", kGroupB}, {"is_dismiss", true}})}},
      {"开启全员禁言",
       "-AOS--",
       {call("set_group_whole_ban", {{"group_id", kHere}, {"enable", true}}),
        says("全员自闭开始~")}},
      {"解除全员禁言",
       "-AOS--",
       {call("set_group_whole_ban", {{"group_id", kHere}, {"enable", false}}),
        says("全员自闭结束~")}},
      {"禁言[CQ:at,qq=20006] 10",
       "-AOS--",
       {call("set_group_ban", {{"group_id", kHere}, {"user_id", tom}, {"duration", 600}}),
        says("小黑屋收留成功~")}},
      {"解除禁言[CQ:at,qq=20006]",
       "-AOS--",
       {call("set_group_ban", {{"group_id", kHere}, {"user_id", tom}, {"duration", 0}}),
        says("小黑屋释放成功~")}},
      {"我要自闭 10",
       "MAOS--",
       {call("set_group_ban", {{"group_id", kHere}, {"user_id", kSender}, {"duration", 600}}),
        says("那我就不手下留情了~")}},
      {"修改名片[CQ:at,qq=20006] 汤姆",
       "-AOS--",
       {call("set_group_card", {{"group_id", kHere}, {"user_id", tom}, {"card", "汤姆"}}),
        says("嗯！已经修改了")}},
      {"修改头衔[CQ:at,qq=20006] 大佬",
       "-AOS--",
       {call("set_group_special_title",
             {{"group_id", kHere}, {"user_id", tom}, {"special_title", "大佬"}}),
        says("嗯！已经修改了")}},
      {"申请头衔闲人",
       "MAOS--",
       {call("set_group_special_title",
             {{"group_id", kHere}, {"user_id", kSender}, {"special_title", "闲人"}}),
        says("嗯！不错的头衔呢~")}},
      {"群聊转发 100002 hi",
       "---SP-",
       {call("send_group_msg", {{"group_id", kGroupB}, {"message", "hi"}}), says("📧 --> 100002")}},
      {"私聊转发 20003 hi",
       "---SP-",
       {call("send_private_msg", {{"user_id", 20003}, {"message", "hi"}}), says("📧 --> 20003")}},
      {"在每月每日的8点30分时提醒大家起床", "---SP-", {says("记住了~")}},
      {"取消在每月每日的9点0分的提醒", "---SP-", {says("没有这个定时器哦~")}},
      {"run你好", "---SP-", {says("你好")}},

      // Learned replies: listing and deleting before anything is taught.
      {"切换角色棠棠", "-AOSP-", {says("已经切换了哦~")}},
      {"看看我问", "MAOSPF", {says("啊咧？我忘掉什么了吗")}},
      {"看看有人问", "MAOSPF", {says("啊咧？我忘掉什么了吗")}},
      {"看看角色问", "MAOSPF", {says("啊咧？我忘掉什么了吗")}},
      {"看看他问", "------", {}},
      {"删除我问暗号乙", "MAOSPF", {says("啊咧[暗号乙]是什么？")}},
      {"删除有人问暗号乙", "-AOSP-", {says("啊咧[暗号乙]是什么？")}},
      {"删除角色问暗号乙", "-AOSP-", {says("啊咧[暗号乙]是什么？")}},
      {"删除他问暗号乙", "------", {}},
      {"我问暗号甲你答答案", "MAOSPF", {says("好的我记住了~")}},
      {"有人问暗号甲你答答案", "-AOSP-", {says("好的我记住了~")}},
      {"角色问暗号甲你答答案", "-AOSP-", {says("好的我记住了~")}},
      {"他问暗号甲你答答案", "------", {}},

      // The personas' switches. In a group the nickname in front is cut
      // off, so only an at of the bot leaves the whole word; in private the
      // at stays and the plain word counts.
      {"[CQ:at,qq=10000]MEPO睡吧", "-AOS--", {says("Zzz……Zzz……")}},
      {"[CQ:at,qq=10000]MEPO醒醒", "-AOS--", {says("嗯呜呜……zu先生……？")}},
      {"MEPO睡吧", "----P-", {says("Zzz……Zzz……")}},
      {"MEPO醒醒", "----P-", {says("嗯呜呜……zu先生……？")}},
      {"[CQ:at,qq=10000]棠棠睡吧", "-AOS--", {says("那晚安咯……")}},
      {"[CQ:at,qq=10000]棠棠醒醒", "-AOS--", {says("啊……好困啊……")}},
      {"棠棠睡吧", "----P-", {says("那晚安咯……")}},
      {"棠棠醒醒", "----P-", {says("啊……好困啊……")}},
  };
  world->sim.ClearActions();
  for (const Row& row : rows) {
    ASSERT_EQ(std::string(row.who).size(), std::size(kSpeakers)) << row.text;
    for (size_t i = 0; i < std::size(kSpeakers); ++i) {
      const Speaker& s = kSpeakers[i];
      const std::string text = utils::ReplaceAll(row.text, "$here", std::to_string(s.group));
      SCOPED_TRACE(text + " by " + s.name);
      if (s.group == 0) {
        world->sim.PrivateMessage(s.user, text);
      } else {
        world->sim.GroupMessage(s.group, s.user, text);
      }
      const char who = row.who[i];
      EXPECT_EQ(actionsUntilTheMark(s),
                expected(s, who, who == '-' || who == '.' ? Outcome{} : row.outcome));
    }
  }
}

}  // namespace
