// Event frames as a OneBot implementation sends them, and a fixture that
// gives each test an empty matcher list and a known configuration.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_caller.h"
#include "support/on_loop.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/engine.h"

namespace vantle::testing {

inline constexpr int64_t kSelf = 10000;

inline std::string GroupMessage(int64_t group, int64_t user, std::string_view cq,
                                std::string_view role = "member", std::string_view card = "") {
  Json frame = {
      {"time", 1700000000},
      {"self_id", kSelf},
      {"post_type", "message"},
      {"message_type", "group"},
      {"sub_type", "normal"},
      {"message_id", 77},
      {"group_id", group},
      {"user_id", user},
      {"message", cq},
      {"raw_message", cq},
      {"font", 0},
      {"sender", {{"user_id", user}, {"nickname", "nick"}, {"card", card}, {"role", role}}}};
  return frame.dump();
}

inline std::string PrivateMessage(int64_t user, std::string_view cq) {
  Json frame = {{"time", 1700000000},     {"self_id", kSelf},
                {"post_type", "message"}, {"message_type", "private"},
                {"sub_type", "friend"},   {"message_id", 78},
                {"user_id", user},        {"message", cq},
                {"raw_message", cq},      {"sender", {{"user_id", user}, {"nickname", "friend"}}}};
  return frame.dump();
}

inline std::string PokeNotice(int64_t group, int64_t user, int64_t target) {
  Json frame = {{"time", 1700000000},      {"self_id", kSelf},   {"post_type", "notice"},
                {"notice_type", "notify"}, {"sub_type", "poke"}, {"group_id", group},
                {"user_id", user},         {"target_id", target}};
  return frame.dump();
}

// A handler that does its work at once and waits for nothing.
inline Handler Sync(std::function<void(Ctx&)> f) {
  return [f = std::move(f)](Ctx& ctx) -> Task<void> {
    f(ctx);
    co_return;
  };
}

inline Config TestConfig() {
  Config c;
  c.NickName = {"棠棠", "MEPO"};
  c.CommandPrefix = "/";
  c.SuperUsers = {"123456"};
  return c;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRunningConfig(TestConfig());
    caller = std::make_shared<FakeCaller>();
  }
  void TearDown() override {
    OnLoop([] {
      auto listed = vantle::detail::ListedMatchers();  // keeps the list alive while deleting
      for (const auto& m : *listed) m->Delete();
    });
    SetRunningConfig(Config{});
  }

  // On the loop; returns once the walk reached its end or its first wait
  // that the fake caller does not answer at once.
  void Dispatch(std::string_view frame) {
    OnLoop([&] { vantle::detail::processEvent(frame, caller); });
  }

  std::shared_ptr<FakeCaller> caller;
};

}  // namespace vantle::testing
