/*
 * Tests waiting for future events: a wait enters the engine's matcher list, takes matching events
 * in priority order like any matcher, and hands them to the test through a channel. Dispatch() is
 * called from the test's threads, while channels, cancels and the matcher list are reached through
 * helpers that run on the loop. Most tests register a wait, dispatch messages, then read the
 * channel and count the listed matchers to see that the wait has gone. Those counts rely on each
 * test starting with an empty list.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/engine_fixture.h"
#include "support/proc_status.h"
#include "vantle/detail/decode.h"
#include "vantle/event_channel.h"
#include "vantle/rules.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::GroupMessage;
using testing::OnLoop;
using testing::RunTask;
using testing::ThreadsNow;

constexpr auto kPatience = 10s;  // only a broken wait takes this long

class WaitTest : public testing::EngineTest {
 protected:
  // A context as a handler sees it for a message of user in group.
  Ctx ContextOf(int64_t group, int64_t user) {
    // The event is decoded directly and not dispatched, so no matcher ever sees "first"; it only
    // gives the context its group and user.
    return Ctx(DecodeEvent(GroupMessage(group, user, "first")), caller);
  }

  // Counts the events that reach an ordinary matcher at the given priority.
  std::shared_ptr<std::atomic<int>> Counter(int priority) {
    // Shared with the handler, so the count stays valid for as long as either the matcher or the
    // test holds it.
    auto n = std::make_shared<std::atomic<int>>(0);
    DefaultEngine().OnMessage()->SetPriority(priority)->Handle([n](Ctx&) -> Task<void> {
      (*n)++;
      co_return;
    });
    return n;
  }

  // The channel's next value, waited for on the loop.
  static std::optional<EventPtr> Recv(const std::shared_ptr<AsyncChannel<EventPtr>>& ch) {
    // The lambda holds its own reference to the channel, so the channel outlives the receive
    // running on the loop.
    return RunTask<std::optional<EventPtr>>([ch] { return ch->Recv(); });
  }
  // An empty result means either that the limit passed or that the channel is closed; callers that
  // care ask Closed() as well.
  static std::optional<EventPtr> RecvFor(const std::shared_ptr<AsyncChannel<EventPtr>>& ch,
                                         std::chrono::milliseconds limit) {
    return RunTask<std::optional<EventPtr>>([ch, limit] { return ch->RecvFor(limit); });
  }
  static std::size_t SizeOf(const std::shared_ptr<AsyncChannel<EventPtr>>& ch) {
    return OnLoop([&] { return ch->Size(); });
  }
  // Counts ordinary matchers and pending waits alike, so a test with a Counter expects 1, not 0,
  // once its wait is gone.
  static std::size_t Listed() {
    return OnLoop([] { return ListedMatchers()->size(); });
  }

  // Maps both an empty result and a null event to a readable text, so a failed receive shows up as
  // a mismatch instead of a bad dereference.
  static std::string RawOf(const std::optional<EventPtr>& e) {
    return e && *e ? (*e)->RawMessage : std::string("<none>");
  }
};

TEST_F(WaitTest, NextDeliversTheSameUsersNextMessageInTheSameGroup) {
  Ctx ctx = ContextOf(100, 7);
  // The session rule is taken from a context for group 100 and user 7, so a message must match
  // both: (200, 7) and (100, 8) are each wrong in one part.
  auto channel = OnLoop([&] { return FutureEvent{"message", 0, {ctx.CheckSession()}, false}.Next(); });
  Dispatch(GroupMessage(200, 7, "other group"));
  Dispatch(GroupMessage(100, 8, "other user"));
  EXPECT_EQ(SizeOf(channel), 0u);
  Dispatch(GroupMessage(100, 7, "answer"));
  EXPECT_EQ(RawOf(Recv(channel)), "answer");
  EXPECT_FALSE(Recv(channel)) << "closed after the one delivery";
  EXPECT_TRUE(Listed() == 0u);
}

TEST_F(WaitTest, BlockingWaitKeepsTheEventFromLaterMatchers) {
  auto later = Counter(5);
  // Lower numbers run first, so the wait at 0 meets the event before the counter at 5 and can hold
  // it back.
  auto blocking = OnLoop([&] { return FutureEvent{"message", 0, {}, true}.Next(); });
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_EQ(RawOf(Recv(blocking)), "a");
  EXPECT_EQ(*later, 0);

  auto passing = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Next(); });
  Dispatch(GroupMessage(1, 2, "b"));
  EXPECT_EQ(RawOf(Recv(passing)), "b");
  // The count runs from the start of the test: "a" was held back, so "b" is the first to arrive.
  EXPECT_EQ(*later, 1);
}

TEST_F(WaitTest, WaitBehindABlockingMatcherSeesNothing) {
  DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(10)->Handle([](Ctx&) -> Task<void> { co_return; });
  auto channel = OnLoop([&] { return FutureEvent{"message", 999, {}, false}.Next(); });
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_EQ(SizeOf(channel), 0u);
  // The wait was not used up by an event it never saw, so its channel stays open.
  EXPECT_FALSE(OnLoop([&] { return channel->Closed(); }));
}

TEST_F(WaitTest, RepeatDeliversInOrderUntilCancelled) {
  auto others = Counter(5);
  auto [channel, cancel] = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Repeat(); });
  Dispatch(GroupMessage(1, 2, "one"));
  Dispatch(GroupMessage(1, 2, "two"));
  Dispatch(GroupMessage(1, 2, "three"));
  EXPECT_EQ(RawOf(Recv(channel)), "one");
  EXPECT_EQ(RawOf(Recv(channel)), "two");
  EXPECT_EQ(RawOf(Recv(channel)), "three");
  OnLoop(cancel);
  OnLoop(cancel);  // only the first call counts
  EXPECT_FALSE(Recv(channel));
  Dispatch(GroupMessage(1, 2, "four"));
  // This repeat does not block, so the counter also saw the three delivered messages: 3 + 1 = 4.
  EXPECT_EQ(*others, 4) << "after cancel the message is dispatched normally";
  EXPECT_EQ(Listed(), 1u) << "only the counter is left";
}

TEST_F(WaitTest, RepeatThatNobodyReadsNeverHoldsUpDispatch) {
  auto [channel, cancel] = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Repeat(); });
  for (int i = 0; i < 100; ++i) Dispatch(GroupMessage(1, 2, std::to_string(i)));
  // Events pile up in the channel without a reader, so no dispatch has to wait for room.
  EXPECT_EQ(SizeOf(channel), 100u);
  OnLoop(cancel);
  Dispatch(GroupMessage(1, 2, "late"));  // must not block
  EXPECT_EQ(SizeOf(channel), 0u) << "what was not taken went with the cancel";
}

TEST_F(WaitTest, EventsQueuedBeforeCancelAreDropped) {
  auto [channel, cancel] = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Repeat(); });
  Dispatch(GroupMessage(1, 2, "taken"));
  Dispatch(GroupMessage(1, 2, "queued"));
  EXPECT_EQ(RawOf(Recv(channel)), "taken");
  OnLoop(cancel);
  EXPECT_FALSE(Recv(channel));
  // Tells a closed channel from a mere timeout, which the empty result of the RecvFor below could
  // not.
  EXPECT_TRUE(OnLoop([&] { return channel->Closed(); }));
  EXPECT_FALSE(RecvFor(channel, 10ms));
}

TEST_F(WaitTest, TakeDeliversNThenCloses) {
  auto channel = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Take(2); });
  Dispatch(GroupMessage(1, 2, "a"));
  Dispatch(GroupMessage(1, 2, "b"));
  Dispatch(GroupMessage(1, 2, "c"));
  EXPECT_EQ(RawOf(Recv(channel)), "a");
  EXPECT_EQ(RawOf(Recv(channel)), "b");
  // "c" came after the second delivery had ended the wait, so the channel is closed here and does
  // not hold a third event.
  EXPECT_FALSE(Recv(channel));
  EXPECT_TRUE(Listed() == 0u);
}

TEST_F(WaitTest, TakeUnderConcurrentDispatchLosesNothing) {
  // Eight threads send 20 messages each, 160 for 50 places, so the limit is reached while
  // dispatches compete for it.
  auto channel = OnLoop([&] { return FutureEvent{"message", 0, {}, false}.Take(50); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) Dispatch(GroupMessage(1, 2, "x"));
    });
  }
  for (auto& th : threads) th.join();
  // The loop below ends only because the channel closes after its last event. An exact count
  // catches both a lost event and one delivered beyond the limit.
  int received = 0;
  while (Recv(channel)) received++;
  EXPECT_EQ(received, 50);
  EXPECT_TRUE(Listed() == 0u);
}

TEST_F(WaitTest, RepeatCancelledByATimerLeavesNoMatcher) {
  auto others = Counter(5);
  // Blocking on purpose: were the wait still listed after the cancel, it would keep "after" from
  // the counter at priority 5.
  auto [channel, cancel] = OnLoop([&] { return FutureEvent{"message", 0, {}, true}.Repeat(); });
  EXPECT_FALSE(RecvFor(channel, 20ms));
  EXPECT_FALSE(OnLoop([&] { return channel->Closed(); })) << "a time limit does not close";
  OnLoop(cancel);
  EXPECT_EQ(Listed(), 1u);
  Dispatch(GroupMessage(1, 2, "after"));
  EXPECT_EQ(*others, 1);
}

TEST_F(WaitTest, MakersTakePriorityAndBlockingFromTheirMatcher) {
  auto m = DefaultEngine().OnMessage()->SetPriority(7)->SetBlock(true);
  // Only the type and the rules are passed in; priority and blocking have to come from the
  // matcher.
  auto fe = m->FutureEvent("notice", {OnlyToMe});
  EXPECT_EQ(fe.Type, "notice");
  EXPECT_EQ(fe.Priority, 7);
  EXPECT_TRUE(fe.Block);
  EXPECT_EQ(fe.Rule.size(), 1u);

  std::optional<vantle::FutureEvent> fromCtx;
  // The handler never suspends, so fromCtx is set by the time Dispatch() returns, and capturing
  // the test's locals by reference works.
  m->Handle([&](Ctx& ctx) -> Task<void> {
    fromCtx = ctx.FutureEvent("message");
    co_return;
  });
  Dispatch(GroupMessage(1, 2, "x"));
  ASSERT_TRUE(fromCtx);
  EXPECT_EQ(fromCtx->Priority, 7);
  EXPECT_TRUE(fromCtx->Block);
}

TEST_F(WaitTest, GetAsksAndReturnsTheNextMessageOfTheSameUser) {
  std::promise<std::string> answer;
  DefaultEngine().OnFullMatch("ask")->SetPriority(3)->Handle([&](Ctx& ctx) -> Task<void> {
    answer.set_value(co_await ctx.Get("你的名字?"));
  });
  Dispatch(GroupMessage(100, 7, "ask"));  // returns at the handler's wait
  // The answer may be sent only once the wait is listed, or it would pass by unseen. Two entries
  // are expected: the "ask" matcher and the wait itself.
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       Listed() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Listed(), 2u) << "the wait is registered";
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Params["message"], "你的名字?");

  Dispatch(GroupMessage(100, 8, "someone else"));
  Dispatch(GroupMessage(100, 7, "小明"));
  auto future = answer.get_future();
  // A bounded wait on the future, so an answer that never comes fails the test instead of hanging
  // it.
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), "小明");
}

TEST_F(WaitTest, ManyHandlersMayWaitAtOnce) {
  // A waiting handler holds no thread.
  constexpr int kWaiters = 64;
  std::atomic<int> answered{0};
  // "warm" and "reply" do not begin with "ask", so neither starts another waiting handler.
  DefaultEngine().OnPrefix("ask")->Handle([&](Ctx& ctx) -> Task<void> {
    co_await ctx.Get("");
    answered++;
  });
  Dispatch(GroupMessage(1, 999, "warm"));  // the loop and the log's writer are started
  const int threadsAtRest = ThreadsNow();
  // Each message has its own user, 1000 to 1063, so every wait belongs to a different session and
  // one reply can answer only one of them.
  for (int u = 0; u < kWaiters; ++u) Dispatch(GroupMessage(1, 1000 + u, "ask"));
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       Listed() < kWaiters + 1 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  // 64 waits plus the prefix matcher make 65. The thread count below means something only when all
  // of them are pending.
  ASSERT_EQ(Listed(), static_cast<std::size_t>(kWaiters + 1));
  EXPECT_EQ(ThreadsNow(), threadsAtRest) << "threads while every handler waits";
  for (int u = 0; u < kWaiters; ++u) Dispatch(GroupMessage(1, 1000 + u, "reply"));
  // Polled, so the test does not depend on the handlers having resumed by the time Dispatch()
  // returns.
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       answered < kWaiters && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answered.load(), kWaiters);
}

}  // namespace
}  // namespace vantle
