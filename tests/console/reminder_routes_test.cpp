// The console's reminders and switches: the group manager's timer module and
// the control plugin's switches, real files in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "console/page_routes.h"
#include "plugins/control/control.h"
#include "plugins/list.h"
#include "plugins/manager/manager.h"
#include "plugins/timer/timer.h"
#include "support/file_limit.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/wall_clock.h"
#include "vantle/engine.h"

namespace vantle::console {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Calls the reminder and switch handlers directly and checks their replies against later listings,
// the timer module and its file. The helper sends GET for a null body and POST for any other. The
// tests share one timer module, one set of switches and a clock that stands at Monday 07:00, which
// fixes the expected next times. Reminder tests must leave the list empty, because others start by
// expecting that.
ApiReply call(Task<ApiReply> (*handler)(ApiRequest), nlohmann::json body) {
  ApiRequest r;
  r.Method = body.is_null() ? "GET" : "POST";
  r.Body = std::move(body);
  return testing::RunTask<ApiReply>([&] { return handler(r); });
}

constexpr int64_t kGroup = 100001;

class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // Monday 21 December 2026, 07:00.
    clock = std::make_shared<testing::ManualWallClock>(utils::FromLocal(2026, 12, 21, 7, 0));
    timer::Options options;
    options.DataDir = dir->Path().string() + "/data/manager/";
    options.Clock = clock;
    options.StartDelay = 0ms;
    options.Print = [](const std::string&) {};
    loop::EnsureRunning();
    timers = timer::Module::Make(options);
    timers->Start();
    manager::Register(DefaultEngine(), timers);
    ASSERT_TRUE(timers->WaitLive(5s));
    control::Options switches;
    switches.Path = dir->Path().string() + "/switches.json";
    switches.OffByDefault = {"点歌"};
    vantle::plugins::All();  // declares every plugin's parts, as at start
    control::Register(DefaultEngine(), switches);
  }
  static void TearDownTestSuite() {
    timers.reset();
    delete dir;
  }

  static nlohmann::json reminders() {
    ApiReply r = call(GetReminders, nullptr);
    EXPECT_EQ(r.Status, 200);
    return r.Body["reminders"];
  }
  // Gives null for a group that is not in the table. Indexing that null by a plugin name gives
  // null again, so a comparison fails without throwing.
  static nlohmann::json row(const nlohmann::json& table, int64_t group) {
    for (const auto& r : table["groups"]) {
      if (r["group"] == group) return r["states"];
    }
    return nullptr;
  }

  static TempDir* dir;
  static std::shared_ptr<testing::ManualWallClock> clock;
  static std::shared_ptr<timer::Module> timers;
};
TempDir* Routes::dir = nullptr;
std::shared_ptr<testing::ManualWallClock> Routes::clock;
std::shared_ptr<timer::Module> Routes::timers;

TEST_F(Routes, ReminderIsPreviewedAddedListedAndCancelled) {
  const nlohmann::json phrase = {{"phrase", "在12月25日的8点0分时提醒大家圣诞快乐"},
                                 {"group", kGroup}};
  ApiReply preview = call(PreviewReminder, phrase);
  ASSERT_EQ(preview.Status, 200) << preview.Body.dump();
  // The key holds month, day, weekday, hour and minute. A date was given, so the weekday place
  // holds 0.
  EXPECT_EQ(preview.Body["key"], "12月25日0周8:0");
  // 25 December at 08:00 is still ahead of the clock, so the year stays 2026.
  EXPECT_EQ(preview.Body["next"], "2026-12-25 08:00");
  EXPECT_EQ(preview.Body["alert"], "圣诞快乐");
  EXPECT_TRUE(reminders().empty()) << "a preview saves nothing";
  // Holds only while no earlier test has saved a reminder, as the suite shares this path. A test
  // that adds one belongs after this test.
  EXPECT_FALSE(std::filesystem::exists(timers->FilePath()));

  ApiReply added = call(AddReminder, phrase);
  ASSERT_EQ(added.Status, 200) << added.Body.dump();
  nlohmann::json list = reminders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], "12月25日0周8:0");
  EXPECT_EQ(list[0]["group"], kGroup);
  EXPECT_EQ(list[0]["next"], "2026-12-25 08:00");
  EXPECT_TRUE(list[0]["enable"]);
  EXPECT_TRUE(std::filesystem::exists(timers->FilePath()));
  // Asks the module itself, so the listing is not the only witness.
  EXPECT_EQ(timers->Keys(), std::vector<std::string>{"12月25日0周8:0"});

  ApiReply cancelled = call(CancelReminder, {{"key", "12月25日0周8:0"}});
  EXPECT_EQ(cancelled.Status, 200) << cancelled.Body.dump();
  EXPECT_TRUE(reminders().empty());
  // Cancelling needs the key alone; once it is gone the answer is 404, not 400.
  ApiReply again = call(CancelReminder, {{"key", "12月25日0周8:0"}});
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Body["error"], "没有这个定时器哦~");
}

TEST_F(Routes, PhrasesThatSetNoReminderAreRefusedWithTheReason) {
  // The cases go from a month out of range and a bad picture link, through a phrase in no known
  // form, which is answered with the format, to missing fields. A group of 0 gets the same error
  // as no group.
  struct Case {
    nlohmann::json body;
    std::string error;
  } const cases[] = {
      {{{"phrase", "在13月1日的8点0分时提醒大家x"}, {"group", kGroup}},
       "参数非法! [群管]月份非法！"},
      {{{"phrase", "在每月每日的8点0分时用htt提醒大家x"}, {"group", kGroup}},
       "参数非法! [群管]url非法！"},
      {{{"phrase", "明天提醒我"}, {"group", kGroup}},
       "格式: 在X月X日的X点X分时(用图片链接)提醒大家XXX"},
      {{{"phrase", "在12月25日的8点0分时提醒大家x"}}, "group: the group to remind"},
      {{{"phrase", "在12月25日的8点0分时提醒大家x"}, {"group", 0}}, "group: the group to remind"},
      {{{"group", kGroup}}, "phrase: a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Both handlers get each body, so a preview cannot accept what the add would refuse.
    for (auto handler : {PreviewReminder, AddReminder}) {
      ApiReply r = call(handler, c.body);
      EXPECT_EQ(r.Status, 400);
      EXPECT_EQ(r.Body["error"], c.error);
    }
  }
  // The add handler saw each of these bodies too, and none left a reminder.
  EXPECT_TRUE(reminders().empty());
}

TEST_F(Routes, ReminderChangesThatCannotBeSavedAreToldAndChangeNothing) {
  // Two, so that the table left by a cancel is not empty (an empty file
  // fits under any limit).
  for (const char* phrase :
       {"在每月每日的9点0分时提醒大家喝水", "在每月周五的18点0分时提醒大家下班"}) {
    ASSERT_EQ(call(AddReminder, {{"phrase", phrase}, {"group", kGroup}}).Status, 200);
  }
  {
    // Lives to the end of the block, so the listing and the clean-up below run without the limit.
    testing::FileSizeLimit full;
    ApiReply added =
        call(AddReminder, {{"phrase", "在每月每日的10点0分时提醒大家x"}, {"group", kGroup}});
    EXPECT_EQ(added.Status, 500);
    EXPECT_EQ(added.Body["error"], "保存失败: " + testing::FileSizeLimit::Reason());
    // The key of the first phrase: "every" is written -1, so 每月每日 at 9:00 gives -1月-1日, with 0 for
    // the unused weekday.
    ApiReply cancelled = call(CancelReminder, {{"key", "-1月-1日0周9:0"}});
    EXPECT_EQ(cancelled.Status, 500);
    EXPECT_EQ(cancelled.Body["error"], "保存失败: " + testing::FileSizeLimit::Reason());
  }
  nlohmann::json list = reminders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "-1月-1日0周9:0");
  // The clock says 07:00, so a daily 09:00 reminder is next due the same day.
  EXPECT_EQ(list[0]["next"], "2026-12-21 09:00");
  // For a weekday the day place holds 0 and Friday is 5; the first Friday after Monday the 21st is
  // the 25th.
  EXPECT_EQ(list[1]["key"], "-1月0日5周18:0");
  EXPECT_EQ(list[1]["next"], "2026-12-25 18:00");
  // Leaves the list empty for the other tests.
  for (const auto& r : list) EXPECT_EQ(call(CancelReminder, {{"key", r["key"]}}).Status, 200);
}

TEST_F(Routes, SwitchesAreSetPerGroupAndEverywhere) {
  nlohmann::json table = call(GetSwitches, nullptr).Body;
  EXPECT_EQ(table["plugins"].size(), control::Current()->Names().size());
  // Each name with the help line its plugin declared.
  for (const auto& name : table["plugins"]) {
    EXPECT_FALSE(table["help"].value(name.get<std::string>(), "").empty()) << name;
  }
  EXPECT_EQ(row(table, 0)["点歌"], "on");
  EXPECT_TRUE(row(table, kGroup).is_null()) << "no switch and no account: not listed";

  ApiReply on = call(SetSwitch, {{"group", kGroup}, {"name", "点歌"}, {"on", true}});
  ASSERT_EQ(on.Status, 200) << on.Body.dump();
  EXPECT_EQ(on.Body["state"], "on");
  ApiReply off = call(SetSwitch, {{"group", kGroup}, {"name", "搜图"}, {"on", false}});
  EXPECT_EQ(off.Body["state"], "off_here");
  table = call(GetSwitches, nullptr).Body;
  EXPECT_EQ(row(table, kGroup)["点歌"], "on");
  EXPECT_EQ(row(table, kGroup)["搜图"], "off_here");
  EXPECT_EQ(row(table, kGroup)["问答"], "on");

  ApiReply global = call(SetSwitch, {{"group", 0}, {"name", "问答"}, {"on", false}});
  EXPECT_EQ(global.Body["state"], "off_everywhere");
  table = call(GetSwitches, nullptr).Body;
  EXPECT_EQ(row(table, 0)["问答"], "off_everywhere");
  EXPECT_EQ(row(table, kGroup)["问答"], "off_everywhere");
  EXPECT_EQ(call(SetSwitch, {{"group", 0}, {"name", "问答"}, {"on", true}}).Status, 200);

  struct Case {
    nlohmann::json body;
    std::string error;
  } const bad[] = {
      {{{"group", kGroup}, {"name", "没有"}, {"on", true}}, "name: a plugin that can be switched"},
      {{{"group", kGroup}, {"name", "点歌"}, {"on", "yes"}}, "on: true or false"},
      {{{"group", -1}, {"name", "点歌"}, {"on", true}}, "group: a number, 0 for every chat"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body.dump());
    ApiReply r = call(SetSwitch, c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body["error"], c.error);
  }

  {
    testing::FileSizeLimit full;
    ApiReply failed = call(SetSwitch, {{"group", kGroup}, {"name", "点歌"}, {"on", false}});
    EXPECT_EQ(failed.Status, 500);
    EXPECT_NE(failed.Body["error"].get<std::string>().find(testing::FileSizeLimit::Reason()),
              std::string::npos)
        << failed.Body.dump();
  }
  EXPECT_EQ(row(call(GetSwitches, nullptr).Body, kGroup)["点歌"], "on");
}

}  // namespace
}  // namespace vantle::console
