#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_client.h"
#include "support/engine_fixture.h"
#include "support/proc_status.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/driver/websocket.h"
#include "vantle/message/message.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/limits.h"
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
    return Ctx(detail::DecodeEvent(GroupMessage(group, user, "first")), caller);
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
    return RunTask<std::optional<EventPtr>>([ch] { return ch->Recv(); });
  }
  static std::optional<EventPtr> RecvFor(const std::shared_ptr<AsyncChannel<EventPtr>>& ch,
                                         std::chrono::milliseconds limit) {
    return RunTask<std::optional<EventPtr>>([ch, limit] { return ch->RecvFor(limit); });
  }
  static std::size_t SizeOf(const std::shared_ptr<AsyncChannel<EventPtr>>& ch) {
    return OnLoop([&] { return ch->Size(); });
  }
  static std::size_t Listed() {
    return OnLoop([] { return detail::ListedMatchers()->size(); });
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


// Every wait ends, and nothing of it is left listed: at its own limit, at a
// receiver's time-out (Next), once nobody holds its channel, or at a stop.
TEST_F(WaitTest, EveryKindOfWaitEndsAtItsLimitAndLeavesNothing) {
  auto others = Counter(5);
  using Start = std::function<std::shared_ptr<EventChannel>(FutureEvent&)>;
  const std::vector<std::pair<const char*, Start>> kinds = {
      {"Next", [](FutureEvent& fe) { return fe.Next(); }},
      {"Repeat", [](FutureEvent& fe) { return fe.Repeat().first; }},
      {"Take", [](FutureEvent& fe) { return fe.Take(3); }},
  };
  for (const auto& [name, start] : kinds) {
    SCOPED_TRACE(name);
    auto channel = OnLoop([&] {
      FutureEvent fe{"message", 0, {}, true, 30ms};
      return start(fe);
    });
    EXPECT_EQ(Listed(), 2u);
    EXPECT_FALSE(Recv(channel)) << "closed at the limit";
    EXPECT_EQ(Listed(), 1u) << "only the counter is left";
  }
  Dispatch(GroupMessage(1, 2, "after"));
  EXPECT_EQ(*others, 1) << "no wait is left to block it";
}

TEST_F(WaitTest, ARepeatAtItsLimitKeepsWhatItTookForTheReceiver) {
  auto [channel, cancel] = OnLoop([&] { return FutureEvent{"message", 0, {}, false, 300ms}.Repeat(); });
  Dispatch(GroupMessage(1, 2, "one"));
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       Listed() > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Listed(), 0u) << "the wait ended at its limit";
  EXPECT_EQ(RawOf(Recv(channel)), "one");
  EXPECT_FALSE(Recv(channel));
  OnLoop(cancel);  // after the end, harmless
}

TEST_F(WaitTest, ANextWhoseReceiverTimedOutOrLetGoSwallowsNothing) {
  auto others = Counter(5);
  auto channel = OnLoop([&] { return FutureEvent{"message", 0, {}, true}.Next(); });
  EXPECT_FALSE(RecvFor(channel, 20ms));
  EXPECT_EQ(Listed(), 1u) << "the receiver gave up: the wait is gone";
  Dispatch(GroupMessage(1, 2, "/help"));
  EXPECT_EQ(*others, 1) << "the user's next command reaches its matcher";
  EXPECT_EQ(SizeOf(channel), 0u);

  OnLoop([&] { (void)FutureEvent{"message", 0, {}, true}.Next(); });
  EXPECT_EQ(Listed(), 1u) << "nobody holds the channel: the wait is gone";
  Dispatch(GroupMessage(1, 2, "/help"));
  EXPECT_EQ(*others, 2);
}

TEST_F(WaitTest, GetEndsAtItsLimitOrTheEnginesWithTheEmptyText) {
  detail::EngineLimits limits;
  limits.WaitLimit = 1s;
  OnLoop([&] { detail::SetEngineLimits(limits); });  // the loop reads them
  auto answers = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<std::atomic<int>>(0);
  OnFullMatch("own")->Handle([answers, done](Ctx& ctx) -> Task<void> {
    answers->push_back("own:" + co_await ctx.Get("", 30ms));
    ++*done;
  });
  OnFullMatch("engine's")->Handle([answers, done](Ctx& ctx) -> Task<void> {
    answers->push_back("engine's:" + co_await ctx.Get(""));
    ++*done;
  });
  Dispatch(GroupMessage(1, 2, "own"));
  Dispatch(GroupMessage(1, 3, "engine's"));
  const auto start = std::chrono::steady_clock::now();
  while (*done < 2 && std::chrono::steady_clock::now() - start < kPatience) {
    std::this_thread::sleep_for(5ms);
  }
  OnLoop([] { detail::SetEngineLimits(detail::EngineLimits{}); });
  EXPECT_EQ(OnLoop([&] { return *answers; }), (std::vector<std::string>{"own:", "engine's:"}));
  EXPECT_EQ(Listed(), 2u) << "only the two asking matchers";
}

// Answers every call but the sends at once; the sends' answers wait until
// the test lets them go, as a slow implementation's do.
class SlowSendCaller : public APICaller {
 public:
  std::pair<APIResponse, MaybeError> CallApi(APIRequest) override { return {}; }
  void PostApi(APIRequest request, Answered answered) override {
    std::lock_guard lock(mu_);
    sends_.push_back({request, std::move(answered)});
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return sends_.size();
  }
  void Answer() {
    std::vector<std::pair<APIRequest, Answered>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(sends_);
    }
    for (auto& [request, answered] : held) {
      APIResponse r;
      r.Status = "ok";
      r.Data = Json{{"message_id", 1}};
      answered(r, std::nullopt);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<APIRequest, Answered>> sends_;
};

TEST_F(WaitTest, GetTakesAnAnswerThatCameBeforeItsPromptWasAnswered) {
  auto slow = std::make_shared<SlowSendCaller>();
  std::promise<std::string> answer;
  OnFullMatch("ask")->Handle([&](Ctx& ctx) -> Task<void> {
    answer.set_value(co_await ctx.Get("你的名字?", 5s));
  });
  OnLoop([&] { detail::processEvent(GroupMessage(100, 7, "ask"), slow); });
  ASSERT_EQ(slow->Held(), 1u) << "the prompt went, its answer is held";
  OnLoop([&] { detail::processEvent(GroupMessage(100, 7, "小明"), slow); });  // the user is quick
  slow->Answer();
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), "小明");
}

// Prompts that nobody answers, over the real connection: they never fill the
// bound of events under way, end at their limit, and a stop ends them at
// once. Each of the many users asks once.
class UnansweredPrompts : public testing::EngineTest {
 protected:
  static constexpr int kPrompts = 2048;  // the default bound of events under way
  static constexpr int64_t kGroup = 100001;

  void SetUp() override {
    EngineTest::SetUp();
    OnFullMatch("ask")->Handle([timedOut = timedOut](Ctx& ctx) -> Task<void> {
      std::string answer = co_await ctx.Get("名字?");
      if (answer.empty()) ++*timedOut;
      co_await ctx.Send(std::string(answer.empty() ? "没人回答" : "好"));
    });
    OnFullMatch("ping")->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("pong"); });
    sim.Start();
    client = std::make_shared<driver::WSClient>(sim.Url(), "", testing::ShortTimeouts());
    OnLoop([&] {
      client->Start([](detail::Frame frame, std::shared_ptr<APICaller> caller) {
        detail::processEvent(std::move(frame), std::move(caller));
      });
    });
    ASSERT_TRUE(sim.NextAction("get_login_info", 10s));
  }
  void TearDown() override {
    client->Shutdown(10s);
    OnLoop([] { detail::SetEngineLimits(detail::EngineLimits{}); });
    EngineTest::TearDown();
  }

  // Every user asks; true once every prompt was sent. Replies of waits that
  // ended meanwhile (a slow machine) are counted in replies.
  bool AskAll() {
    for (int i = 0; i < kPrompts; ++i) sim.PushText(GroupMessage(kGroup, 30000 + i, "ask"));
    int prompts = 0;
    while (prompts < kPrompts) {
      auto a = sim.NextAction("send_group_msg", 20s);
      if (!a) return false;
      std::string text = message::ParseMessageValue(a->Params["message"]).ExtractPlainText();
      if (text == "名字?") ++prompts;
      if (text == "没人回答") ++replies;
    }
    return true;
  }
  // The replies "没人回答" up to want, each within limit.
  int Unanswered(int want, std::chrono::milliseconds limit) {
    while (replies < want) {
      auto a = sim.NextAction("send_group_msg", limit);
      if (!a) break;
      if (message::ParseMessageValue(a->Params["message"]).ExtractPlainText() == "没人回答") {
        ++replies;
      }
    }
    return replies;
  }

  static std::size_t Listed() {
    return OnLoop([] { return detail::ListedMatchers()->size(); });
  }

  std::shared_ptr<std::atomic<int>> timedOut = std::make_shared<std::atomic<int>>(0);
  int replies = 0;
  onebot_sim::Server sim;
  std::shared_ptr<driver::WSClient> client;
};

TEST_F(UnansweredPrompts, EndAtTheirLimitWhileTheBotGoesOnAnswering) {
  detail::EngineLimits limits;
  limits.WaitLimit = 3s;
  OnLoop([&] { detail::SetEngineLimits(limits); });  // the loop reads them
  ASSERT_TRUE(AskAll());
  sim.ClearActions();
  sim.PushText(GroupMessage(kGroup, 20003, "ping"));
  bool pong = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !pong && std::chrono::steady_clock::now() < deadline;) {
    auto a = sim.NextAction("send_group_msg", 1s);
    if (!a) continue;
    std::string text = message::ParseMessageValue(a->Params["message"]).ExtractPlainText();
    pong = text == "pong";
    if (text == "没人回答") ++replies;
  }
  EXPECT_TRUE(pong) << "the waiting prompts do not fill the bound";
  EXPECT_EQ(Unanswered(kPrompts, 20s), kPrompts);
  EXPECT_EQ(timedOut->load(), kPrompts);
  EXPECT_EQ(Listed(), 2u) << "no wait is left listed";
}

TEST_F(UnansweredPrompts, AStopEndsThemAtOnce) {
  ASSERT_TRUE(AskAll());  // each waits up to the default two minutes
  const auto start = std::chrono::steady_clock::now();
  client->Shutdown(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(timedOut->load(), kPrompts) << "every handler saw its wait end";
  EXPECT_EQ(Unanswered(kPrompts, 2s), kPrompts) << "and its reply went before the close";
  EXPECT_LT(took, 30s) << "the stop did not wait out its grace";
  EXPECT_EQ(detail::EventsInFlight(), 0u);
}

// With the bound full of handlers waiting for answers, a wait still takes
// the event it waits for; the matchers do not see it.
TEST_F(UnansweredPrompts, AFullBoundKeepsNoEventFromAWait) {
  detail::EngineLimits limits;
  limits.MaxQueuedEvents = 16;
  OnLoop([&] { detail::SetEngineLimits(limits); });  // the loop reads them
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "get_group_member_info") return std::nullopt;
    onebot_sim::Answer held;
    held.What = onebot_sim::Answer::Kind::Hold;
    return held;
  });
  auto busy = std::make_shared<std::atomic<int>>(0);
  OnFullMatch("busy")->Handle([busy](Ctx& ctx) -> Task<void> {
    ++*busy;
    co_await ctx.GetGroupMemberInfo(kGroup, 20003, false);
  });
  sim.PushText(GroupMessage(kGroup, 30000, "ask"));
  ASSERT_TRUE(sim.NextAction("send_group_msg", 10s)) << "the prompt";
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       detail::EventsWaiting() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);  // the prompt's answer came: the handler waits
  }
  ASSERT_EQ(detail::EventsWaiting(), 1u);
  for (int i = 0; i < 20; ++i) sim.PushText(GroupMessage(kGroup, 30001 + i, "busy"));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(sim.NextAction("get_group_member_info", 10s));
  sim.PushText(GroupMessage(kGroup, 30000, "小明"));
  auto reply = sim.NextAction("send_group_msg", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(message::ParseMessageValue(reply->Params["message"]).ExtractPlainText(), "好");
  EXPECT_EQ(busy->load(), 16) << "the matchers saw only what the bound let through";
  sim.SetScript(nullptr);
  sim.ReleaseHeld();
}

}  // namespace
}  // namespace vantle
