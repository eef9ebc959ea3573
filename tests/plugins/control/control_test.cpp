// Group control as users meet it: the simulator and the real client, the
// real song search (its NetEase search on a loopback fixture), the persona
// MEPO, the group manager's welcome and the help menu. A catch-all matcher
// after everything shows that a switched-off plugin's matchers were passed
// over and the message went on to the later ones.
#include "plugins/control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "plugins/common/files.h"
#include "plugins/list.h"
#include "plugins/manager/manager.h"
#include "plugins/mepo/mepo.h"
#include "plugins/music/music.h"
#include "plugins/timer/timer.h"
#include "support/bot_world.h"
#include "support/file_limit.h"
#include "support/http_server.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/wall_clock.h"
#include "vantle/declare.h"
#include "vantle/engine.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::ManualClock;
using vantle::testing::ManualWallClock;
using vantle::testing::ScriptedRandom;
using vantle::testing::TempDir;

constexpr int64_t kPrivate = 0;
constexpr int64_t kGroupC = 100003;
// A plain member of group A and an admin of group C, no friend of the bot.
constexpr int64_t kAdminOfC = 20006;
constexpr const char* kUnclaimed = "unclaimed";
constexpr const char* kSong = "网易点歌晴天";
const std::string kCard = "card 网易晴天";
const std::string kNotOthers = "只有超级用户可以开关其他群的功能";
// The names every plugin declares, as 功能列表 lists them; a new plugin
// changes no test here.
std::string allNames() {
  std::string out;
  for (const auto& part : vantle::DeclaredParts()) {
    out += (out.empty() ? "" : " ") + part.Name;
  }
  return out;
}

// The state line of 功能列表: every declared name "开" but those given.
std::string states(const std::map<std::string, std::string>& others = {}) {
  std::string out;
  for (const auto& part : vantle::DeclaredParts()) {
    auto it = others.find(part.Name);
    out += (out.empty() ? "" : ", ") + part.Name + " " + (it == others.end() ? "开" : it->second);
  }
  return out;
}

const std::string kNotHere = "只有本群管理员或超级用户可以开关功能";

class Control : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    world = new BotWorld();
    songs = new HttpServer();
    songs->Route("/api/search/pc",
                 HttpReply{200, {}, R"({"result":{"songs":[{"id":3,"name":"网易晴天"}]}})"});
    auto& engine = vantle::DefaultEngine();

    Options options;
    options.Path = path();
    vantle::plugins::All();  // declares every plugin's parts, as at start
    Register(engine, options);

    music::Options musicOptions;
    musicOptions.NeteaseHost = "127.0.0.1:" + std::to_string(songs->Port());
    musicOptions.Now = limiterClock.Func();
    music::Register(engine, musicOptions);

    wall = std::make_shared<ManualWallClock>(utils::FromLocal(2026, 3, 2, 10, 0));
    mepo::Options mepoOptions;
    mepoOptions.Clock = wall;
    mepoOptions.Random = std::make_shared<ScriptedRandom>();
    mepo::Register(engine, mepoOptions);

    timer::Options timerOptions;
    timerOptions.DataDir = dir->Path().string() + "/data/manager/";
    timerOptions.Clock = wall;
    timerOptions.StartDelay = 0ms;
    timerOptions.Print = [](const std::string&) {};
    timers = timer::Module::Make(timerOptions);
    timers->Start();
    manager::Register(engine, timers);

    vantle::app::RegisterHelp();
    engine.OnMessage()->SetBlock(true)->SetPriority(10000)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    ASSERT_TRUE(world->WaitReady());
    ASSERT_TRUE(timers->WaitLive(5s));
  }
  static void TearDownTestSuite() {
    delete world;
    timers.reset();
    delete songs;
    delete dir;
  }
  void SetUp() override {
    world->sim.ClearActions();
    // The song limit is full again for everybody.
    limiterClock.Advance(1h);
  }

  static std::string path() { return (dir->Path() / "data/switches.json").string(); }

  // The answer's plain text, "card <title>" for a music card, "" when
  // nothing was sent.
  static std::string say(int64_t group, int64_t user, const std::string& text) {
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, text);
    } else {
      world->sim.GroupMessage(group, user, text);
    }
    // Takes a single send. No step in this file expects "", since even an unclaimed message is
    // answered by the catch-all, so a timeout here always shows up as a failed step.
    auto sent = world->NextSend(5s);
    if (!sent) return "";
    const auto segments = BotWorld::SentMessage(*sent);
    // Only a message made of one music segment counts as a card; whatever else was sent is
    // compared by its text.
    if (segments.size() == 1 && segments[0].Type == "music") {
      return "card " + segments[0].Data.Value("title");
    }
    return BotWorld::SentText(*sent);
  }

  struct Step {
    int64_t group;
    int64_t user;
    std::string text;
    std::string answer;
  };
  // Runs the steps in order as one conversation: a step relies on the switches left by those
  // before it. A mismatch is recorded without stopping, so the first failing step is the one to
  // look at, as later ones may fail only because of it.
  static void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      // Refills the song limit before each step. Otherwise a song request refused by the limiter
      // could be mistaken for the effect of a switch.
      limiterClock.Advance(1h);
      EXPECT_EQ(say(s.group, s.user, s.text), s.answer)
          << "step " << i << ": " << s.user << " in " << s.group << ": " << s.text;
    }
  }

  static TempDir* dir;
  static BotWorld* world;
  static HttpServer* songs;
  static ManualClock limiterClock;
  static std::shared_ptr<ManualWallClock> wall;
  static std::shared_ptr<timer::Module> timers;
};
TempDir* Control::dir = nullptr;
BotWorld* Control::world = nullptr;
HttpServer* Control::songs = nullptr;
ManualClock Control::limiterClock;
std::shared_ptr<ManualWallClock> Control::wall;
std::shared_ptr<timer::Module> Control::timers;

TEST_F(Control, AGroupAdminSwitchesItsOwnGroupAndNoOther) {
  play({
      {kGroupA, kMember, kSong, kCard},
      {kGroupA, kMember, "关闭功能 点歌", kNotHere},
      // An admin elsewhere is a plain member here.
      {kGroupA, kAdminOfC, "关闭功能点歌", kNotHere},
      {kGroupC, kAdminOfC, "关闭功能 点歌 100001", kNotOthers},
      {kPrivate, kAdminOfC, "关闭功能 点歌", "只有群管理员可以在本群开关功能"},
      {kPrivate, kAdminOfC, "关闭功能 点歌 100001", kNotOthers},
      // The admin of A owns B, but speaks in A.
      {kGroupA, kAdmin, "关闭功能 点歌 100002", kNotOthers},
      {kGroupA, kAdmin, "关闭功能 点唱", "没有这个功能: 点唱; 可开关的功能: " + allNames()},
      {kGroupA, kAdmin, "关闭功能 点歌", "已在本群关闭功能: 点歌"},
      // Passed over: the catch-all after it takes the message.
      {kGroupA, kMember, kSong, kUnclaimed},
      {kGroupB, kMember, kSong, kCard},
      {kPrivate, kMember, kSong, kCard},
      {kGroupA, kMember, "[CQ:at,qq=10000]help", vantle::app::HelpText() + "\n本聊天已关闭: 点歌"},
      {kGroupB, kMember, "[CQ:at,qq=10000]help", vantle::app::HelpText()},
      // The switches themselves are never off.
      {kGroupA, kAdmin, "关闭功能 功能列表", "没有这个功能: 功能列表; 可开关的功能: " + allNames()},
      {kGroupA, kMember, "功能列表", "本群的功能: " + states({{"点歌", "关"}})},
      {kGroupA, kAdmin, "开启功能 点歌", "已在本群开启功能: 点歌"},
      {kGroupA, kMember, kSong, kCard},
  });
}

TEST_F(Control, ASuperUserSwitchesAnyGroupAndEveryChat) {
  play({
      {kGroupA, kAdmin, "全局关闭功能 点歌", "只有超级用户可以全局开关功能"},
      {kPrivate, kSuperUser, "全局关闭功能 点歌", "已全局关闭功能: 点歌"},
      {kGroupA, kMember, kSong, kUnclaimed},
      {kGroupB, kMember, kSong, kUnclaimed},
      {kPrivate, kMember, kSong, kUnclaimed},
      {kPrivate, kMember, "功能列表", "私聊的功能: " + states({{"点歌", "关 (全局)"}})},
      // A global off wins over a group's on.
      {kGroupA, kAdmin, "开启功能 点歌", "已在本群开启功能: 点歌 (它仍被全局关闭)"},
      {kGroupA, kMember, kSong, kUnclaimed},
      {kGroupB, kAdmin, "关闭功能 点歌", "已在本群关闭功能: 点歌"},
      {kPrivate, kSuperUser, "全局开启功能 点歌", "已全局开启功能: 点歌"},
      // Each group's own switch stays as it was.
      {kGroupA, kMember, kSong, kCard},
      {kGroupB, kMember, kSong, kUnclaimed},
      {kPrivate, kMember, kSong, kCard},
      {kGroupB, kMember, "功能列表", "本群的功能: " + states({{"点歌", "关"}})},
      {kPrivate, kMember, "功能列表", "私聊的功能: " + states()},
      // A super user who is a plain member in C, naming B.
      {kGroupC, kSuperUser, "开启功能 点歌 100002", "已在群 100002 开启功能: 点歌"},
      {kGroupB, kMember, kSong, kCard},
      {kPrivate, kSuperUser, "关闭功能 github", "私聊中请写出群号, 如: 关闭功能 GitHub 123456"},
      {kPrivate, kSuperUser, "全局关闭功能 MEPO 100001", "全局开关不带群号: 全局关闭功能 MEPO"},
  });
}

// Unlike the plugin switch, a group's own wake-up beats a global sleep: after the super user puts
// the persona to sleep everywhere, A's admin wakes it in A while B stays asleep. The super user's
// word counts for every chat even when spoken inside A, as the next answer in B shows.
TEST_F(Control, APersonaPutToSleepByAnAdminOfAStillAnswersInB) {
  const std::string answer = "我无法回应你的请求";
  play({
      {kGroupA, kAdmin, "[CQ:at,qq=10000]MEPO睡吧", "Zzz……Zzz……"},
      {kGroupA, kMember, "[CQ:at,qq=10000]答应我", kUnclaimed},
      {kGroupB, kMember, "[CQ:at,qq=10000]答应我", answer},
      {kPrivate, kMember, "答应我", answer},
      // A super user's word reaches every chat, and drops the groups' own.
      {kPrivate, kSuperUser, "MEPO睡吧", "Zzz……Zzz……"},
      {kGroupB, kMember, "[CQ:at,qq=10000]答应我", kUnclaimed},
      {kGroupA, kAdmin, "[CQ:at,qq=10000]MEPO醒醒", "嗯呜呜……zu先生……？"},
      {kGroupA, kMember, "[CQ:at,qq=10000]答应我", answer},
      {kGroupB, kMember, "[CQ:at,qq=10000]答应我", kUnclaimed},
      {kGroupA, kSuperUser, "[CQ:at,qq=10000]MEPO醒醒", "嗯呜呜……zu先生……？"},
      {kGroupB, kMember, "[CQ:at,qq=10000]答应我", answer},
      // The plugin switch is another thing: off, the persona takes nothing.
      {kGroupB, kAdmin, "关闭功能 mepo", "已在本群关闭功能: MEPO"},
      {kGroupB, kMember, "[CQ:at,qq=10000]答应我", kUnclaimed},
      {kGroupB, kAdmin, "开启功能 MEPO", "已在本群开启功能: MEPO"},
  });
}

// Notices go by the group they happen in, like messages.
TEST_F(Control, TheWelcomeFollowsTheGroupManagersSwitch) {
  play({{kGroupA, kAdmin, "关闭功能 群管", "已在本群关闭功能: 群管"}});
  // The join in the switched-off group comes first, so a wrongly sent welcome would normally be
  // the first send and fail the group check below. The Quiet() check catches one that arrives
  // later.
  world->sim.MemberJoin(kGroupA, 20031, "新人甲");
  world->sim.MemberJoin(kGroupB, 20032, "新人乙");
  auto sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupB);
  EXPECT_EQ(BotWorld::SentText(*sent), "欢迎~");
  EXPECT_TRUE(world->Quiet());
  play({{kGroupA, kAdmin, "开启功能 群管", "已在本群开启功能: 群管"}});
  // The member whose join went unanswered now leaves, which shows that notices in A are handled
  // again after the switch is turned back on.
  world->sim.MemberLeave(kGroupA, 20031);
  sent = world->NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroupA);
  EXPECT_EQ(BotWorld::SentText(*sent), "有人跑路了~");
}

TEST_F(Control, ASwitchThatCannotBeSavedIsNotMade) {
  {
    // Lives only to the end of this block, so the saves inside it fail and the step after it runs
    // without the limit.
    vantle::testing::FileSizeLimit full;
    play({{kGroupA, kAdmin, "关闭功能 点歌",
           "ERROR: 保存失败: " + vantle::testing::FileSizeLimit::Reason()},
          {kPrivate, kSuperUser, "全局关闭功能 点歌",
           "ERROR: 保存失败: " + vantle::testing::FileSizeLimit::Reason()}});
  }
  // The song still comes, so neither the group switch nor the global one stayed changed in memory
  // after its save failed.
  play({{kGroupA, kMember, kSong, kCard}});
}

// The store alone, as the program meets it at each start.
class Store : public ::testing::Test {
 protected:
  std::string file() const { return (dir.Path() / "data/switches.json").string(); }
  // Each call builds a new object over the same file, which is how these tests imitate a restart;
  // nothing is read until Load(). The clock is fixed at 2026-12-25 08:30:05, from which the suffix
  // "damaged-20261225-083005" below is made.
  Switches make(std::vector<std::string> offByDefault = {}) const {
    return Switches(file(), {"点歌", "随机图片", "MEPO"}, std::move(offByDefault),
                    std::make_shared<ManualWallClock>(utils::FromLocal(2026, 12, 25, 8, 30, 5)));
  }
  // Sorted because directory iteration has no defined order. The data directory must already
  // exist, or the iterator throws.
  std::vector<std::string> filesThere() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() / "data")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Not static: gtest builds a new fixture for each test, so each starts with its own directory.
  TempDir dir;
};

TEST_F(Store, TheSwitchesSurviveARestart) {
  {
    Switches s = make();
    s.Load();
    // No file has been written yet, and loading then simply leaves everything on.
    EXPECT_EQ(s.OffBits(kGroupA), 0u);
    // nullopt means success. There is no separate save call: the setter itself has to write the
    // file, since the second object below sees only what is on disk.
    ASSERT_EQ(s.SetGroup(kGroupA, "点歌", false), std::nullopt);
    ASSERT_EQ(s.SetGlobal("随机图片", false), std::nullopt);
  }
  Switches again = make();
  again.Load();
  EXPECT_EQ(again.Of(kGroupA, "点歌"), State::kOffHere);
  EXPECT_EQ(again.Of(kGroupB, "点歌"), State::kOn);
  EXPECT_EQ(again.Of(kPrivate, "随机图片"), State::kOffEverywhere);
  EXPECT_EQ(again.Of(kGroupB, "MEPO"), State::kOn);
  // OffBits joins both sources into one mask: A has its own 点歌 bit plus the global 随机图片 bit, while
  // B has only the global one.
  EXPECT_EQ(again.OffBits(kGroupA), vantle::PartBit("点歌") | vantle::PartBit("随机图片"));
  EXPECT_EQ(again.OffBits(kGroupB), vantle::PartBit("随机图片"));
}

TEST_F(Store, DefaultsHoldWhereAGroupHasNoSwitchOfItsOwn) {
  Switches s = make({"点歌"});
  s.Load();
  EXPECT_EQ(s.Of(kGroupA, "点歌"), State::kOffByDefault);
  // A default-off plugin is off in groups only; private chats keep it on.
  EXPECT_EQ(s.Of(kPrivate, "点歌"), State::kOn);
  // An explicit "on" has to be stored and not dropped as the normal state, because here it
  // overrides the default for A while B stays off by default.
  ASSERT_EQ(s.SetGroup(kGroupA, "点歌", true), std::nullopt);
  EXPECT_EQ(s.Of(kGroupA, "点歌"), State::kOn);
  EXPECT_EQ(s.Of(kGroupB, "点歌"), State::kOffByDefault);
  // Without the default, the group's on is simply on, and the others too.
  Switches later = make();
  later.Load();
  EXPECT_EQ(later.Of(kGroupA, "点歌"), State::kOn);
  EXPECT_EQ(later.Of(kGroupB, "点歌"), State::kOn);
  EXPECT_EQ(later.OffBits(kGroupB), 0u);
}

TEST_F(Store, AFileThatCannotBeReadIsKeptAsideBeforeTheNextSave) {
  // Four kinds of damage: JSON cut off midway, a top level that is not an object, a group key that
  // is not a number, and a string as the value of global_off.
  const std::vector<std::string> damaged = {
      "{\"groups\": {\"100001\": {\"点歌\": fals",
      "[]",
      "{\"groups\": {\"abc\": {}}}",
      "{\"global_off\": \"点歌\"}",
  };
  for (const std::string& content : damaged) {
    // Clears the copy set aside in the previous round. The clock stands still, so its name would
    // be the same and the check could pass on the old copy.
    std::filesystem::remove_all(dir.Path() / "data");
    std::filesystem::create_directories(dir.Path() / "data");
    dir.Write("data/switches.json", content);
    Switches s = make();
    s.Load();
    // A damaged file does not stop the start; the store goes on with nothing switched off.
    EXPECT_EQ(s.OffBits(kGroupA), 0u) << content;
    ASSERT_EQ(s.SetGroup(kGroupB, "MEPO", false), std::nullopt) << content;
    // Exactly two names: the fresh file and the old one set aside, with no temporary file left
    // behind.
    EXPECT_EQ(filesThere(),
              (std::vector<std::string>{"switches.json", "switches.json.damaged-20261225-083005"}))
        << content;
    EXPECT_EQ(utils::ReadFile(file() + ".damaged-20261225-083005"), content);
    // Reading the file back shows that the save replaced the damaged content with something a
    // later start can load.
    Switches again = make();
    again.Load();
    EXPECT_EQ(again.Of(kGroupB, "MEPO"), State::kOffHere) << content;
  }
}

}  // namespace
}  // namespace control
