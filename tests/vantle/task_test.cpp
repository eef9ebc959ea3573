#include "vantle/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/occupancy.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once. Only a
// broken runner or channel ever reaches it.
constexpr auto kDeadline = 10s;

template <class Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs fn on a thread of its own. Tests wait for it with finished(), so a call
// that never returns fails the test instead of hanging it; fn therefore
// shares ownership of everything it touches.
std::shared_future<void> spawn(std::function<void()> fn) {
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = promise->get_future().share();
  std::thread([fn = std::move(fn), promise] {
    fn();
    promise->set_value();
  }).detach();
  return done;
}

bool finished(const std::shared_future<void>& done) {
  return done.wait_for(kDeadline) == std::future_status::ready;
}

TEST(TaskChannel, KeepsOrder) {
  Channel<int> ch;
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(ch.Send(i));
    } else {
      ASSERT_TRUE(ch.TrySend(i));
    }
  }
  EXPECT_EQ(ch.Size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ch.TryRecv(), i);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(TaskChannel, ValuesSentBeforeCloseAreStillReceived) {
  auto ch = std::make_shared<Channel<std::unique_ptr<int>>>();
  ch->Send(std::make_unique<int>(1));
  ch->Send(std::make_unique<int>(2));
  ch->Close();
  ch->Close();
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->Send(std::make_unique<int>(3)));
  EXPECT_FALSE(ch->TrySend(std::make_unique<int>(4)));

  EXPECT_TRUE(finished(spawn([ch] {
    auto a = ch->Recv();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, 1);
    std::unique_ptr<int> b;
    ASSERT_EQ(ch->RecvFor(kDeadline, b), RecvStatus::kValue);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 2);

    // Drained and closed: nothing to wait for.
    EXPECT_EQ(ch->Recv(), std::nullopt);
    std::unique_ptr<int> c;
    EXPECT_EQ(ch->RecvFor(kDeadline, c), RecvStatus::kClosed);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
  })));
}

TEST(TaskChannel, CloseReleasesWaitingReceivers) {
  auto ch = std::make_shared<Channel<int>>();
  std::vector<std::shared_future<void>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(spawn([ch] { EXPECT_EQ(ch->Recv(), std::nullopt); }));
  }
  std::this_thread::sleep_for(20ms);  // let them block first
  ch->Close();
  for (const auto& r : receivers) EXPECT_TRUE(finished(r));
}

TEST(TaskChannel, TrySendFailsWhenFullOrClosed) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// An answer's channel: the value and the close arrive together, for a
// receiver already waiting as for one that comes later; a value that finds
// the channel full or closed is refused, and the channel is closed after.
TEST(TaskChannel, SendAndCloseDeliversTheLastValue) {
  auto waiting = std::make_shared<Channel<int>>(1);
  auto receiver = spawn([waiting] {
    int v = 0;
    EXPECT_EQ(waiting->RecvFor(5s, v), RecvStatus::kValue);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(waiting->RecvFor(5s, v), RecvStatus::kClosed);
  });
  std::this_thread::sleep_for(20ms);  // let it block first
  EXPECT_TRUE(waiting->SendAndClose(7));
  EXPECT_TRUE(finished(receiver));

  Channel<int> full(1);
  EXPECT_TRUE(full.TrySend(1));
  EXPECT_FALSE(full.SendAndClose(2));
  EXPECT_TRUE(full.Closed());
  EXPECT_EQ(full.TryRecv(), 1);
  EXPECT_EQ(full.TryRecv(), std::nullopt);
  EXPECT_FALSE(full.SendAndClose(3));
}

TEST(TaskChannel, BoundedSendWaitsForRoom) {
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_TRUE(ch->Send(1));
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto sender = spawn([ch, sent] {
    EXPECT_TRUE(ch->Send(2));
    *sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(*sent);
  EXPECT_EQ(ch->Size(), 1u);
  EXPECT_EQ(ch->TryRecv(), 1);
  ASSERT_TRUE(finished(sender));
  EXPECT_EQ(ch->TryRecv(), 2);
}

TEST(TaskChannel, CloseReleasesWaitingSenders) {
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_TRUE(ch->Send(1));
  auto sender = spawn([ch] { EXPECT_FALSE(ch->Send(2)); });
  std::this_thread::sleep_for(20ms);
  ch->Close();
  EXPECT_TRUE(finished(sender));
  EXPECT_EQ(ch->TryRecv(), 1);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(TaskChannel, RecvFor) {
  auto ch = std::make_shared<Channel<int>>();
  int out = -1;
  EXPECT_EQ(ch->RecvFor(10ms, out), RecvStatus::kTimeout);
  EXPECT_EQ(out, -1);

  ch->Send(7);
  EXPECT_EQ(ch->RecvFor(0ms, out), RecvStatus::kValue);
  EXPECT_EQ(out, 7);

  auto late = spawn([ch] {
    std::this_thread::sleep_for(10ms);
    ch->Send(8);
  });
  EXPECT_EQ(ch->RecvFor(kDeadline, out), RecvStatus::kValue);
  EXPECT_EQ(out, 8);
  EXPECT_TRUE(finished(late));

  auto closer = spawn([ch] {
    std::this_thread::sleep_for(10ms);
    ch->Close();
  });
  out = -1;
  EXPECT_EQ(ch->RecvFor(kDeadline, out), RecvStatus::kClosed);
  EXPECT_EQ(out, -1);
  EXPECT_TRUE(finished(closer));
}

TEST(TaskChannel, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kReceivers = 4, kEach = 2000;
  auto ch = std::make_shared<Channel<int>>(8);  // small, so senders wait for room too
  auto got = std::make_shared<std::vector<std::vector<int>>>(kReceivers);
  std::vector<std::shared_future<void>> receivers, senders;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(spawn([ch, got, r] {
      while (auto v = ch->Recv()) (*got)[r].push_back(*v);
    }));
  }
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(spawn([ch, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch->Send(s * kEach + i));
    }));
  }
  for (const auto& f : senders) ASSERT_TRUE(finished(f));
  ch->Close();
  for (const auto& f : receivers) ASSERT_TRUE(finished(f));

  std::vector<int> all;
  for (const auto& mine : *got) {
    // Each receiver sees each sender's values in the order they were sent.
    std::vector<int> last(kSenders, -1);
    for (int v : mine) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kSenders * kEach});
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ(all[i], i);
}

// Tasks that count in and then block until the test releases them. Shared
// so that tasks still blocked when a test fails never touch a dead frame.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int finished = 0;
  bool open = false;

  void Enter() {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++finished;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return running >= n; });
  }
  int Running() {
    std::lock_guard lock(mu);
    return running;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return finished >= n; });
  }
};

void startBlocked(const std::shared_ptr<Gate>& gate, int n) {
  for (int i = 0; i < n; ++i) Go([gate] { gate->Enter(); });
}

class TaskRunner : public ::testing::Test {
 protected:
  // Short, so that threads left by one test are gone soon in the next.
  void SetUp() override { SetTaskIdleLimits(20ms, 2); }
  void TearDown() override { SetTaskLimits(TaskLimits{}); }
};

TEST_F(TaskRunner, EveryTaskGetsAThreadUnderTheCap) {
  constexpr int kTasks = 300;
  SetTaskLimits(TaskLimits{.MaxThreads = 400});
  auto gate = std::make_shared<Gate>();
  startBlocked(gate, kTasks);
  bool allRunning = gate->WaitRunning(kTasks);
  TaskStats stats = GetTaskStats();
  gate->Open();
  ASSERT_TRUE(allRunning) << gate->Running() << " of " << kTasks << " tasks started";
  EXPECT_GE(stats.threads, std::size_t{kTasks});
  EXPECT_TRUE(gate->WaitFinished(kTasks));
}

TEST_F(TaskRunner, TaskStartedFromATaskRunsWhileItsParentWaits) {
  auto result = std::make_shared<Channel<int>>();
  Go([result] {
    auto child = std::make_shared<Channel<int>>();
    Go([child] { child->Send(41); });
    result->Send(*child->Recv() + 1);
  });
  int got = 0;
  ASSERT_EQ(result->RecvFor(kDeadline, got), RecvStatus::kValue);
  EXPECT_EQ(got, 42);
}

TEST_F(TaskRunner, EscapedExceptionIsLoggedAndRunnerGoesOn) {
  testing::LogCapture capture;
  Go([] { throw std::runtime_error("boom"); });
  Go([] { throw 42; });
  ASSERT_TRUE(eventually([&] { return capture.Matching("task failed: ").size() == 2; }));
  auto boom = capture.Matching("task failed: boom");
  ASSERT_EQ(boom.size(), 1u);
  EXPECT_NE(boom[0].find("[ERROR]: task failed: boom"), std::string::npos) << boom[0];
  for (const auto& line : capture.Matching("task failed: ")) {
    EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
  }

  // The threads that ran the failing tasks are fit for more work.
  auto gate = std::make_shared<Gate>();
  startBlocked(gate, 20);
  bool allRunning = gate->WaitRunning(20);
  gate->Open();
  EXPECT_TRUE(allRunning);
  EXPECT_TRUE(gate->WaitFinished(20));
}

TEST_F(TaskRunner, IdleExtraThreadsExit) {
  constexpr std::size_t kReserve = 2;
  SetTaskIdleLimits(10ms, kReserve);
  auto gate = std::make_shared<Gate>();
  startBlocked(gate, 20);
  bool allRunning = gate->WaitRunning(20);
  gate->Open();
  ASSERT_TRUE(allRunning);
  ASSERT_TRUE(gate->WaitFinished(20));

  ASSERT_TRUE(eventually([] {
    TaskStats s = GetTaskStats();
    return s.threads == kReserve && s.idle == kReserve;
  })) << GetTaskStats().threads
      << " threads left";
  // The reserve stays however long it idles.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(GetTaskStats().threads, kReserve);

  // And the runner grows again on demand.
  auto again = std::make_shared<Gate>();
  startBlocked(again, 10);
  allRunning = again->WaitRunning(10);
  again->Open();
  EXPECT_TRUE(allRunning);
  EXPECT_TRUE(again->WaitFinished(10));
}

TEST_F(TaskRunner, NoTaskIsLostWhileIdleThreadsExit) {
  // Threads leave after 1 ms idle with no reserve, so new jobs keep meeting
  // threads that are about to leave.
  SetTaskIdleLimits(1ms, 0);
  constexpr int kRounds = 200, kPerRound = 5;
  auto done = std::make_shared<std::atomic<int>>(0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(0, 1500);
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i) Go([done] { ++*done; });
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
  }
  EXPECT_TRUE(eventually([&] { return *done == kRounds * kPerRound; }))
      << *done << " of " << kRounds * kPerRound << " tasks ran";
}

// The most threads running jobs (alive and not parked) seen by the jobs.
struct Peak {
  std::atomic<std::size_t> value{0};
  void Sample() {
    TaskStats s = GetTaskStats();
    std::size_t running = s.threads - s.parked;
    std::size_t seen = value.load();
    while (running > seen && !value.compare_exchange_weak(seen, running)) {
    }
  }
};

TEST_F(TaskRunner, BurstBeyondTheCapIsQueuedAndEveryJobRuns) {
  constexpr std::size_t kCap = 8;
  constexpr int kJobs = 200;
  SetTaskLimits(TaskLimits{.MaxThreads = kCap, .QueueWarning = 50});
  testing::LogCapture capture;
  auto gate = std::make_shared<Gate>();
  auto peak = std::make_shared<Peak>();
  for (int i = 0; i < kJobs; ++i) {
    Go([gate, peak] {
      peak->Sample();
      gate->Enter();  // a handler waiting for an API answer
    });
  }
  ASSERT_TRUE(gate->WaitRunning(kCap));
  // Give the runner time to overshoot if it were going to.
  std::this_thread::sleep_for(50ms);
  TaskStats held = GetTaskStats();
  EXPECT_EQ(gate->Running(), static_cast<int>(kCap));
  EXPECT_LE(held.threads, kCap);
  EXPECT_EQ(held.queued, kJobs - kCap);
  gate->Open();
  EXPECT_TRUE(gate->WaitFinished(kJobs));
  EXPECT_LE(peak->value.load(), kCap);
  EXPECT_EQ(capture.Matching("tasks wait for a thread").size(), 1u);
}

TEST_F(TaskRunner, QueuedJobsStartInArrivalOrder) {
  SetTaskLimits(TaskLimits{.MaxThreads = 1});
  auto release = std::make_shared<Channel<int>>();
  auto order = std::make_shared<Channel<int>>();
  Go([release] { release->Recv(); });  // holds the only thread
  constexpr int kJobs = 100;
  for (int i = 0; i < kJobs; ++i) Go([order, i] { order->Send(i); });
  ASSERT_TRUE(eventually([] { return GetTaskStats().queued == kJobs; }));
  release->Send(1);
  for (int i = 0; i < kJobs; ++i) {
    int got = -1;
    ASSERT_EQ(order->RecvFor(kDeadline, got), RecvStatus::kValue);
    EXPECT_EQ(got, i);
  }
}

// Every thread under the cap waits for a later event, and the jobs that
// bring those events are queued behind them: the waits give their places
// back, so the later jobs still run. A woken waiter goes on only once a
// place is free: the first dispatch jobs fill every place and stay in until
// their waiter is back or waits for a place, so a waiter that went on at
// once would be seen running beside all of them.
TEST_F(TaskRunner, WaitsForLaterEventsNeverStarveTheirDispatch) {
  constexpr int kCap = 3;
  constexpr int kWaiters = 12;  // beyond the cap and the idle reserve
  SetTaskLimits(TaskLimits{.MaxThreads = kCap});
  auto busy = std::make_shared<testing::Occupancy>();
  auto dispatchers = std::make_shared<testing::Gathering>(kCap);
  auto back = std::make_shared<std::array<std::atomic<bool>, kWaiters>>();
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto dispatched = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Channel<int>>> events;
  for (int i = 0; i < kWaiters; ++i) {
    auto ch =
        std::make_shared<Channel<int>>(Channel<int>::kUnbounded, Channel<int>::Waits::kParked);
    events.push_back(ch);
    Go([ch, busy, back, woken, i] {
      busy->Enter();
      busy->Leave();
      auto value = ch->Recv();
      busy->Enter();
      (*back)[i] = true;
      if (value) ++*woken;
      busy->Leave();
    });
  }
  ASSERT_TRUE(eventually([] { return GetTaskStats().parked == kWaiters; }))
      << GetTaskStats().parked << " parked";
  for (int i = 0; i < kWaiters; ++i) {
    Go([ch = events[i], busy, dispatchers, back, dispatched, i] {
      busy->Enter();
      EXPECT_TRUE(dispatchers->Arrive(kDeadline));
      ch->Send(i);
      EXPECT_TRUE(eventually([&] { return (*back)[i] || GetTaskStats().waking > 0; }));
      busy->Leave();
      ++*dispatched;
    });
  }
  EXPECT_TRUE(eventually([&] { return *woken == kWaiters; })) << *woken << " woken";
  EXPECT_TRUE(eventually([&] { return *dispatched == kWaiters; }));
  EXPECT_EQ(busy->most.load(), kCap) << "handlers running at once";
  TaskStats stats = GetTaskStats();
  EXPECT_LE(stats.threads - stats.parked, std::size_t{kCap});
  EXPECT_EQ(stats.waking, 0u);
}

// A task parked for good (a listening loop) may itself wait for a later
// event. Its thread is parked once: the inner wait ending must not make it
// wait for a place it never gave back.
TEST_F(TaskRunner, WaitInsideAParkedTaskParksItsThreadOnce) {
  auto inner =
      std::make_shared<Channel<int>>(Channel<int>::kUnbounded, Channel<int>::Waits::kParked);
  auto done = std::make_shared<Channel<int>>();
  Go([inner, done] {
    ParkedWait forGood;
    auto value = inner->Recv();
    done->Send(value.value_or(-1));
  });
  ASSERT_TRUE(eventually([] { return GetTaskStats().parked == 1; }));
  inner->Send(5);
  int got = 0;
  ASSERT_EQ(done->RecvFor(kDeadline, got), RecvStatus::kValue);
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(eventually([] { return GetTaskStats().parked == 0; }));
}

TEST_F(TaskRunner, JobIsNotHeldBehindABlockedWorker) {
  // One worker blocks for good; the next job must find another thread.
  SetTaskIdleLimits(20ms, 0);
  auto gate = std::make_shared<Gate>();
  startBlocked(gate, 1);
  ASSERT_TRUE(gate->WaitRunning(1));
  auto ran = std::make_shared<Channel<int>>();
  Go([ran] { ran->Send(1); });
  int got = 0;
  EXPECT_EQ(ran->RecvFor(kDeadline, got), RecvStatus::kValue);
  gate->Open();
  EXPECT_TRUE(gate->WaitFinished(1));
}

}  // namespace
}  // namespace vantle
