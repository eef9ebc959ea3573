#include "vantle/bot.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_caller.h"
#include "support/on_loop.h"
#include "vantle/detail/callermap.h"
#include "vantle/detail/driver.h"

namespace vantle {
namespace {

using vantle::testing::FakeCaller;
using vantle::testing::OnLoop;

// Records the order in which Run starts the drivers.
class OrderDriver : public detail::Driver {
 public:
  OrderDriver(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void Start(detail::FrameStage) override { log_.push_back("connect " + name_); }

 private:
  // Borrowed from the test, so the vector must outlive every Start.
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(Run, StoresTheConfigurationAndConnectsDriversInOrder) {
  std::vector<std::string> log;
  Config config;
  config.NickName = {"棠棠"};
  config.SuperUsers = {"1", "2"};
  config.Driver = {std::make_shared<OrderDriver>(log, "a"),
                   std::make_shared<OrderDriver>(log, "b")};
  vantle::Run(config);
  OnLoop([] {});  // the starts were posted before this
  EXPECT_EQ(log, (std::vector<std::string>{"connect a", "connect b"}));
  EXPECT_EQ(RunningConfig().SuperUsers, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(RunningConfig().NickName, (std::vector<std::string>{"棠棠"}));

  vantle::Run(Config{});  // no driver: returns at once
  EXPECT_TRUE(RunningConfig().Driver.empty());
}

// The context is taken by value, so the coroutine keeps its own copy after the visit that spawned
// it has returned.
Task<void> askLogin(Ctx ctx) { co_await ctx.GetLoginInfo(); }

TEST(RangeBot, VisitsEachRegisteredBotUntilTheVisitSaysStop) {
  int visits = 0;
  RangeBot([&](int64_t, Ctx&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);

  auto a = std::make_shared<FakeCaller>(), b = std::make_shared<FakeCaller>();
  detail::Callers().Store(1, a);
  detail::Callers().Store(2, b);
  std::vector<int64_t> seen;
  OnLoop([&] {
    RangeBot([&](int64_t id, Ctx& ctx) {
      seen.push_back(id);
      EXPECT_EQ(ctx.Event, nullptr);
      // The context calls through that bot's caller.
      Spawn(askLogin(ctx));
      return true;
    });
  });
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(b->Requests().size(), 1u);

  visits = 0;
  RangeBot([&](int64_t, Ctx&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);

  // A connection that went away cannot remove its successor's entry.
  detail::Callers().DeleteIf(1, b.get());
  EXPECT_EQ(detail::Callers().Load(1), a);
  EXPECT_EQ(detail::Callers().LoadAndDelete(1), a);
  EXPECT_EQ(detail::Callers().LoadAndDelete(1), nullptr);
  detail::Callers().DeleteIf(2, b.get());
  visits = 0;
  RangeBot([&](int64_t, Ctx&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace vantle
