#include "vantle/async.h"
#include "vantle/context.h"
#include "support/fake_caller.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "support/proc_status.h"
#include "vantle/json.h"
#include "vantle/types.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;
using testing::ThreadsNow;

Task<int> add(int a, int b) { co_return a + b; }
Task<int> fails() {
  // The unreachable co_return makes this a coroutine. Without it the exception would leave the
  // call itself, not the co_await.
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Async, TasksReturnTheirValueOrThrowToTheAwaitingOne) {
  EXPECT_EQ(RunTask<int>([]() -> Task<int> { co_return co_await add(2, 3) * 2; }), 10);
  EXPECT_THROW(RunTask<int>([]() -> Task<int> { co_return co_await fails(); }),
               std::runtime_error);
}

TEST(Async, BlockingWorkRunsOffTheLoopAndComesBackToIt) {
  auto [offLoop, backOnLoop] = RunTask<std::pair<bool, bool>>([]() -> Task<std::pair<bool, bool>> {
    // Only the lambda runs elsewhere. The second InLoop() is evaluated after the co_await, so it
    // tells where the coroutine was resumed.
    bool off = co_await Blocking([] { return !loop::InLoop(); });
    co_return std::pair{off, loop::InLoop()};
  });
  EXPECT_TRUE(offLoop);
  EXPECT_TRUE(backOnLoop);
  EXPECT_THROW(RunTask<void>([]() -> Task<void> {
                 co_await Blocking([] { throw std::runtime_error("disk"); });
               }),
               std::runtime_error);
}

TEST(Async, AChannelDeliversInOrderTimesOutAndCloses) {
  auto got = RunTask<std::string>([]() -> Task<std::string> {
    AsyncChannel<int> ch;
    std::string out;
    // Both values are sent in one callback, so the channel must hold 2 until the second Recv asks
    // for it.
    loop::After(5ms, [&] { ch.TrySend(1); ch.TrySend(2); });
    for (int i = 0; i < 2; ++i) out += std::to_string(*co_await ch.Recv());
    // Nothing is sent in these 20 ms, so the result is empty. Recv below gives the same empty
    // result once the channel closes.
    out += (co_await ch.RecvFor(20ms)) ? "value" : "-timeout";
    loop::After(5ms, [&] { ch.Close(); });
    out += (co_await ch.Recv()) ? "value" : "-closed";
    out += ch.TrySend(3) ? "-sent" : "-refused";
    co_return out;
  });
  EXPECT_EQ(got, "12-timeout-closed-refused");
}

TEST(Async, SpawnKeepsACapturingLambdaForTheTasksLife) {
  auto got = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = got->get_future();
  testing::OnLoop([got] {
    std::string note(200, 'n');  // on the heap: a freed closure is seen
    Spawn([note, got]() -> Task<void> {
      co_await loop::Sleep(5ms);
      got->set_value(note + "!");
    });
  });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::string(200, 'n') + "!");
}

Task<int> failsLater() {
  co_await loop::Sleep(1ms);
  throw std::runtime_error("broken later");
}

TEST(Async, ASpawnedTasksFailureIsLoggedInOneLineWithWhereItWasSpawned) {
  testing::LogCapture log;
  const int line = __LINE__ + 1;
  testing::OnLoop([] { Spawn(failsLater()); });
  ASSERT_TRUE(log.WaitFor("failed: broken later", 1, 10s));
  auto lines = log.Matching("failed: broken later");
  ASSERT_EQ(lines.size(), 1u);
  const std::string place = "async_test.cpp:" + std::to_string(line);
  EXPECT_NE(lines[0].find("[ERROR]: the task spawned at "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(place), std::string::npos) << lines[0] << " lacks " << place;
}

TEST(AsyncDeathTest, LoopOnlyOperationsOffTheLoopAreCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in the debug and sanitizer builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        loop::EnsureRunning();
        Spawn(add(1, 2));
      },
      "Spawn called off the loop thread at .*async_test.cpp");
  EXPECT_DEATH(
      {
        loop::EnsureRunning();
        AsyncChannel<int> ch;
        ch.TrySend(1);
      },
      "AsyncChannel::TrySend called off the loop thread");
#endif
}

const int kCountsRunsLine = __LINE__ + 1;
Task<int> countsRuns(int* ran) {
  ++*ran;
  co_return *ran;
}

TEST(Async, ATaskDestroyedBeforeAnythingStartedItIsToldInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "told in the debug and sanitizer builds";
#else
  const std::string told = "was destroyed without being awaited or spawned: it did nothing";
  testing::LogCapture log;
  int ran = 0;
  { auto dropped = countsRuns(&ran); }
  EXPECT_EQ(ran, 0);
  auto lines = log.Matching(told);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR]: a task of "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("countsRuns"), std::string::npos) << lines[0];
  const std::string place = "async_test.cpp:" + std::to_string(kCountsRunsLine);
  EXPECT_NE(lines[0].find(place), std::string::npos) << lines[0] << " lacks " << place;

  // A send kept in a variable and never awaited sends nothing, and says so.
  auto caller = std::make_shared<testing::FakeCaller>();
  auto event = std::make_shared<Event>();
  event->MessageType = "group";
  event->GroupID = 1;
  testing::OnLoop([&] {
    Ctx ctx(event, caller);
    auto unsent = ctx.Send("x");
  });
  EXPECT_TRUE(caller->Requests().empty());
  EXPECT_EQ(log.Matching(told).size(), 2u);

  // Awaited, moved before it is awaited, or spawned: nothing to tell.
  EXPECT_EQ(RunTask<int>([&]() -> Task<int> {
              Task<int> first = countsRuns(&ran);
              Task<int> moved = std::move(first);
              co_return co_await std::move(moved);
            }),
            1);
  testing::OnLoop([&] { Spawn(countsRuns(&ran)); });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(log.Matching(told).size(), 2u);
#endif
}

TEST(Async, AThousandWaitsHoldNoThread) {
  // The loop's own thread must exist before the first count, or it would look like a thread added
  // by the waits.
  loop::EnsureRunning();
  const int before = ThreadsNow();
  const int during = RunTask<int>([]() -> Task<int> {
    auto pending = std::make_shared<int>(1000);
    AsyncChannel<int> done;
    for (int i = 0; i < 1000; ++i) {
      // The state is passed as parameters because those are kept in the coroutine's frame, while
      // captures would die with the temporary lambda.
      Spawn([](std::shared_ptr<int> left, AsyncChannel<int>* d) -> Task<void> {
        co_await loop::Sleep(50ms);
        if (--*left == 0) d->TrySend(0);
      }(pending, &done));
    }
    // Counted before this coroutine gives up the loop, so none of the sleeps has ended yet.
    const int threads = ThreadsNow();
    co_await done.Recv();
    co_return threads;
  });
  EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

// Answers every call later, on the loop, as the connection does.
class LaterCaller : public APICaller {
 public:
  std::pair<APIResponse, MaybeError> CallApi(APIRequest) override { return {}; }
  void PostApi(APIRequest request, Answered answered) override {
    // Request and callback are copied, since the post runs after PostApi has returned.
    loop::Post([request, answered] {
      APIResponse r;
      r.Data = Json{{"echo", request.Action}};
      answered(r, std::nullopt);
    });
  }
};

Task<std::string> twoCalls(std::shared_ptr<APICaller> caller) {
  APIRequest one{"one", nullptr, 0};
  auto [a, ea] = co_await caller->Call(std::move(one));
  APIRequest two{"two", nullptr, 0};
  auto [b, eb] = co_await caller->Call(std::move(two));
  co_return json::GetText(a.Data, "echo") + json::GetText(b.Data, "echo");
}

TEST(Async, CallsAnsweredLaterResumeTheirCoroutine) {
  auto caller = std::make_shared<LaterCaller>();
  EXPECT_EQ(testing::RunTask<std::string>([caller] { return twoCalls(caller); }), "onetwo");
}

}  // namespace
}  // namespace vantle
