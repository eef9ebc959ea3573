// The plugin contract on the one loop: a handler or a rule runs once per
// event whatever it awaits, a wait holds neither the loop nor a thread, and
// a step that holds the loop too long is named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "vantle/detail/dispatch.h"
#include "vantle/event_channel.h"
#include "vantle/detail/limits.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

int countOf(const std::vector<APIRequest>& requests, std::string_view action) {
  int n = 0;
  for (const auto& r : requests) n += r.Action == action ? 1 : 0;
  return n;
}

// Waits on the test's thread until pred holds on the loop; false after limit.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 2000ms) {
  // The predicate is tried at least once, and the deadline is looked at only after it failed.
  // Running it through OnLoop lets it read state that belongs to the loop without a lock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!OnLoop(pred)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Contract : public EngineTest {};

TEST_F(Contract, AHandlerThatSendsThenCallsTheApiRunsOnce) {
  auto runs = std::make_shared<int>(0);
  auto id = std::make_shared<int64_t>(0);
  OnMessage()->Handle([runs, id](Ctx& ctx) -> Task<void> {
    ++*runs;
    *id = co_await ctx.Send("hi");
    co_await ctx.GetGroupMemberInfo(1, 2, false);
  });
  Dispatch(GroupMessage(1, 2, "go"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  auto requests = caller->Requests();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(countOf(requests, "send_group_msg"), 1);
  EXPECT_EQ(countOf(requests, "get_group_member_info"), 1);
  EXPECT_GT(*id, 0) << "a send gives back the message id";
}

TEST_F(Contract, ARuleWithASideEffectBeforeARuleThatCallsTheApiRunsOncePerEvent) {
  auto drawn = std::make_shared<int>(0);
  auto handled = std::make_shared<int>(0);
  Rule draw = [drawn](Ctx&) {
    ++*drawn;
    return true;
  };
  Rule asks = [](Ctx& ctx) -> Task<bool> {
    auto info = co_await ctx.GetGroupMemberInfo(1, 2, false);
    co_return info.is_object();
  };
  OnMessage({draw, asks})->Handle([handled](Ctx&) -> Task<void> {
    ++*handled;
    co_return;
  });
  for (int i = 0; i < 3; ++i) Dispatch(GroupMessage(1, 2, "go"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  EXPECT_EQ(*drawn, 3);
  EXPECT_EQ(*handled, 3);
  EXPECT_EQ(countOf(caller->Requests(), "get_group_member_info"), 3);
}

Task<bool> asksThenCounts(Ctx& ctx, std::shared_ptr<int> finished) {
  auto info = co_await ctx.GetGroupMemberInfo(1, 2, false);
  ++*finished;
  co_return info.is_object();
}

TEST_F(Contract, AQuickRuleThatMustWaitIsToldOncePerEventAndGoesOnFromWhereItStopped) {
  auto told = std::make_shared<int>(0);
  auto finished = std::make_shared<int>(0);
  auto handled = std::make_shared<int>(0);
  Rule quick = [told, finished](Ctx& ctx) -> Rule::Told {
    ++*told;
    return asksThenCounts(ctx, finished);
  };
  OnMessage({quick})->Handle([handled](Ctx&) -> Task<void> {
    ++*handled;
    co_return;
  });
  for (int i = 0; i < 3; ++i) Dispatch(GroupMessage(1, 2, "go"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  EXPECT_EQ(*told, 3);
  EXPECT_EQ(*finished, 3);
  EXPECT_EQ(*handled, 3);
  EXPECT_EQ(countOf(caller->Requests(), "get_group_member_info"), 3);
}

TEST_F(Contract, APostHandlerThatSendsAfterAHandlerThatSendsSendsEachOnce) {
  static Engine engine;  // outlives the matchers the teardown deletes
  static bool once = [] {
    engine.UsePostHandler({[](Ctx& ctx) -> Task<void> { co_await ctx.Send("post"); }});
    return true;
  }();
  (void)once;
  engine.OnMessage()->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("reply"); });
  Dispatch(GroupMessage(1, 2, "go"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  std::vector<std::string> sent;
  for (const auto& r : caller->Requests()) {
    if (r.Action == "send_group_msg") sent.push_back(r.Params.value("message", Json()).dump());
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("reply"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("post"), std::string::npos) << sent[1];
}

TEST_F(Contract, AWaitingRuleThatCatchesEverythingStillMatches) {
  auto handled = std::make_shared<int>(0);
  Rule guarded = [](Ctx& ctx) -> Task<bool> {
    try {
      co_await ctx.GetGroupMemberInfo(1, 2, false);
    } catch (...) {
      co_return false;
    }
    co_return true;
  };
  OnMessage({guarded})->Handle([handled](Ctx&) -> Task<void> {
    ++*handled;
    co_return;
  });
  Dispatch(GroupMessage(1, 2, "go"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  EXPECT_EQ(*handled, 1);
  EXPECT_EQ(countOf(caller->Requests(), "get_group_member_info"), 1);
}

TEST_F(Contract, AGetInAHandlerLetsOtherEventsAndAnswersGoOn) {
  auto answer = std::make_shared<std::string>();
  OnCommand("ask")->SetBlock(true)->Handle([answer](Ctx& ctx) -> Task<void> {
    *answer = co_await ctx.Get("name?");
    co_await ctx.Send("got " + *answer);
  });
  OnFullMatch("ping")->Handle([](Ctx& ctx) -> Task<void> {
    auto info = co_await ctx.GetGroupMemberInfo(1, 3, false);
    co_await ctx.Send(info.is_object() ? "pong" : "no info");
  });
  Dispatch(GroupMessage(1, 2, "/ask"));
  EXPECT_EQ(vantle::detail::EventsInFlight(), 1u) << "the asking handler waits";
  // Another user's event runs to its end, API answer included, meanwhile.
  Dispatch(GroupMessage(1, 3, "ping"));
  ASSERT_TRUE(eventually([&] { return countOf(caller->Requests(), "send_group_msg") == 2; }));
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(vantle::detail::EventsInFlight(), 1u);
  // The asker's next message answers the wait.
  Dispatch(GroupMessage(1, 2, "Alice"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  EXPECT_EQ(*answer, "Alice");
  std::vector<std::string> sent;
  for (const auto& r : caller->Requests()) {
    if (r.Action == "send_group_msg") sent.push_back(r.Params.value("message", Json()).dump());
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("name?"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("pong"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find("got Alice"), std::string::npos) << sent[2];
}

// The first job's coroutine waits, through the loop, for what the second
// job's coroutine makes; with one pool thread neither job holds it while
// its coroutine waits.
Task<void> firstJob(std::shared_ptr<AsyncChannel<int>> from, std::shared_ptr<int> out) {
  // The pool thread is needed only for the lambda and is free again while the coroutine waits on
  // the channel. A delivery gives 1 + 41 = 42, while a timeout would give 1 - 100 = -99.
  int own = co_await Blocking([] { return 1; });
  auto got = co_await from->RecvFor(5s);
  *out = own + (got ? *got : -100);
}
Task<void> secondJob(std::shared_ptr<AsyncChannel<int>> to) {
  // The pause lets the first jobs get as far as waiting on the channel before any value is made.
  co_await loop::Sleep(10ms);
  int made = co_await Blocking([] {
    std::this_thread::sleep_for(5ms);
    return 41;
  });
  to->TrySend(made);
}

TEST(ContractPool, BlockingJobsOnAOneThreadPoolThatWaitForEachOtherFinish) {
  vantle::detail::EngineLimits limits;
  limits.MaxThreads = 1;
  vantle::detail::SetEngineLimits(limits);  // before the first blocking job of this process
  auto ch = std::make_shared<AsyncChannel<int>>();
  auto out = std::make_shared<int>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  OnLoop([&] {
    for (int i = 0; i < 8; ++i) {
      Spawn(firstJob(ch, out), [done](std::exception_ptr) { ++*done; });
    }
    for (int i = 0; i < 8; ++i) {
      Spawn(secondJob(ch), [done](std::exception_ptr) { ++*done; });
    }
  });
  ASSERT_TRUE(eventually([&] { return done->load() == 16; }, 5000ms));
  EXPECT_EQ(OnLoop([&] { return *out; }), 42);
}

TEST_F(Contract, AHandlerThatHoldsTheLoopIsNamedOnceWithItsPlace) {
  LogCapture log;
  const int line = __LINE__ + 1;
  OnFullMatch("slow")->Handle([](Ctx&) -> Task<void> {
    std::this_thread::sleep_for(80ms);  // the fault being shown
    co_return;
  });
  OnFullMatch("fast")->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("ok"); });
  Dispatch(GroupMessage(1, 2, "slow"));
  Dispatch(GroupMessage(1, 2, "fast"));
  ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
  auto warned = log.Matching("the loop was held");
  ASSERT_EQ(warned.size(), 1u);
  const std::string place = "contract_test.cpp:" + std::to_string(line);
  EXPECT_NE(warned[0].find(place), std::string::npos) << warned[0] << " lacks " << place;
}


// Each holder of the loop is named with its own matcher: a plain rule that
// holds it and then refuses, alone or after another matcher's handler.
TEST_F(Contract, ASlowPlainRuleIsNamedWithItsOwnMatcher) {
  LogCapture log;
  Rule slow = [](Ctx&) {
    std::this_thread::sleep_for(120ms);  // the fault being shown
    return false;
  };
  const int handlerLine = __LINE__ + 1;
  OnFullMatch("go")->SetPriority(1)->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("ok"); });
  const int ruleLine = __LINE__ + 1;
  OnMessage({slow})->SetPriority(2)->Handle([](Ctx&) -> Task<void> { co_return; });
  const std::string rulePlace = "contract_test.cpp:" + std::to_string(ruleLine);
  const std::string handlerPlace = "contract_test.cpp:" + std::to_string(handlerLine);
  for (const char* text : {"other", "go"}) {
    SCOPED_TRACE(text);
    log.Clear();
    Dispatch(GroupMessage(1, 2, text));
    ASSERT_TRUE(eventually([&] { return vantle::detail::EventsInFlight() == 0; }));
    auto warned = log.Matching("the loop was held");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("by a rule of the matcher registered at "), std::string::npos)
        << warned[0];
    EXPECT_NE(warned[0].find(rulePlace), std::string::npos) << warned[0] << " lacks " << rulePlace;
    EXPECT_EQ(warned[0].find(handlerPlace), std::string::npos) << warned[0];
  }
}

// A task that goes on after its handler keeps what it needs by value or
// through Keep: the handler's Ctx ends with the walk.
TEST_F(Contract, ASpawnedTaskSendsAfterItsHandlerThroughWhatItKept) {
  OnFullMatch("later")->Handle([](Ctx& ctx) -> Task<void> {
    Spawn(ctx.Send("at once"));  // a task of any result
    Spawn([kept = ctx.Keep()]() -> Task<void> {
      co_await loop::Sleep(20ms);
      co_await kept->Send("later");
    });
    co_return;
  });
  Dispatch(GroupMessage(1, 2, "later"));
  ASSERT_TRUE(eventually([&] { return countOf(caller->Requests(), "send_group_msg") == 2; }));
  std::vector<std::string> sent;
  for (const auto& r : caller->Requests()) {
    if (r.Action != "send_group_msg") continue;
    EXPECT_EQ(r.Params.value("group_id", 0), 1);
    sent.push_back(r.Params.value("message", Json()).get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"at once", "later"}));
}

}  // namespace
}  // namespace vantle::testing
