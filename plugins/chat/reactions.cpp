// Name calls, pokes and the toy group air-conditioner: reactions that keep
// nothing on disk.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/chat/chat.h"
#include "plugins/common/rand.h"
#include "plugins/common/sandbox.h"
#include "vantle/plugin.h"

namespace chat {
namespace {

using vantle::Ctx;
using vantle::message::Text;

constexpr int32_t kDefaultTemp = 26;

// The nickname the replies speak of; the running configuration is written
// before the first event, so reading it in a handler is safe.
std::string nick() {
  const auto& names = vantle::RunningConfig().NickName;
  return names.empty() ? std::string() : names.front();
}

// One air-conditioner per group; private chats share group 0.
struct AirCondition {
  // Guards both maps; held for a handler's whole read-modify-reply decision.
  std::mutex mu;
  std::unordered_map<int64_t, bool> on;
  std::unordered_map<int64_t, int32_t> temp;

  // Requires mu. A group read for the first time is stored at the default.
  int32_t& tempOf(int64_t group) { return temp.try_emplace(group, kDefaultTemp).first->second; }
  // Requires mu.
  bool isOn(int64_t group) const {
    auto it = on.find(group);
    return it != on.end() && it->second;
  }
  // Requires mu.
  std::string report(int64_t group) {
    std::string head = isOn(group) ? "❄️风速中" : "💤";
    return head + "\n" + "群温度 " + std::to_string(tempOf(group)) + "℃";
  }
};

// Decimal digits, saturating at the largest 32-bit value.
int32_t parseTemp(const std::string& digits) {
  int64_t v = vantle::text::ParseInt64(digits, {.Saturate = true}).value_or(0);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::min(v, kMax));
}

// The air-conditioner's chat: a private chat of the sandbox has a key of its
// own (no real group is negative), so it never sets the real private chats'.
int64_t airKey(const Ctx& ctx) {
  const int64_t group = ctx.Event->GroupID;
  return group == 0 && utils::FromSandbox(ctx) ? -1 : group;
}

vantle::Task<void> pause(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds::zero()) co_await vantle::loop::Sleep(d);
}

}  // namespace

void RegisterReactions(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  const auto random = options.Random;
  const auto replyPause = options.ReplyPause;

  engine.OnFullMatch("", {vantle::OnlyToMe})
      ->SetBlock(false)
      ->SetPriority(0)
      ->Handle([random, replyPause](Ctx& ctx) -> vantle::Task<void> {
        co_await pause(replyPause);
        const std::string n = nick();
        const std::vector<std::string> replies = {n + "在此，有何贵干~", "(っ●ω●)っ在~",
                                                  "这里是" + n + "(っ●ω●)っ", n + "不在呢~"};
        co_await ctx.SendChain(utils::randText(*random, replies));
      });

  // Anybody in any group may poke: a bucket per poker, kept small and only
  // until it is full again.
  auto buckets = rate::NewBuckets(std::chrono::minutes(5), 8, options.Now);
  engine.On("notice/notify/poke", {vantle::OnlyToMe})
      ->SetBlock(false)
      ->SetPriority(0)
      ->Handle([buckets, replyPause](Ctx& ctx) -> vantle::Task<void> {
        const int64_t user = ctx.Event->UserID;
        if (buckets->AcquireN(user, 3)) {
          co_await pause(replyPause);
          co_await ctx.SendChain(Text("请不要戳" + nick() + " >_<"));
        } else if (buckets->AcquireN(user, 1)) {
          co_await pause(replyPause);
          co_await ctx.SendChain(Text("喂(#`O′) 戳" + nick() + "干嘛！"));
        }
      });

  // Each handler decides under the lock and sends after releasing it: no
  // lock is held across a wait.
  auto air = std::make_shared<AirCondition>();
  engine.OnFullMatch("空调开")->SetBlock(true)->SetPriority(0)->Handle(
      [air](Ctx& ctx) -> vantle::Task<void> {
        {
          std::lock_guard lock(air->mu);
          air->on[airKey(ctx)] = true;
        }
        co_await ctx.SendChain(Text("❄️哔~"));
      });
  engine.OnFullMatch("空调关")->SetBlock(true)->SetPriority(0)->Handle(
      [air](Ctx& ctx) -> vantle::Task<void> {
        {
          std::lock_guard lock(air->mu);
          air->on[airKey(ctx)] = false;
          air->temp.erase(airKey(ctx));
        }
        co_await ctx.SendChain(Text("💤哔~"));
      });
  engine.OnRegex(R"(设置温度(\d+))")
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([air](Ctx& ctx) -> vantle::Task<void> {
        const auto* matched = ctx.State.Get<std::vector<std::string>>("regex_matched");
        const int64_t group = airKey(ctx);
        std::string reply;
        {
          std::lock_guard lock(air->mu);
          int32_t& temp = air->tempOf(group);
          if (air->isOn(group) && matched != nullptr && matched->size() > 1) {
            temp = parseTemp((*matched)[1]);
          }
          reply = air->report(group);
        }
        co_await ctx.SendChain(Text(reply));
      });
  engine.OnFullMatch("群温度")->SetBlock(true)->SetPriority(0)->Handle(
      [air](Ctx& ctx) -> vantle::Task<void> {
        std::string reply;
        {
          std::lock_guard lock(air->mu);
          reply = air->report(airKey(ctx));
        }
        co_await ctx.SendChain(Text(reply));
      });
}

}  // namespace chat
