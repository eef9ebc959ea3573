// The group manager as its users meet it: commands typed in the simulator's
// groups become OneBot calls through the real client, and reminders set in
// chat fire in their minute.
#include "plugins/manager/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugins/common/files.h"
#include "support/bot_world.h"
#include "support/file_limit.h"
#include "support/loop_clock.h"
#include "support/process.h"
#include "vantle/engine.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using vantle::Json;
using vantle::testing::BotWorld;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::LoopWallClock;
using vantle::testing::TempDir;

// Group and private messages typed into the simulator come out as recorded OneBot calls, which are
// taken in order and compared by name, parameters and reply text. Reminders run on a clock that
// the tests move by hand, so a pass at a given minute needs no real waiting. Bot world, clock and
// timer module are shared by the whole suite, and the timer module is the same one the chat
// handlers use. Tests of reminders therefore look at three places: the chat, the module's keys and
// its stored file.
constexpr int64_t kGroupC = 100003;

// A number without a known unit counts as minutes, so "5周" is 300 seconds. Hours multiply by 60
// and days by 1440, and the result is capped at 43199 minutes, one below 30 days: 100 days would
// be 144000 minutes and become 2591940 seconds.
TEST(BanLength, UnitsAndTheLongestBan) {
  struct Case {
    const char* number;
    const char* unit;
    int64_t seconds;
  } cases[] = {
      {"10", "", 600},
      {"10", "分钟", 600},
      {"2", "小时", 7200},
      {"2", " 小时", 120},  // a blank before the unit makes it no unit
      {"3", "天", 3 * 1440 * 60},
      {"100", "天", 43199 * 60},
      {"43200", "", 43199 * 60},
      {"0", "分钟", 0},
      {"99999999999999999999", "天", 43199 * 60},  // out of range converts to the limit
      {"5", "周", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banSeconds(c.number, c.unit), c.seconds) << c.number << c.unit;
  }
  EXPECT_EQ(strToInt("1234"), 1234);
  // One stray character makes the whole text 0; the leading 12 is not kept.
  EXPECT_EQ(strToInt("12a"), 0);
  EXPECT_EQ(strToInt(""), 0);
}

class Manager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // Time stands at 07:00 until a test calls Set.
    clock = std::make_shared<LoopWallClock>(utils::FromLocal(2026, 12, 21, 7, 0));
    world = new BotWorld();
    timer::Options options;
    options.DataDir = dir->Path().string() + "/data/manager/";
    options.Clock = clock;
    // Sleeping goes through the same clock as reading the time, so Set both changes the minute and
    // wakes the waiting timers.
    options.Sleep = clock->Sleeper();
    options.StartDelay = 0ms;
    options.Print = [](const std::string&) {};
    timers = timer::Module::Make(options);
    timers->Start();
    // The handlers get the same module the tests hold, so Keys() and FilePath() show what the chat
    // commands did.
    Register(vantle::DefaultEngine(), timers);
    ASSERT_TRUE(world->WaitReady());
    // Tests start only after both the connection and the timers are up; a message sent earlier
    // could go unanswered.
    ASSERT_TRUE(timers->WaitLive(5s));
  }
  static void TearDownTestSuite() {
    delete world;
    timers.reset();
  }
  // Only the recorded calls are dropped. The clock keeps its last time, which is why tests that
  // let reminders fire first set it back to 07:00.
  void SetUp() override { world->sim.ClearActions(); }

  // Takes the next action whatever its name, so a run of these calls also checks the order. On a
  // timeout it returns null, and the caller's comparison then fails as well.
  static Json call(const std::string& name) {
    auto a = world->sim.NextAction(3s);
    if (!a) {
      // ADD_FAILURE rather than an assertion, since the fatal gtest macros only work in functions
      // returning void.
      ADD_FAILURE() << "no call, expected " << name;
      return Json();
    }
    EXPECT_EQ(a->Name, name);
    return a->Params;
  }
  // The next action is a message to the group with exactly this text.
  static void expectGroupReply(int64_t group, const std::string& text) {
    auto a = world->NextSend();
    // This ends only the helper; the calling test goes on with its next step.
    ASSERT_TRUE(a) << "no reply, expected " << text;
    EXPECT_EQ(a->Name, "send_group_msg");
    EXPECT_EQ(a->Params["group_id"], group);
    EXPECT_EQ(BotWorld::SentText(*a), text);
  }

  static TempDir* dir;
  static std::shared_ptr<LoopWallClock> clock;
  static BotWorld* world;
  static std::shared_ptr<timer::Module> timers;
};
TempDir* Manager::dir = nullptr;
std::shared_ptr<LoopWallClock> Manager::clock;
BotWorld* Manager::world = nullptr;
std::shared_ptr<timer::Module> Manager::timers;

TEST_F(Manager, HelpNeedsAdminRightsAndTheWholeText) {
  world->sim.GroupMessage(kGroupA, kMember, "群管系统");
  world->sim.GroupMessage(kGroupA, kAdmin, "群管系统呢");
  // One silence covers both messages: the right text from a plain member, and an admin's text with
  // one character too many.
  EXPECT_TRUE(world->Quiet());
  world->sim.GroupMessage(kGroupA, kAdmin, "群管系统");
  expectGroupReply(kGroupA, HelpText());
  // The help text says nothing of the reminder commands.
  EXPECT_EQ(std::string(HelpText()).find("提醒"), std::string::npos);
}

// Each command must give one call and then its confirmation. Lifting a ban is a ban of duration 0,
// and the commands a member uses on himself take the sender's number as user_id. The requested
// title keeps the blank after the command, while the title an admin sets does not.
TEST_F(Manager, CommandsBecomeCallsWithTheirParameters) {
  struct Case {
    int64_t user;
    const char* text;
    const char* action;
    Json params;
    const char* reply;
  } cases[] = {
      {kAdmin,
       "开启全员禁言",
       "set_group_whole_ban",
       {{"group_id", kGroupA}, {"enable", true}},
       "全员自闭开始~"},
      {kAdmin,
       "解除全员禁言",
       "set_group_whole_ban",
       {{"group_id", kGroupA}, {"enable", false}},
       "全员自闭结束~"},
      {kAdmin,
       "禁言[CQ:at,qq=20004] 2小时",
       "set_group_ban",
       {{"group_id", kGroupA}, {"user_id", 20004}, {"duration", 7200}},
       "小黑屋收留成功~"},
      {kAdmin,
       "禁言[CQ:at,qq=20004] 100天",
       "set_group_ban",
       {{"group_id", kGroupA}, {"user_id", 20004}, {"duration", 43199 * 60}},
       "小黑屋收留成功~"},
      {kAdmin,
       "解除禁言 [CQ:at,qq=20004]",
       "set_group_ban",
       {{"group_id", kGroupA}, {"user_id", 20004}, {"duration", 0}},
       "小黑屋释放成功~"},
      {kMember,
       "我要自闭 10",
       "set_group_ban",
       {{"group_id", kGroupA}, {"user_id", kMember}, {"duration", 600}},
       "那我就不手下留情了~"},
      {kAdmin,
       "修改名片[CQ:at,qq=20004] 新的 名片",
       "set_group_card",
       {{"group_id", kGroupA}, {"user_id", 20004}, {"card", "新的 名片"}},
       "嗯！已经修改了"},
      {kAdmin,
       "修改头衔[CQ:at,qq=20004] 大佬",
       "set_group_special_title",
       {{"group_id", kGroupA}, {"user_id", 20004}, {"special_title", "大佬"}},
       "嗯！已经修改了"},
      {kMember,
       "申请头衔 闲人",
       "set_group_special_title",
       {{"group_id", kGroupA}, {"user_id", kMember}, {"special_title", " 闲人"}},
       "嗯！不错的头衔呢~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    world->sim.GroupMessage(kGroupA, c.user, c.text);
    Json params = call(c.action);
    // The whole object is compared, so a surplus parameter fails too.
    EXPECT_EQ(params, c.params);
    // Numbers go out as JSON integers, not texts.
    for (const char* key : {"group_id", "user_id", "duration"}) {
      if (params.contains(key)) {
        // The comparison above would not notice 7200.0 in place of 7200, because the JSON library
        // treats equal numbers of different kinds as equal.
        EXPECT_TRUE(params[key].is_number_integer()) << key;
      }
    }
    expectGroupReply(kGroupA, c.reply);
  }
}

TEST_F(Manager, AdminRolesAndKicksNameTheMember) {
  world->sim.GroupMessage(kGroupA, kSuperUser, "升为管理[CQ:at,qq=20005]");
  EXPECT_EQ(call("set_group_admin"),
            (Json{{"group_id", kGroupA}, {"user_id", 20005}, {"enable", true}}));
  // The message carries only a number, so the name in the reply has to come from this lookup.
  EXPECT_EQ(call("get_group_member_info"),
            (Json{{"group_id", kGroupA}, {"user_id", 20005}, {"no_cache", false}}));
  expectGroupReply(kGroupA, "老王 升为了管理~");

  // The member may also be given as plain digits instead of an at code.
  world->sim.GroupMessage(kGroupA, kSuperUser, "取消管理 20005");
  EXPECT_EQ(call("set_group_admin"),
            (Json{{"group_id", kGroupA}, {"user_id", 20005}, {"enable", false}}));
  call("get_group_member_info");
  expectGroupReply(kGroupA, "残念~ 老王 暂时失去了管理员的资格");

  // The lookup comes after the kick; a cached lookup still knows the member.
  world->sim.GroupMessage(kGroupA, kAdmin, "踢出群聊[CQ:at,qq=20006]");
  EXPECT_EQ(call("set_group_kick"),
            (Json{{"group_id", kGroupA}, {"user_id", 20006}, {"reject_add_request", false}}));
  call("get_group_member_info");
  expectGroupReply(kGroupA, "残念~ Tom 被放逐");

  // Neither the kick's failure nor the failed lookup is examined.
  world->sim.GroupMessage(kGroupA, kAdmin, "踢出群聊 20999");
  call("set_group_kick");
  call("get_group_member_info");
  // The two blanks in a row surround the empty name that the failed lookup left.
  expectGroupReply(kGroupA, "残念~  被放逐");
}

TEST_F(Manager, PermissionsAreChecked) {
  // Plain members cannot ban or kick; only super users promote, forward,
  // set reminders and use run; group commands need a group.
  world->sim.GroupMessage(kGroupA, kMember, "禁言[CQ:at,qq=20004] 10");
  world->sim.GroupMessage(kGroupA, kMember, "踢出群聊[CQ:at,qq=20004]");
  world->sim.GroupMessage(kGroupA, kAdmin, "升为管理[CQ:at,qq=20004]");
  world->sim.GroupMessage(kGroupA, kAdmin, "群聊转发 100002 hi");
  world->sim.GroupMessage(kGroupA, kAdmin, "run hi");
  world->sim.GroupMessage(kGroupA, kAdmin, "在每月每日的8点30分时提醒大家起床");
  // The super user has the rights, so only the missing group can stop this one.
  world->sim.PrivateMessage(kSuperUser, "开启全员禁言");
  // A single wait serves all seven messages; an action caused by any of them fails the test.
  EXPECT_TRUE(world->Quiet(500ms));
}

TEST_F(Manager, LeavingAnotherGroupNeedsASuperUser) {
  // An admin here is nobody in group B.
  world->sim.GroupMessage(kGroupA, kAdmin, "退出群聊 100002");
  EXPECT_TRUE(world->Quiet());
  world->sim.GroupMessage(kGroupA, kSuperUser, "退出群聊 100003");
  // The group to leave is the one named in the text, not the one the command was typed in.
  EXPECT_EQ(call("set_group_leave"), (Json{{"group_id", kGroupC}, {"is_dismiss", true}}));
  EXPECT_TRUE(world->Quiet());  // no reply
}

TEST_F(Manager, ForwardAndRawSendKeepCQCodes) {
  world->sim.GroupMessage(kGroupA, kSuperUser, "群聊转发 100002 a&#91;b&#93;&amp;[CQ:face,id=1]");
  auto sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, "send_group_msg");
  EXPECT_EQ(sent->Params["group_id"], kGroupB);
  // Only the escaped brackets are turned back into characters; "&amp;" stays escaped and the face
  // code goes out as a code.
  EXPECT_EQ(sent->Params["message"], "a[b]&amp;[CQ:face,id=1]");
  expectGroupReply(kGroupA, "📧 --> 100002");

  world->sim.PrivateMessage(kSuperUser, "私聊转发 20003 第一行\n第二行");
  sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, "send_private_msg");
  EXPECT_EQ(sent->Params["user_id"], kMember);
  // The forward ends at the line break, and the second line is dropped without an error.
  EXPECT_EQ(sent->Params["message"], "第一行");
  sent = world->NextSend();
  ASSERT_TRUE(sent);
  // The confirmation goes to the sender, not to the receiver of the forwarded text.
  EXPECT_EQ(sent->Params["user_id"], kSuperUser);
  EXPECT_EQ(BotWorld::SentText(*sent), "📧 --> 20003");

  // No blank is needed after "run", and a CQ code may follow directly.
  world->sim.GroupMessage(kGroupA, kSuperUser, "run[CQ:face,id=1]&#91;x&#93;");
  sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupA);
  EXPECT_EQ(sent->Params["message"], "[CQ:face,id=1][x]");
  // Unlike the private forward, which sends its first line, a text of two lines is not taken by
  // "run" at all.
  world->sim.GroupMessage(kGroupA, kSuperUser, "run a\nb");
  EXPECT_TRUE(world->Quiet());
}

TEST_F(Manager, MemberNoticesGreetAndRemark) {
  world->sim.MemberJoin(kGroupA, 20009, "新人");
  expectGroupReply(kGroupA, "欢迎~");
  world->sim.MemberLeave(kGroupA, 20009);
  expectGroupReply(kGroupA, "有人跑路了~");
  // A poke at the bot is a notice as well, but gets no remark.
  world->sim.Poke(kGroupA, kMember, vantle::testing::kBot);
  EXPECT_TRUE(world->Quiet());
}

// The reminder's file as the module keeps it.
timer::TimersMap storedTimers(const std::string& path) {
  auto data = utils::ReadFile(path);
  return data ? timer::DecodeTimersMap(*data) : timer::TimersMap();
}

TEST_F(Manager, ReminderSetInChatFiresInItsMinuteAndIsStored) {
  clock->Set(utils::FromLocal(2026, 12, 21, 7, 0));
  world->sim.GroupMessage(kGroupA, kSuperUser,
                          "在每月每日的8点30分时用http://127.0.0.1/a.png提醒大家起床啦");
  expectGroupReply(kGroupA, "记住了~");
  // The key is the time pattern alone: -1 stands for every month and every day, and 8:30 is the
  // time. Group, text and picture are not part of it, so the same pattern set anywhere lands on
  // the same entry.
  const std::string key = "-1月-1日0周8:30";
  // The deadline uses real time, since the module's clock does not move by itself.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (storedTimers(timers->FilePath()).timers().count(key) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto stored = storedTimers(timers->FilePath());
  ASSERT_EQ(stored.timers().count(key), 1u);
  EXPECT_EQ(stored.timers().at(key).alert(), "起床啦");
  EXPECT_EQ(stored.timers().at(key).url(), "http://127.0.0.1/a.png");
  EXPECT_EQ(stored.timers().at(key).grpid(), static_cast<uint64_t>(kGroupA));
  EXPECT_TRUE(world->Quiet());  // 07:00 is not its minute

  // Its first pass, at 07:00, is over; it sleeps until the clock moves.
  ASSERT_TRUE(clock->WaitSleepers(1));
  // Moving the clock before the task sleeps could let its first pass already see 08:30.
  clock->Set(utils::FromLocal(2026, 12, 21, 8, 30));
  auto sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupA);
  auto segments = BotWorld::SentMessage(*sent);
  // The mention of everyone, the text and the picture, in this order; without an address in the
  // command there is no picture.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].Type, "at");
  EXPECT_EQ(segments[0].Data.Value("qq"), "all");
  EXPECT_EQ(segments[1].Data.Value("text"), "起床啦");
  EXPECT_EQ(segments[2].Type, "image");
  EXPECT_EQ(segments[2].Data.Value("file"), "http://127.0.0.1/a.png");
  EXPECT_EQ(segments[2].Data.Value("cache"), "0");

  // The same time pattern set in another group replaces the first. The
  // reply and the new timer's first pass, in its minute, come in any order.
  world->sim.GroupMessage(kGroupB, kSuperUser, "在每月每日的8点30分时提醒大家开会");
  std::multiset<std::string> texts;
  // The clock still stands at 08:30, so the new reminder fires at once and two messages are due. A
  // multiset ignores their order but would still show the same text arriving twice.
  for (int i = 0; i < 2; ++i) {
    sent = world->NextSend();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Params["group_id"], kGroupB);
    texts.insert(BotWorld::SentText(*sent));
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"记住了~", "开会"}));
  deadline = std::chrono::steady_clock::now() + 5s;
  // The key is already in the file from the first reminder, so only the changed text shows that
  // the new one was saved.
  while (storedTimers(timers->FilePath()).timers().at(key).alert() != "开会" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(storedTimers(timers->FilePath()).timers().size(), 1u);
  // Both tasks asleep; the next day's 08:30 wakes them and the old one ends.
  ASSERT_TRUE(clock->WaitSleepers(2));
  clock->Set(utils::FromLocal(2026, 12, 22, 8, 30));
  sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupB);
  // A replaced task that still sent would put its text into group A here.
  EXPECT_TRUE(world->Quiet());

  // The command comes from group A although the reminder now belongs to group B: cancelling goes
  // by the pattern, not by the group.
  world->sim.GroupMessage(kGroupA, kSuperUser, "取消在每月每日的8点30分的提醒");
  expectGroupReply(kGroupA, "取消成功~");
  EXPECT_TRUE(timers->Keys().empty());
  EXPECT_EQ(storedTimers(timers->FilePath()).timers().size(), 0u);
  world->sim.GroupMessage(kGroupA, kSuperUser, "取消在每月每日的8点30分的提醒");
  expectGroupReply(kGroupA, "没有这个定时器哦~");
  // The pattern's minute on the next day, when a reminder that survived the cancelling would fire.
  clock->Set(utils::FromLocal(2026, 12, 23, 8, 30));
  EXPECT_TRUE(world->Quiet());
}

// A reminder change that cannot be saved is refused and not made: the old
// reminder stays and fires, the refused ones never do.
TEST_F(Manager, ReminderChangesThatCannotBeSavedAreRefused) {
  clock->Set(utils::FromLocal(2026, 12, 21, 7, 0));
  // Two, so that the table without the first is not empty: an empty file
  // grows past no limit.
  world->sim.GroupMessage(kGroupA, kSuperUser, "在每月每日的8点30分时提醒大家起床");
  expectGroupReply(kGroupA, "记住了~");
  world->sim.GroupMessage(kGroupA, kSuperUser, "在每月每日的22点0分时提醒大家睡觉");
  expectGroupReply(kGroupA, "记住了~");
  // The keys come sorted as text, not by time, so 22:0 stands before 8:30.
  const std::vector<std::string> keys = {"-1月-1日0周22:0", "-1月-1日0周8:30"};
  ASSERT_EQ(timers->Keys(), keys);
  ASSERT_TRUE(clock->WaitSleepers(2));
  // The placeholder keeps a missing file apart from an empty one in the comparison below.
  const std::string stored = utils::ReadFile(timers->FilePath()).value_or("<missing>");
  const std::string refused = "ERROR: 保存失败: " + vantle::testing::FileSizeLimit::Reason();
  {
    // The limit holds until the end of this block. Under it come the three kinds of change:
    // replacing a reminder, adding one and cancelling one.
    vantle::testing::FileSizeLimit full;
    world->sim.GroupMessage(kGroupB, kSuperUser, "在每月每日的8点30分时提醒大家替换");
    expectGroupReply(kGroupB, refused);
    world->sim.GroupMessage(kGroupB, kSuperUser, "在每月每日的8点每分时提醒大家新的");
    expectGroupReply(kGroupB, refused);
    world->sim.GroupMessage(kGroupA, kSuperUser, "取消在每月每日的8点30分的提醒");
    expectGroupReply(kGroupA, refused);
  }
  // Both the table in memory and the bytes on disk must be as before, so a refused change leaves
  // no half of itself behind.
  EXPECT_EQ(timers->Keys(), keys);
  EXPECT_EQ(utils::ReadFile(timers->FilePath()).value_or("<missing>"), stored);
  // The two accepted reminders are the only sleepers, so waiting for a third has to run out.
  EXPECT_FALSE(clock->WaitSleepers(3, 200ms));  // no loop of a refused reminder

  // This minute fits the old reminder, the refused replacement and the refused "every minute of
  // hour 8". Only the old text may arrive, and only in group A; the 22:00 reminder stays silent.
  clock->Set(utils::FromLocal(2026, 12, 21, 8, 30));
  auto sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupA);
  EXPECT_EQ(BotWorld::SentMessage(*sent).ExtractPlainText(), "起床");
  EXPECT_TRUE(world->Quiet());
}

TEST_F(Manager, InvalidRemindersAreRefused) {
  // Month 13 does not exist, the second puts a weekday after "every month", and the third gives a
  // CQ image code where a plain picture address is expected. Each is answered with the error
  // instead of being ignored.
  for (const char* text : {"在13月每日的8点30分时提醒大家x", "在每月周日的8点30分时提醒大家x",
                           "在每月每日的8点30分时用[CQ:image,file=a.png]提醒大家x"}) {
    world->sim.GroupMessage(kGroupA, kSuperUser, text);
    expectGroupReply(kGroupA, "参数非法!");
  }
  EXPECT_TRUE(timers->Keys().empty());
}

}  // namespace
}  // namespace manager
