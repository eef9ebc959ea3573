// The bot as its users meet it, in one test process: the simulator on
// loopback, the real websocket client, the engine running with the
// program's defaults (super user 20001). Run stores the running
// configuration, so a test file sets up one world per suite and registers
// its plugins once; tests share the connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tools/onebot-sim/sim.h"
#include "support/on_loop.h"
#include "vantle/bot.h"
#include "vantle/driver/websocket.h"
#include "vantle/message/message.h"

namespace vantle::testing {

inline constexpr int64_t kBot = 10000;
inline constexpr int64_t kGroupA = 100001;    // 20001 owner, 20002 admin
inline constexpr int64_t kGroupB = 100002;    // 20002 owner, 20001 admin
inline constexpr int64_t kSuperUser = 20001;  // owner of group A
inline constexpr int64_t kAdmin = 20002;      // admin of group A
inline constexpr int64_t kMember = 20003;     // plain member, a friend of the bot

class BotWorld {
 public:
  BotWorld() {
    using namespace std::chrono_literals;
    sim.Start();
    driver::WSClientTimeouts timeouts;
    timeouts.Redial = 50ms;
    timeouts.Call = 3s;
    client = std::make_shared<driver::WSClient>(sim.Url(), "", timeouts);
    Config config;
    config.NickName = {"棠棠", "MEPO", "mepo", "梅波", "メポ"};
    config.CommandPrefix = "/";
    config.SuperUsers = {std::to_string(kSuperUser)};
    config.Driver = {client};
    loop::EnsureRunning();
    vantle::Run(config);
  }
  // Handlers still running (a test that failed half-way leaves some) get
  // time to finish while the simulator and the test's fixtures are still
  // there: they must not outlive the world they talk to.
  ~BotWorld() { client->Shutdown(std::chrono::seconds(10)); }

  // True once the client is connected and reachable through the registry.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!sim.NextAction("get_login_info", limit)) return false;
    // The lookup is recorded before its answer is sent, and the client
    // enters the registry only once that answer arrives.
    for (;;) {
      bool listed = false;
      RangeBot([&](int64_t, Ctx&) { return !(listed = true); });
      if (listed) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The plain text of a sent message ("message" as a string or segments).
  static std::string SentText(const onebot_sim::Action& a) {
    return message::ParseMessageValue(a.Params["message"]).ExtractPlainText();
  }
  static message::Message SentMessage(const onebot_sim::Action& a) {
    return message::ParseMessageValue(a.Params["message"]);
  }

  // The next action of any name, expected to be a send. The limit allows
  // for a TLS handshake under emulation on a busy machine.
  std::optional<onebot_sim::Action> NextSend(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto a = sim.NextAction(limit);
    if (a) {
      EXPECT_EQ(a->Name.rfind("send_", 0), 0u) << a->Name;
    }
    return a;
  }
  // Nothing at all is sent or called within limit.
  bool Quiet(std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
    return !sim.NextAction(limit).has_value();
  }

  onebot_sim::Server sim;
  std::shared_ptr<driver::WSClient> client;
};

}  // namespace vantle::testing
