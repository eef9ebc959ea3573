// The switch table lists the groups of the connected account besides those
// with switches of their own, and a switch set there holds in chat at once.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "console/page_routes.h"
#include "plugins/control/control.h"
#include "plugins/list.h"
#include "support/bot_world.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "vantle/engine.h"

namespace vantle::console {
namespace {

using namespace std::chrono_literals;
using testing::BotWorld;
using testing::kGroupA;
using testing::kGroupB;
using testing::kMember;

TEST(SwitchesWithAnAccount, ListTheAccountsGroupsAndTakeEffectInChat) {
  testing::TempDir dir;
  BotWorld world;
  control::Options options;
  options.Path = dir.Path().string() + "/switches.json";
  vantle::plugins::All();  // declares every plugin's parts, as at start
  control::Register(DefaultEngine(), options);
  // A plugin's matcher in its part, to see the switch in chat.
  DefaultEngine().Part("诊断").OnFullMatch("ping")->Handle(
      [](Ctx& ctx) -> Task<void> { co_await ctx.Send(std::string("pong")); });
  ASSERT_TRUE(world.WaitReady());
  auto call = [](Task<ApiReply> (*handler)(ApiRequest), nlohmann::json body) {
    ApiRequest r;
    r.Body = std::move(body);
    return testing::RunTask<ApiReply>([&] { return handler(r); });
  };

  ApiReply table = call(GetSwitches, nullptr);
  ASSERT_EQ(table.Status, 200) << table.Body.dump();
  std::set<int64_t> groups;
  for (const auto& row : table.Body["groups"]) groups.insert(row["group"].get<int64_t>());
  EXPECT_TRUE(groups.contains(0));
  EXPECT_TRUE(groups.contains(kGroupA));
  EXPECT_TRUE(groups.contains(kGroupB));

  world.sim.ClearActions();
  ApiReply off = call(SetSwitch, {{"group", kGroupA}, {"name", "诊断"}, {"on", false}});
  ASSERT_EQ(off.Status, 200) << off.Body.dump();
  world.sim.GroupMessage(kGroupA, kMember, "ping");
  EXPECT_TRUE(world.Quiet());
  world.sim.GroupMessage(kGroupB, kMember, "ping");
  auto sent = world.NextSend(3s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(BotWorld::SentText(*sent), "pong");
}

}  // namespace
}  // namespace vantle::console
