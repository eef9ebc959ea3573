// The thread cap as the bot meets it: the simulator on loopback, the real
// websocket client, handlers that wait for API answers and for a later
// message of their user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/bot_world.h"
#include "support/occupancy.h"
#include "vantle/engine.h"
#include "vantle/task.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::BotWorld;
using testing::kAdmin;
using testing::kGroupA;
using testing::kMember;

constexpr auto kPatience = 10s;  // only a stuck runner takes this long

template <class Pred>
bool until(Pred done) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; !done();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string textOf(const std::optional<onebot_sim::Action>& a) {
  return a ? BotWorld::SentText(*a) : std::string("<nothing sent>");
}

// Every place under the cap is held by a handler waiting for an API answer
// when a prompt's reply arrives: the answered handler waits for a place, and
// gets one as soon as the answers come, which the connection delivers
// without a worker.
TEST(TaskRunnerWorld, AnsweredPromptWaitsForAPlaceThatTheAnswersFree) {
  constexpr int kCap = 2;
  SetTaskLimits(TaskLimits{.MaxThreads = kCap});
  BotWorld world;
  ASSERT_TRUE(world.WaitReady());
  // Sends that begin with "hold" are answered only when the test says.
  world.sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    const auto& m = a.Params["message"];
    if (a.Name != "send_group_msg" || !m.is_string() || !m.get<std::string>().starts_with("hold")) {
      return std::nullopt;
    }
    onebot_sim::Answer held;
    held.What = onebot_sim::Answer::Kind::Hold;
    return held;
  });

  auto busy = std::make_shared<testing::Occupancy>();
  DefaultEngine().OnFullMatch("ask")->SetPriority(1)->SetBlock(false)->Handle([busy](Ctx& ctx) {
    busy->Enter();
    busy->Leave();
    std::string answer = ctx.Get("");
    busy->Enter();
    ctx.Send("got " + answer);
    busy->Leave();
  });
  for (const char* text : {"call", "reply"}) {
    DefaultEngine().OnFullMatch(text)->SetPriority(5)->Handle([busy, text](Ctx& ctx) {
      busy->Enter();
      ctx.Send(std::string("hold ") + text);
      busy->Leave();
    });
  }

  world.sim.GroupMessage(kGroupA, kMember, "ask");
  // The listening loop and the asking handler.
  ASSERT_TRUE(until([] { return GetTaskStats().parked == 2; })) << GetTaskStats().parked;
  world.sim.GroupMessage(kGroupA, kAdmin, "call");
  EXPECT_EQ(textOf(world.NextSend()), "hold call");
  // Its dispatch hands the reply to the waiting handler, then waits for the
  // answer to its own send: both places are held.
  world.sim.GroupMessage(kGroupA, kMember, "reply");
  EXPECT_EQ(textOf(world.NextSend()), "hold reply");
  ASSERT_TRUE(until([] { return GetTaskStats().waking == 1; })) << GetTaskStats().waking;
  EXPECT_FALSE(world.sim.NextAction(0ms)) << "the answered handler went on beyond the cap";

  std::size_t released = 0;
  EXPECT_TRUE(until([&] { return (released += world.sim.ReleaseHeld()) == 2; }));
  EXPECT_EQ(textOf(world.NextSend()), "got reply");
  EXPECT_EQ(busy->most.load(), kCap);
  EXPECT_TRUE(until([] { return GetTaskStats().waking == 0; }));
  world.sim.SetScript(nullptr);
  SetTaskLimits(TaskLimits{});
}

}  // namespace
}  // namespace vantle
