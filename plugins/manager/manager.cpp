#include "plugins/manager/manager.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/common/sandbox.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace manager {
namespace {

using vantle::Ctx;
using vantle::Task;
using vantle::message::Text;

constexpr int64_t kDay = 1440;
constexpr int64_t kHour = 60;
// In minutes, like the two above: one less than 30 days, which are 30 * 1440 = 43200.
constexpr int64_t kLongestBan = 43199;
constexpr int kPriority = 40;
// Reminders are one table keyed by their time alone, whatever the group, and
// fire through whichever bot is connected: one set or cancelled from the
// sandbox would replace or remove a real group's reminder and reach the real
// account.
constexpr char kNoSandboxReminders[] = "沙盒里不能设置或取消提醒";

// Goes out as a text segment, so CQ codes in it stay plain text. text is taken by value because
// the coroutine's frame must hold it while the send is under way.
Task<void> reply(Ctx& ctx, std::string text) { co_await ctx.SendChain(Text(std::move(text))); }

Task<std::string> nickname(Ctx& ctx, int64_t user) {
  auto info = co_await ctx.GetGroupMemberInfo(ctx.Event->GroupID, user, false);
  const auto* nick = info.is_object() ? &info["nickname"] : nullptr;
  co_return nick && nick->is_string() ? nick->get<std::string>() : std::string();
}

// Only the two brackets come back; other escapes stay, so the text is sent
// as CQ code text in which the user's own codes take effect.
std::string unescapeBrackets(std::string text) {
  // "&#91;CQ:at,qq=1&#93;" becomes "[CQ:at,qq=1]", while "&amp;" is left alone.
  return utils::ReplaceAll(utils::ReplaceAll(std::move(text), "&#91;", "["), "&#93;", "]");
}

// Captures the month, the day or weekday, the hour, the minute, the optional 用 part and the text:
// 在5月每周一的8点0分时提醒大家开会 gives 5, 每周一, 8, 0, an empty fifth and 开会. GetFilledTimeStamp is handed them
// by position, so a group added or moved here changes what it reads.
constexpr char kReminderPattern[] =
    "^在(.{1,2})月(.{1,3}日|每?周.?)的(.{1,3})点(.{1,3})分时(用.+)?提醒大家(.*)";

timer::Timer reminderOf(const std::vector<std::string>& captures, int64_t group,
                        const timer::Printer& print) {
  timer::Timer t = timer::GetFilledTimeStamp(captures, false, print);
  t.set_grpid(static_cast<uint64_t>(group));
  return t;
}

// The module handed to the last Register, for the console.
std::mutex timersMu;
std::shared_ptr<timer::Module> lastTimers;

vantle::MatcherPtr regex(vantle::Engine& engine, const char* pattern,
                         std::vector<vantle::Rule> rules, int priority = kPriority) {
  return engine.OnRegex(pattern, std::move(rules))->SetBlock(true)->SetPriority(priority);
}

}  // namespace

std::optional<timer::Timer> ParseReminder(std::string_view phrase, int64_t group,
                                          const timer::Printer& print) {
  static const RE2 re(kReminderPattern);
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  // The pattern's ^ still ties the match to the start. Its end is open and . stops at a line
  // break, so later lines are left out of the reminder.
  if (!re.Match(phrase, 0, phrase.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::vector<std::string> captures;
  // An optional group that took no part has null data; it becomes an empty string so that those
  // after it keep their places.
  for (const auto& g : groups) captures.emplace_back(g.data() ? std::string(g) : std::string());
  return reminderOf(captures, group, print);
}

std::shared_ptr<timer::Module> Timers() {
  std::lock_guard lock(timersMu);
  return lastTimers;
}

// Saturates because the captured digits can be of any length: thirty nines give the largest
// int64_t, which banSeconds then cuts down.
int64_t strToInt(std::string_view text) {
  return vantle::text::ParseInt64(text, {.Saturate = true}).value_or(0);
}

int64_t banSeconds(std::string_view number, std::string_view unit) {
  int64_t n = strToInt(number);
  if (unit == "天") {
    // Compared by division before multiplying, so a saturated number cannot overflow. 43199 / 1440
    // is 29: 29 days give 41760 minutes, 30 give the limit of 43199.
    n = n > kLongestBan / kDay ? kLongestBan : n * kDay;
  } else if (unit == "小时") {
    n = n > kLongestBan / kHour ? kLongestBan : n * kHour;
  }
  // Plain minutes reach this line unchecked; a unit other than the two exact words counts as
  // minutes too.
  if (n > kLongestBan) n = kLongestBan;
  return n * 60;
}

// Written by hand, so a changed command has to be changed here as well. The reminder commands and
// run are not in it.
const char* HelpText() {
  return "====群管====\n"
         "- 禁言@QQ 1分钟\n"
         "- 解除禁言 @QQ\n"
         "- 我要自闭 1分钟\n"
         "- 开启全员禁言\n"
         "- 解除全员禁言\n"
         "- 升为管理@QQ\n"
         "- 取消管理@QQ\n"
         "- 修改名片@QQ XXX\n"
         "- 修改头衔@QQ XXX\n"
         "- 申请头衔 XXX\n"
         "- 踢出群聊@QQ\n"
         "- 退出群聊 1234\n"
         "- 群聊转发 1234 XXX\n"
         "- 私聊转发 0000 XXX";
}

void Register(vantle::Engine& owner, std::shared_ptr<timer::Module> timers) {
  vantle::Engine& engine = owner.Part(kPart);
  // Reminders are switched apart from the rest; those already set fire
  // whatever the switches say.
  vantle::Engine& reminders = owner.Part(kRemindersPart);
  {
    std::lock_guard lock(timersMu);
    lastTimers = timers;
  }
  using vantle::AdminPermission;
  using vantle::OnlyGroup;
  using vantle::SuperUserPermission;

  engine.OnFullMatch("群管系统", {AdminPermission})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([](Ctx& ctx) -> Task<void> { co_await reply(ctx, HelpText()); });

  regex(engine, R"(^升为管理.*?(\d+))", {OnlyGroup, SuperUserPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        int64_t user = strToInt(utils::Capture(ctx, 1));
        co_await ctx.SetGroupAdmin(ctx.Event->GroupID, user, true);
        std::string nick = co_await nickname(ctx, user);
        co_await reply(ctx, nick + " 升为了管理~");
      });

  regex(engine, R"(^取消管理.*?(\d+))", {OnlyGroup, SuperUserPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        int64_t user = strToInt(utils::Capture(ctx, 1));
        co_await ctx.SetGroupAdmin(ctx.Event->GroupID, user, false);
        std::string nick = co_await nickname(ctx, user);
        co_await reply(ctx, "残念~ " + nick + " 暂时失去了管理员的资格");
      });

  regex(engine, R"(^踢出群聊.*?(\d+))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        int64_t user = strToInt(utils::Capture(ctx, 1));
        co_await ctx.SetGroupKick(ctx.Event->GroupID, user, false);
        std::string nick = co_await nickname(ctx, user);
        co_await reply(ctx, "残念~ " + nick + " 被放逐");
      });

  regex(engine, R"(^退出群聊.*?(\d+))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        int64_t group = strToInt(utils::Capture(ctx, 1));
        // Admin rights hold in the group where the command was written; leaving
        // any other group is for super users alone.
        if (group != ctx.Event->GroupID && !SuperUserPermission(ctx)) {
          vantle::log::Warning("[群管]拒绝退出群聊{}: {} 不是超级用户", group, ctx.Event->UserID);
          co_return;
        }
        co_await ctx.SetGroupLeave(group, true);
      });

  regex(engine, "^开启全员禁言$", {OnlyGroup, AdminPermission})->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.SetGroupWholeBan(ctx.Event->GroupID, true);
    co_await reply(ctx, "全员自闭开始~");
  });

  regex(engine, "^解除全员禁言$", {OnlyGroup, AdminPermission})->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.SetGroupWholeBan(ctx.Event->GroupID, false);
    co_await reply(ctx, "全员自闭结束~");
  });

  regex(engine, R"(^禁言.*?(\d+).*?\s(\d+)(.*))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        int64_t seconds = banSeconds(utils::Capture(ctx, 2), utils::Capture(ctx, 3));
        co_await ctx.SetGroupBan(ctx.Event->GroupID, strToInt(utils::Capture(ctx, 1)), seconds);
        co_await reply(ctx, "小黑屋收留成功~");
      });

  regex(engine, R"(^解除禁言.*?(\d+))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        co_await ctx.SetGroupBan(ctx.Event->GroupID, strToInt(utils::Capture(ctx, 1)), 0);
        co_await reply(ctx, "小黑屋释放成功~");
      });

  regex(engine, R"(^我要自闭.*?(\d+)(.*))", {OnlyGroup})->Handle([](Ctx& ctx) -> Task<void> {
    int64_t seconds = banSeconds(utils::Capture(ctx, 1), utils::Capture(ctx, 2));
    co_await ctx.SetGroupBan(ctx.Event->GroupID, ctx.Event->UserID, seconds);
    co_await reply(ctx, "那我就不手下留情了~");
  });

  regex(engine, R"(^修改名片.*?(\d+).*?\s(.*))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        co_await ctx.SetGroupCard(ctx.Event->GroupID, strToInt(utils::Capture(ctx, 1)),
                                  utils::Capture(ctx, 2));
        co_await reply(ctx, "嗯！已经修改了");
      });

  regex(engine, R"(^修改头衔.*?(\d+).*?\s(.*))", {OnlyGroup, AdminPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        co_await ctx.SetGroupSpecialTitle(ctx.Event->GroupID, strToInt(utils::Capture(ctx, 1)),
                                          utils::Capture(ctx, 2));
        co_await reply(ctx, "嗯！已经修改了");
      });

  regex(engine, "^申请头衔(.*)", {OnlyGroup})->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.SetGroupSpecialTitle(ctx.Event->GroupID, ctx.Event->UserID,
                                      utils::Capture(ctx, 1));
    co_await reply(ctx, "嗯！不错的头衔呢~");
  });

  regex(engine, R"(^群聊转发.*?(\d+)\s(.*))", {SuperUserPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        co_await ctx.SendGroupMessage(strToInt(utils::Capture(ctx, 1)),
                                      unescapeBrackets(utils::Capture(ctx, 2)));
        co_await reply(ctx, "📧 --> " + utils::Capture(ctx, 1));
      });

  regex(engine, R"(^私聊转发.*?(\d+)\s(.*))", {SuperUserPermission})
      ->Handle([](Ctx& ctx) -> Task<void> {
        co_await ctx.SendPrivateMessage(strToInt(utils::Capture(ctx, 1)),
                                        unescapeBrackets(utils::Capture(ctx, 2)));
        co_await reply(ctx, "📧 --> " + utils::Capture(ctx, 1));
      });

  regex(reminders, kReminderPattern, {SuperUserPermission})
      ->Handle([timers](Ctx& ctx) -> Task<void> {
        if (utils::FromSandbox(ctx)) {
          co_await ctx.Send(std::string(kNoSandboxReminders));
          co_return;
        }
        const auto* captures = ctx.State.Get<std::vector<std::string>>("regex_matched");
        timer::Timer t = reminderOf(*captures, ctx.Event->GroupID, timer::StdoutPrinter());
        if (!t.enable()) {
          co_await ctx.Send(std::string("参数非法!"));
          co_return;
        }
        // Told only once it is stored: a reminder that cannot be saved would
        // be gone after a restart.
        std::optional<std::string> error = co_await timers->AddTimer(t);
        if (error) {
          co_await ctx.Send("ERROR: " + *error);
          co_return;
        }
        co_await ctx.Send(std::string("记住了~"));
      });

  regex(reminders, "^取消在(.{1,2})月(.{1,3}日|每?周.?)的(.{1,3})点(.{1,3})分的提醒",
        {SuperUserPermission})
      ->Handle([timers](Ctx& ctx) -> Task<void> {
        if (utils::FromSandbox(ctx)) {
          co_await ctx.Send(std::string(kNoSandboxReminders));
          co_return;
        }
        const auto* captures = ctx.State.Get<std::vector<std::string>>("regex_matched");
        timer::Timer t = timer::GetFilledTimeStamp(*captures, true);
        auto result = co_await timers->CancelTimer(timer::GetTimerInfo(t));
        if (!result.Found) {
          co_await ctx.Send(std::string("没有这个定时器哦~"));
          co_return;
        }
        if (result.Error) {
          co_await ctx.Send("ERROR: " + *result.Error);
          co_return;
        }
        co_await ctx.Send(std::string("取消成功~"));
      });

  engine.On("notice")->SetBlock(false)->SetPriority(kPriority)->Handle([](Ctx& ctx) -> Task<void> {
    if (ctx.Event->NoticeType == "group_increase") co_await reply(ctx, "欢迎~");
  });

  engine.On("notice")->SetBlock(false)->SetPriority(kPriority)->Handle([](Ctx& ctx) -> Task<void> {
    if (ctx.Event->NoticeType == "group_decrease") co_await reply(ctx, "有人跑路了~");
  });

  regex(engine, "^run(.*)$", {SuperUserPermission}, 0)->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.Send(unescapeBrackets(utils::Capture(ctx, 1)));
  });
}

}  // namespace manager

// The group manager sets reminders in chat: the timer module starts first
// and is handed to it.
VANTLE_PLUGIN(manager) {
  return {.Name = "manager",
          .Parts = {{.Name = manager::kPart, .Help = "群管理命令", .Listed = 100},
                    {.Name = manager::kRemindersPart,
                     .Help = "设置和取消提醒 (已设的提醒照常触发)",
                     .Listed = 110}},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections&) {
            auto timers = timer::Module::Make();
            timers->Start();
            manager::Register(e, timers);
          }};
}
