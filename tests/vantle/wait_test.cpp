#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/engine_fixture.h"
#include "support/occupancy.h"
#include "vantle/decode.h"
#include "vantle/event_channel.h"
#include "vantle/rules.h"
#include "vantle/task.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::GroupMessage;

constexpr auto kPatience = 10s;  // only a broken wait takes this long

class WaitTest : public testing::EngineTest {
 protected:
  // A context as a handler sees it for a message of user in group.
  Ctx ContextOf(int64_t group, int64_t user) {
    return Ctx(DecodeEvent(GroupMessage(group, user, "first")), caller);
  }

  // Counts the events that reach an ordinary matcher at the given priority.
  std::shared_ptr<std::atomic<int>> Counter(int priority) {
    auto n = std::make_shared<std::atomic<int>>(0);
    DefaultEngine().OnMessage()->SetPriority(priority)->Handle([n](Ctx&) { (*n)++; });
    return n;
  }

  static std::string RawOf(const std::optional<EventPtr>& e) {
    return e && *e ? (*e)->RawMessage : std::string("<none>");
  }
};

TEST_F(WaitTest, NextDeliversTheSameUsersNextMessageInTheSameGroup) {
  Ctx ctx = ContextOf(100, 7);
  auto channel = FutureEvent{"message", 0, {ctx.CheckSession()}, false}.Next();
  Dispatch(GroupMessage(200, 7, "other group"));
  Dispatch(GroupMessage(100, 8, "other user"));
  EXPECT_EQ(channel->Size(), 0u);
  Dispatch(GroupMessage(100, 7, "answer"));
  EXPECT_EQ(RawOf(channel->Recv()), "answer");
  EXPECT_FALSE(channel->Recv()) << "closed after the one delivery";
  EXPECT_TRUE(ListedMatchers()->empty());
}

TEST_F(WaitTest, BlockingWaitKeepsTheEventFromLaterMatchers) {
  auto later = Counter(5);
  auto blocking = FutureEvent{"message", 0, {}, true}.Next();
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_EQ(RawOf(blocking->Recv()), "a");
  EXPECT_EQ(*later, 0);

  auto passing = FutureEvent{"message", 0, {}, false}.Next();
  Dispatch(GroupMessage(1, 2, "b"));
  EXPECT_EQ(RawOf(passing->Recv()), "b");
  EXPECT_EQ(*later, 1);
}

TEST_F(WaitTest, WaitBehindABlockingMatcherSeesNothing) {
  DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(10)->Handle([](Ctx&) {});
  auto channel = FutureEvent{"message", 999, {}, false}.Next();
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_EQ(channel->Size(), 0u);
  EXPECT_FALSE(channel->Closed());
}

TEST_F(WaitTest, RepeatDeliversInOrderUntilCancelled) {
  auto others = Counter(5);
  auto [channel, cancel] = FutureEvent{"message", 0, {}, false}.Repeat();
  Dispatch(GroupMessage(1, 2, "one"));
  Dispatch(GroupMessage(1, 2, "two"));
  Dispatch(GroupMessage(1, 2, "three"));
  EXPECT_EQ(RawOf(channel->Recv()), "one");
  EXPECT_EQ(RawOf(channel->Recv()), "two");
  EXPECT_EQ(RawOf(channel->Recv()), "three");
  cancel();
  cancel();  // only the first call counts
  EXPECT_FALSE(channel->Recv());
  Dispatch(GroupMessage(1, 2, "four"));
  EXPECT_EQ(*others, 4) << "after cancel the message is dispatched normally";
  EXPECT_EQ(ListedMatchers()->size(), 1u) << "only the counter is left";
}

TEST_F(WaitTest, RepeatThatNobodyReadsNeverHoldsUpDispatch) {
  auto [channel, cancel] = FutureEvent{"message", 0, {}, false}.Repeat();
  for (int i = 0; i < 100; ++i) Dispatch(GroupMessage(1, 2, std::to_string(i)));
  EXPECT_EQ(channel->Size(), 100u);
  cancel();
  Dispatch(GroupMessage(1, 2, "late"));  // must not block
  EXPECT_EQ(channel->Size(), 0u) << "what was not taken went with the cancel";
}

TEST_F(WaitTest, EventsQueuedBeforeCancelAreDropped) {
  auto [channel, cancel] = FutureEvent{"message", 0, {}, false}.Repeat();
  Dispatch(GroupMessage(1, 2, "taken"));
  Dispatch(GroupMessage(1, 2, "queued"));
  EXPECT_EQ(RawOf(channel->Recv()), "taken");
  cancel();
  EXPECT_FALSE(channel->Recv());
  EventPtr none;
  EXPECT_EQ(channel->RecvFor(10ms, none), RecvStatus::kClosed);
}

TEST_F(WaitTest, TakeDeliversNThenCloses) {
  auto channel = FutureEvent{"message", 0, {}, false}.Take(2);
  Dispatch(GroupMessage(1, 2, "a"));
  Dispatch(GroupMessage(1, 2, "b"));
  Dispatch(GroupMessage(1, 2, "c"));
  EXPECT_EQ(RawOf(channel->Recv()), "a");
  EXPECT_EQ(RawOf(channel->Recv()), "b");
  EXPECT_FALSE(channel->Recv());
  EXPECT_TRUE(ListedMatchers()->empty());
}

TEST_F(WaitTest, TakeUnderConcurrentDispatchLosesNothing) {
  auto channel = FutureEvent{"message", 0, {}, false}.Take(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) Dispatch(GroupMessage(1, 2, "x"));
    });
  }
  for (auto& th : threads) th.join();
  int received = 0;
  while (channel->Recv()) received++;
  EXPECT_EQ(received, 50);
  EXPECT_TRUE(ListedMatchers()->empty());
}

TEST_F(WaitTest, RepeatCancelledByATimerLeavesNoMatcher) {
  auto others = Counter(5);
  auto [channel, cancel] = FutureEvent{"message", 0, {}, true}.Repeat();
  EventPtr got;
  EXPECT_EQ(channel->RecvFor(20ms, got), RecvStatus::kTimeout);
  cancel();
  EXPECT_EQ(ListedMatchers()->size(), 1u);
  Dispatch(GroupMessage(1, 2, "after"));
  EXPECT_EQ(*others, 1);
}

TEST_F(WaitTest, MakersTakePriorityAndBlockingFromTheirMatcher) {
  auto m = DefaultEngine().OnMessage()->SetPriority(7)->SetBlock(true);
  auto fe = m->FutureEvent("notice", {OnlyToMe});
  EXPECT_EQ(fe.Type, "notice");
  EXPECT_EQ(fe.Priority, 7);
  EXPECT_TRUE(fe.Block);
  EXPECT_EQ(fe.Rule.size(), 1u);

  std::optional<vantle::FutureEvent> fromCtx;
  m->Handle([&](Ctx& ctx) { fromCtx = ctx.FutureEvent("message"); });
  Dispatch(GroupMessage(1, 2, "x"));
  ASSERT_TRUE(fromCtx);
  EXPECT_EQ(fromCtx->Priority, 7);
  EXPECT_TRUE(fromCtx->Block);
}

TEST_F(WaitTest, GetAsksAndReturnsTheNextMessageOfTheSameUser) {
  std::promise<std::string> answer;
  DefaultEngine().OnFullMatch("ask")->SetPriority(3)->Handle(
      [&](Ctx& ctx) { answer.set_value(ctx.Get("你的名字?")); });
  // The asking handler blocks its own event's task: run it on a task.
  Go([this] { Dispatch(GroupMessage(100, 7, "ask")); });
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       ListedMatchers()->size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ListedMatchers()->size(), 2u) << "the wait is registered";
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Params["message"], "你的名字?");

  Dispatch(GroupMessage(100, 8, "someone else"));
  Dispatch(GroupMessage(100, 7, "小明"));
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), "小明");
}

TEST_F(WaitTest, ManyHandlersMayWaitAtOnce) {
  // Every waiting handler holds a thread; the runner must not run out.
  constexpr int kWaiters = 64;
  std::atomic<int> answered{0};
  DefaultEngine().OnPrefix("ask")->Handle([&](Ctx& ctx) {
    ctx.Get("");
    answered++;
  });
  for (int u = 0; u < kWaiters; ++u) Go([this, u] { Dispatch(GroupMessage(1, 1000 + u, "ask")); });
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       ListedMatchers()->size() < kWaiters + 1 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ListedMatchers()->size(), static_cast<std::size_t>(kWaiters + 1));
  for (int u = 0; u < kWaiters; ++u) Dispatch(GroupMessage(1, 1000 + u, "reply"));
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       answered < kWaiters && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answered.load(), kWaiters);
}

TEST_F(WaitTest, HandlersWaitingBeyondTheThreadCapStillGetTheirAnswers) {
  // Every handler under the cap waits for a later message, and those
  // messages are dispatched as tasks, as the driver hands them on. An
  // answered handler goes on only once a place under the cap is free: the
  // first replies fill every place and stay in until their handler is back
  // or waits for a place.
  constexpr int kCap = 2;
  constexpr int kWaiters = 12;
  SetTaskLimits(TaskLimits{.MaxThreads = kCap});
  // Shared, so that tasks still running when a check fails never touch a
  // dead frame.
  struct Shared {
    testing::Occupancy busy;
    testing::Gathering replies{kCap};
    std::array<std::atomic<bool>, kWaiters> back{};
    std::atomic<int> answered{0};
    std::atomic<int> replied{0};
  };
  auto shared = std::make_shared<Shared>();
  DefaultEngine().OnPrefix("ask")->Handle([shared](Ctx& ctx) {
    shared->busy.Leave();
    std::string answer = ctx.Get("");
    shared->busy.Enter();
    shared->back[ctx.Event->UserID - 1000] = true;
    if (answer == "reply") shared->answered++;
  });
  // True once done() has held; what it reads may change again at once.
  auto until = [](auto done) {
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; !done();) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  for (int u = 0; u < kWaiters; ++u) {
    Go([this, shared, u] {
      shared->busy.Enter();
      Dispatch(GroupMessage(1, 1000 + u, "ask"));
      shared->busy.Leave();
    });
  }
  EXPECT_TRUE(until([&] { return ListedMatchers()->size() == kWaiters + 1u; }))
      << ListedMatchers()->size() << " matchers";
  for (int u = 0; u < kWaiters; ++u) {
    Go([this, shared, until, u] {
      shared->busy.Enter();
      EXPECT_TRUE(shared->replies.Arrive(kPatience));
      Dispatch(GroupMessage(1, 1000 + u, "reply"));
      EXPECT_TRUE(until([&] { return shared->back[u] || GetTaskStats().waking > 0; }));
      shared->busy.Leave();
      shared->replied++;
    });
  }
  EXPECT_TRUE(until([&] { return shared->answered == kWaiters && shared->replied == kWaiters; }));
  EXPECT_EQ(shared->answered.load(), kWaiters);
  EXPECT_EQ(shared->busy.most.load(), kCap) << "handlers running at once";
  TaskStats stats = GetTaskStats();
  EXPECT_LE(stats.threads - stats.parked, std::size_t{kCap});
  SetTaskLimits(TaskLimits{});
}

}  // namespace
}  // namespace vantle
