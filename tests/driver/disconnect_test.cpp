// The OneBot side's process dies again and again while events, API calls
// and their answers are in flight: its socket closes without a close frame.
// The client must come through every time and go on working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/bot_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/detail/callermap.h"

namespace vantle::driver {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotClient;
using vantle::testing::Process;
using vantle::testing::TempDir;

constexpr int64_t kSelf = 10000;

template <class F>
bool waitFor(std::chrono::milliseconds limit, F done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Counts {
  std::atomic<int> events{0};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
};

Task<void> answerTwice(std::shared_ptr<Counts> counts, std::shared_ptr<APICaller> caller) {
  for (int i = 0; i < 2; ++i) {
    APIRequest request{"send_group_msg", Json{{"group_id", 100001}, {"message", "reply"}}, 0};
    auto [response, error] = co_await caller->Call(std::move(request));
    ++(error ? counts->failed : counts->answered);
  }
}

TEST(Disconnects, ServerKilledUnderLoadManyTimes) {
  vantle::testing::LogCapture log;  // keeps the flood out of the test's output
  onebot_sim::Server probe;
  probe.Start();
  const uint16_t port = probe.Port();
  probe.Stop();

  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Redial = 10ms;
  // The account lookup is answered behind the flood; under emulation on a
  // busy machine that takes longer than a short limit, and a lookup that
  // times out registers the client under 0 until the next connection.
  timeouts.Call = 2s;
  auto counts = std::make_shared<Counts>();
  // Each event answers twice, as a handler that replies and then acts would.
  BotClient client(
      "ws://127.0.0.1:" + std::to_string(port) + "/", "",
      [counts](std::string_view, std::shared_ptr<APICaller> caller) {
        ++counts->events;
        Spawn(answerTwice(counts, std::move(caller)));
      },
      timeouts);

  TempDir dir;
  constexpr int kCycles = 50;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Process server(SIM_FLOOD_PROGRAM, {std::to_string(port)}, dir.Path());
    ASSERT_TRUE(client.WaitRegistered(kSelf, 5s))
        << "cycle " << cycle << ", registered as " << client.SelfID() << server.Stderr();
    int answered = counts->answered;
    // Killed while its events and the answers to them are on the way.
    waitFor(200ms, [&] { return counts->answered > answered + 20; });
    server.Kill();
    ASSERT_TRUE(client.WaitUnregistered(kSelf, 5s)) << "cycle " << cycle;
  }
  EXPECT_GT(counts->events, kCycles * 20);
  EXPECT_GT(counts->answered, kCycles * 20);

  // After all that, the same client serves a server that stays.
  onebot_sim::Server sim;
  sim.Start(port);
  ASSERT_TRUE(client.WaitRegistered(kSelf, 5s));
  sim.ClearActions();
  sim.GroupMessage(100001, 20003, "hello");
  auto reply = sim.NextAction("send_group_msg", 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Params["message"], "reply");
  EXPECT_EQ(log.Matching("[WARNING]: Websocket服务器连接断开...").size(),
            static_cast<std::size_t>(kCycles));
}

// The same with the whole program: its plugins answer every message while
// the OneBot side is killed under them.
TEST(Disconnects, TheProgramOutlivesAServerKilledUnderLoad) {
  onebot_sim::Server probe;
  probe.Start();
  const uint16_t port = probe.Port();
  probe.Stop();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"ws://127.0.0.1:" + std::to_string(port) + "/\"\n");
  Process bot(VANTLE_PROGRAM, {"20001"}, dir.Path());
  auto connections = [&] {
    std::string err = bot.Stderr();
    std::size_t n = 0;
    for (auto p = err.find(" 成功 \n"); p != std::string::npos; p = err.find(" 成功 \n", p + 1))
      ++n;
    return n;
  };

  // Few cycles: the program waits its 2 s before dialling again.
  constexpr std::size_t kCycles = 8;
  TempDir serverDir;  // its own output files
  for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
    Process server(SIM_FLOOD_PROGRAM, {std::to_string(port), "[CQ:at,qq=10000] help"},
                   serverDir.Path());
    ASSERT_TRUE(waitFor(10s, [&] { return connections() > cycle || bot.Wait(0ms); }))
        << "cycle " << cycle;
    ASSERT_EQ(bot.Wait(0ms), std::nullopt) << bot.Stderr().substr(0, 4000);
    std::this_thread::sleep_for(50ms);
    server.Kill();
  }

  onebot_sim::Server sim;
  sim.Start(port);
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s));
  sim.PrivateMessage(20001, "help");
  EXPECT_TRUE(sim.NextAction("send_private_msg", 10s));
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);
  EXPECT_THAT(bot.Stderr(), ::testing::Not(::testing::HasSubstr("task failed")));
}

}  // namespace
}  // namespace vantle::driver
