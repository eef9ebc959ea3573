// Reminders through the group manager's timer module, and the per-group
// switches of the control plugin.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "console/page_routes.h"
#include "console/reply.h"
#include "plugins/common/clock.h"
#include "plugins/control/control.h"
#include "plugins/manager/manager.h"
#include "plugins/timer/timer.h"
#include "vantle/bot.h"
#include "vantle/declare.h"

namespace vantle::console {
namespace {

// Describes one timer to the page. The caller passes now, so that all rows of a list are reckoned
// from the same instant; the parts of next are zero-padded, so month 3 prints as 03.
nlohmann::json timerJson(const std::string& key, const timer::Timer& t,
                         const utils::LocalTime& now) {
  nlohmann::json next;  // null: it never fires
  if (auto at = timer::NextFiring(t, now)) {
    next = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", at->Year, at->Month, at->Day, at->Hour,
                       at->Minute);
  }
  return {{"key", key},           {"group", t.grpid()},     {"alert", t.alert()},
          {"url", t.url()},       {"enable", t.enable()},   {"month", t.month()},
          {"day", t.day()},       {"week", t.week()},       {"hour", t.hour()},
          {"minute", t.minute()}, {"next", std::move(next)}};
}

// The timer the phrase sets for the group, or the refusal.
std::variant<timer::Timer, ApiReply> parse(const ApiRequest& request) {
  auto phrase = detail::BodyText(request, "phrase");
  auto group = detail::BodyInt(request, "group");
  if (!phrase || phrase->empty()) return detail::Error(400, "phrase: a text", "请填写提醒的说法");
  if (!group || *group <= 0) return detail::Error(400, "group: the group to remind", "请填写要提醒的群号");
  std::string why;
  auto t = manager::ParseReminder(*phrase, *group, [&](const std::string& line) {
    why = line;  // the last line names what is wrong
  });
  if (!t) return detail::Error(400, "格式: 在X月X日的X点X分时(用图片链接)提醒大家XXX");
  if (!t->enable()) return detail::Error(400, why.empty() ? "参数非法!" : "参数非法! " + why);
  return *t;
}

// Null when the group manager is not loaded, so each handler checks it before anything else. The
// handler's own shared_ptr keeps the module alive across its co_await.
std::shared_ptr<timer::Module> module() { return manager::Timers(); }

ApiReply noModule() { return detail::Error(503, "the group manager is not loaded", "群管插件未加载"); }

}  // namespace

Task<ApiReply> GetReminders(ApiRequest) {
  auto timers = module();
  if (!timers) co_return noModule();
  // The module's own clock: the list says what its loop will do.
  const utils::LocalTime now = timers->Clock()->Local();
  // Made an array at once, so that no timers gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, t] : timers->List()) list.push_back(timerJson(key, t, now));
  co_return ApiReply{200, nlohmann::json{{"reminders", std::move(list)}}};
}

// Takes the same path as AddReminder but stops short of AddTimer: the page sees the key and the
// next firing while nothing is set.
Task<ApiReply> PreviewReminder(ApiRequest request) {
  auto timers = module();
  if (!timers) co_return noModule();
  auto parsed = parse(request);
  if (auto* refusal = std::get_if<ApiReply>(&parsed)) co_return std::move(*refusal);
  const auto& t = std::get<timer::Timer>(parsed);
  co_return ApiReply{200, timerJson(timer::GetTimerInfo(t), t, timers->Clock()->Local())};
}

Task<ApiReply> AddReminder(ApiRequest request) {
  auto timers = module();
  if (!timers) co_return noModule();
  auto parsed = parse(request);
  if (auto* refusal = std::get_if<ApiReply>(&parsed)) co_return std::move(*refusal);
  timer::Timer t = std::get<timer::Timer>(parsed);
  // The phrase has already passed parse, so an error here is a failure to add the timer and is a
  // 500, not a 400.
  if (auto error = co_await timers->AddTimer(t)) co_return detail::Error(500, *error);
  co_return ApiReply{200, timerJson(timer::GetTimerInfo(t), t, timers->Clock()->Local())};
}

Task<ApiReply> CancelReminder(ApiRequest request) {
  auto timers = module();
  if (!timers) co_return noModule();
  auto key = detail::BodyText(request, "key");
  if (!key || key->empty()) co_return detail::Error(400, "key: a text", "缺少要取消的提醒");
  auto result = co_await timers->CancelTimer(*key);
  if (!result.Found) co_return detail::Error(404, "没有这个定时器哦~");
  if (result.Error) co_return detail::Error(500, *result.Error);
  co_return ApiReply{200, nlohmann::json{{"key", *key}}};
}

namespace {

// There is no default case, so a compiler can warn when a State is added without a name here; the
// last return covers a value outside the enum.
const char* stateName(control::State s) {
  switch (s) {
    case control::State::kOn:
      return "on";
    case control::State::kOffHere:
      return "off_here";
    case control::State::kOffByDefault:
      return "off_by_default";
    case control::State::kOffEverywhere:
      return "off_everywhere";
  }
  return "on";
}

// The groups of the first connected bot's account, by number with their
// names; none while none is.
Task<std::map<int64_t, std::string>> accountGroups() {
  std::shared_ptr<APICaller> caller;
  RangeBot([&](int64_t, Ctx& ctx) {
    caller = ctx.Caller();
    return false;
  });
  std::map<int64_t, std::string> out;
  if (!caller) co_return out;
  Ctx ctx(std::make_shared<Event>(), std::move(caller));
  Json list = co_await ctx.GetGroupList();
  if (!list.is_array()) co_return out;
  for (const auto& g : list) {
    if (g.is_object() && g.contains("group_id") && g["group_id"].is_number_integer()) {
      auto name = g.find("group_name");
      out[g["group_id"].get<int64_t>()] =
          name != g.end() && name->is_string() ? name->get<std::string>() : std::string();
    }
  }
  co_return out;
}

}  // namespace

Task<ApiReply> GetSwitches(ApiRequest) {
  control::Switches* s = control::Current();
  if (s == nullptr) co_return detail::Error(503, "the switches are not loaded", "开关插件未加载");
  auto own = [s] { return s->Groups(); };
  std::vector<int64_t> switched = co_await Blocking(own);
  std::map<int64_t, std::string> listed = co_await accountGroups();
  std::set<int64_t> groups;
  for (const auto& [group, name] : listed) groups.insert(group);
  groups.insert(switched.begin(), switched.end());
  groups.erase(0);
  nlohmann::json rows = nlohmann::json::array();
  auto row = [&](int64_t group) {
    nlohmann::json states = nlohmann::json::object();
    for (const auto& name : s->Names()) states[name] = stateName(s->Of(group, name));
    rows.push_back({{"group", group}, {"states", std::move(states)}});
  };
  row(0);  // every chat: the global switches, as private chats follow them
  for (int64_t g : groups) row(g);
  nlohmann::json help = nlohmann::json::object();
  for (const auto& part : vantle::DeclaredParts()) help[part.Name] = part.Help;
  co_return ApiReply{
      200, nlohmann::json{
               {"plugins", s->Names()}, {"help", std::move(help)}, {"groups", std::move(rows)}}};
}

Task<ApiReply> GetGroups(ApiRequest) {
  std::map<int64_t, std::string> listed = co_await accountGroups();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [group, name] : listed) {
    list.push_back({{"group_id", group}, {"group_name", name}});
  }
  co_return ApiReply{200, nlohmann::json{{"groups", std::move(list)}}};
}

Task<ApiReply> SetSwitch(ApiRequest request) {
  control::Switches* s = control::Current();
  if (s == nullptr) co_return detail::Error(503, "the switches are not loaded", "开关插件未加载");
  auto group = detail::BodyInt(request, "group");
  auto name = detail::BodyText(request, "name");
  auto on = detail::BodyBool(request, "on");
  if (!group || *group < 0) co_return detail::Error(400, "group: a number, 0 for every chat", "群号必须是数字 (0 表示全部)");
  if (!name || !s->Known(*name))
    co_return detail::Error(400, "name: a plugin that can be switched", "没有这个可开关的功能");
  if (!on) co_return detail::Error(400, "on: true or false", "开关的值有误");
  auto change = [s, g = *group, n = *name, o = *on] {
    return g == 0 ? s->SetGlobal(n, o) : s->SetGroup(g, n, o);
  };
  if (auto error = co_await Blocking(change)) co_return detail::Error(500, *error);
  co_return ApiReply{
      200, nlohmann::json{
               {"group", *group}, {"name", *name}, {"state", stateName(s->Of(*group, *name))}}};
}

}  // namespace vantle::console
