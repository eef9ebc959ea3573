#include "plugins/control/control.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "plugins/common/sandbox.h"
#include "plugins/common/text.h"
#include "vantle/detail/dispatch.h"
#include "vantle/plugin.h"

namespace control {
namespace {

using vantle::Ctx;

// Before the personas (-2 and -1), so that "关闭功能 MEPO" is never taken
// for one of their words.
constexpr int kPriority = -10;

// Set by Register, read by every event; never freed, since a walk may be
// reading it while a test registers again.
std::atomic<Switches*> current{nullptr};

// Every plugin's parts, as the plugin list declared them before the
// settings were read.
std::vector<std::string> allNames() {
  std::vector<std::string> names;
  for (auto& part : vantle::DeclaredParts()) names.push_back(std::move(part.Name));
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  while (!(s = vantle::text::TrimSpace(s)).empty()) {
    // With no further space, end is npos: substr takes the rest and s becomes empty, which ends
    // the loop. " a  b " gives "a" and "b".
    std::size_t end = s.find_first_of(vantle::text::kSpace);
    out.emplace_back(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  return out;
}

// The known name the user meant, letter case aside ("github"); empty when
// none.
std::string knownName(const Switches& s, std::string_view given) {
  // The listed spelling is returned, not the typed one, so the later calls on the store get the
  // same key however the user wrote it.
  for (const auto& n : s.Names()) {
    if (vantle::text::EqualFold(n, given)) return n;
  }
  return {};
}

// An empty list passes, having no word to fail; a single unknown word rejects the whole setting.
bool allKnown(const std::string& list) {
  const auto names = allNames();
  for (const auto& w : words(list)) {
    bool found = false;
    for (const auto& n : names) found = found || vantle::text::EqualFold(n, w);
    if (!found) return false;
  }
  return true;
}

// The text is taken by value so that the coroutine's frame owns it, whatever becomes of the
// caller's string.
vantle::Task<void> reply(Ctx& ctx, std::string text) {
  co_await ctx.SendChain(vantle::message::Text(std::move(text)));
}

const char* stateText(State s) {
  switch (s) {
    case State::kOn:
      return "开";
    case State::kOffHere:
      return "关";
    case State::kOffByDefault:
      return "关 (默认)";
    case State::kOffEverywhere:
      return "关 (全局)";
  }
  return "?";
}

vantle::Task<void> list(Ctx& ctx, const Switches& s) {
  // GroupID is 0 in a private chat, and that 0 is passed on to Of as the group.
  const int64_t group = ctx.Event->GroupID;
  std::string out = group != 0 ? "本群的功能: " : "私聊的功能: ";
  bool first = true;
  for (const auto& name : s.Names()) {
    out += (first ? "" : ", ") + name + " " + stateText(s.Of(group, name));
    first = false;
  }
  co_await reply(ctx, out);
}

// 关闭功能 / 开启功能: one group, the speaker's own unless a super user
// names another.
vantle::Task<void> switchGroup(Ctx& ctx, std::shared_ptr<Switches> switches, bool on,
                               std::string name, std::string named) {
  Switches& s = *switches;
  const int64_t here = ctx.Event->GroupID;
  const bool super = vantle::SuperUserPermission(ctx);
  int64_t group = here;
  if (!named.empty()) {
    group = vantle::text::ParseInt64(named).value_or(0);
    if (group <= 0) {
      co_await reply(ctx, "群号不对: " + named);
      co_return;
    }
  }
  // Rights in one group reach no other: a group admin switches the group
  // where the command is written, and only there.
  if (group == 0) {
    std::string text = super ? "私聊中请写出群号, 如: 关闭功能 " + name + " 123456"
                             : "只有群管理员可以在本群开关功能";
    co_await reply(ctx, std::move(text));
    co_return;
  }
  if (group != here ? !super : !vantle::AdminPermission(ctx)) {
    vantle::log::Warning("[功能]拒绝{}群{}的{}: {} 无权", on ? "开启" : "关闭", group, name,
                         ctx.Event->UserID);
    std::string text =
        group != here ? "只有超级用户可以开关其他群的功能" : "只有本群管理员或超级用户可以开关功能";
    co_await reply(ctx, std::move(text));
    co_return;
  }
  // The save may wait on a slow card: it runs on the pool.
  if (auto error = co_await vantle::Blocking([&] { return s.SetGroup(group, name, on); })) {
    co_await reply(ctx, "ERROR: " + *error);
    co_return;
  }
  const std::string where = group == here ? "本群" : "群 " + std::to_string(group) + " ";
  std::string out = "已在" + where + (on ? "开启" : "关闭") + "功能: " + name;
  if (on && s.Of(group, name) == State::kOffEverywhere) out += " (它仍被全局关闭)";
  co_await reply(ctx, out);
}

vantle::Task<void> switchGlobal(Ctx& ctx, std::shared_ptr<Switches> switches, bool on,
                                std::string name) {
  Switches& s = *switches;
  if (!vantle::SuperUserPermission(ctx)) {
    vantle::log::Warning("[功能]拒绝全局{}{}: {} 不是超级用户", on ? "开启" : "关闭", name,
                         ctx.Event->UserID);
    co_await reply(ctx, "只有超级用户可以全局开关功能");
    co_return;
  }
  // The lambda can borrow name and on by reference because this coroutine stays suspended, its
  // frame intact, until the save has finished.
  if (auto error = co_await vantle::Blocking([&] { return s.SetGlobal(name, on); })) {
    co_await reply(ctx, "ERROR: " + *error);
    co_return;
  }
  co_await reply(ctx, std::string("已全局") + (on ? "开启" : "关闭") + "功能: " + name);
}

}  // namespace

namespace {

const vantle::settings::Schema<Options>& schema() {
  static const auto s =
      vantle::settings::Schema<Options>("switches")
          .Text("off", &Options::Off,
                "Plugins off in every group until the group's admins turn them on (\"开启功能 "
                "点歌\"), separated by spaces, as 功能列表 names them. Private chats are not "
                "affected.")
          .Check(allKnown, "names a plugin that does not exist")
          .Then([](Options& o) {
            const auto names = allNames();
            for (const auto& w : words(o.Off)) {
              for (const auto& n : names) {
                if (vantle::text::EqualFold(n, w)) o.OffByDefault.push_back(n);
              }
            }
          });
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

std::shared_ptr<Switches> Register(vantle::Engine& engine, const Options& options) {
  auto s =
      std::make_shared<Switches>(options.Path, allNames(), options.OffByDefault, options.Clock);
  s->Load();
  // Kept for the life of the process: a walk may still be reading them when
  // a later call (in tests) replaces them.
  static auto* kept = new std::vector<std::shared_ptr<Switches>>;
  static std::mutex keptMu;
  Switches* raw = s.get();
  {
    std::lock_guard lock(keptMu);
    kept->push_back(s);
  }
  current.store(raw, std::memory_order_release);
  vantle::detail::SetPartsOff([raw](const vantle::Event& e) { return raw->OffBits(e.GroupID); });

  engine.OnRegex("^功能列表$")
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([s](Ctx& ctx) -> vantle::Task<void> { co_await list(ctx, *s); });
  engine.OnRegex(R"(^(全局)?(关闭|开启)功能\s*(\S+?)(?:\s+(\d+))?\s*$)")
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([s](Ctx& ctx) -> vantle::Task<void> {
        // The switches are the real bot's, and saved in its file.
        if (utils::FromSandbox(ctx)) {
          co_await reply(ctx, utils::kNoSandboxSwitches);
          co_return;
        }
        const bool global = !utils::Capture(ctx, 1).empty();
        const bool on = utils::Capture(ctx, 2) == "开启";
        const std::string& given = utils::Capture(ctx, 3);
        const std::string& named = utils::Capture(ctx, 4);
        const std::string name = knownName(*s, given);
        if (name.empty()) {
          co_await reply(ctx, "没有这个功能: " + given + "; 可开关的功能: " + joined(s->Names()));
          co_return;
        }
        if (global && !named.empty()) {
          co_await reply(
              ctx, "全局开关不带群号: 全局" + std::string(on ? "开启" : "关闭") + "功能 " + name);
          co_return;
        }
        if (global) {
          co_await switchGlobal(ctx, s, on, name);
        } else {
          co_await switchGroup(ctx, s, on, name, named);
        }
      });
  return s;
}

// Null until Register has run.
Switches* Current() { return current.load(std::memory_order_acquire); }

std::string OffNote(const vantle::Event& event) {
  const Switches* s = current.load(std::memory_order_acquire);
  if (s == nullptr || s->OffBits(event.GroupID) == 0) return {};
  std::vector<std::string> off;
  for (const auto& name : s->Names()) {
    // A plugin counts as off whether the group, the default or the global switch turned it off.
    if (s->Of(event.GroupID, name) != State::kOn) off.push_back(name);
  }
  return off.empty() ? std::string() : "本聊天已关闭: " + joined(off);
}

}  // namespace control

// The switches of the others: no part itself, so never off.
VANTLE_PLUGIN(control) {
  return {.Name = "switches",
          .Sections = {control::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            control::Register(e, control::OptionsFrom(s.Of("switches")));
          }};
}
