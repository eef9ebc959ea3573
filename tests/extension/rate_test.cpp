#include "vantle/extension/rate/rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace rate {
namespace {

using namespace std::chrono_literals;
using vantle::testing::ManualClock;

// Taking zero tokens always succeeds and brings the bucket up to date.
double refreshed(Limiter& limiter) {
  EXPECT_TRUE(limiter.AcquireN(0));
  return limiter.Tokens();
}

class RateLimiter : public ::testing::Test {
 protected:
  ManualClock clock_;
};

TEST_F(RateLimiter, FiveUsesPassTheSixthWaitsOneInterval) {
  auto manager = NewManager(180s, 5, clock_.Func());
  auto limiter = manager->Load(42);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter->Acquire()) << "use " << i;
  EXPECT_FALSE(limiter->Acquire());

  // One nanosecond short of a token is refused, and that refusal must keep the time already
  // credited, so the next 1ns completes the token. Loading key 42 again must return the emptied
  // bucket, not a full one.
  clock_.Advance(180s - 1ns);
  EXPECT_FALSE(manager->Load(42)->Acquire());
  clock_.Advance(1ns);
  EXPECT_TRUE(manager->Load(42)->Acquire());
  EXPECT_FALSE(manager->Load(42)->Acquire());
}

TEST_F(RateLimiter, HalfAnIntervalAfterEmptyingHoldsHalfATokenOnceBroughtUpToDate) {
  auto limiter = NewLimiter(180s, 5, clock_.Func());
  ASSERT_TRUE(limiter->AcquireN(5));
  clock_.Advance(90s);
  EXPECT_EQ(limiter->Tokens(), 0.0);  // not yet brought up to date
  EXPECT_FALSE(limiter->AcquireN(1));
  EXPECT_DOUBLE_EQ(limiter->Tokens(), 0.5);
}

TEST_F(RateLimiter, RefusedCallTakesNothing) {
  auto limiter = NewLimiter(10s, 3, clock_.Func());
  ASSERT_TRUE(limiter->AcquireN(3));
  // 29s at 10s per token gives 2.9: too few for 3, and the refusal leaves them in place, so taking
  // 1 leaves 1.9.
  clock_.Advance(29s);
  EXPECT_FALSE(limiter->AcquireN(3));
  EXPECT_DOUBLE_EQ(limiter->Tokens(), 2.9);
  EXPECT_TRUE(limiter->AcquireN(1));
  EXPECT_DOUBLE_EQ(limiter->Tokens(), 1.9);
}

// The reply of the poke plugin: the first form for 3 tokens, else the second
// for 1, else none.
int pokeReply(Limiter& limiter) {
  // The larger request must come first: with 3 tokens present a request for 1 would succeed too,
  // and the first form would never be chosen.
  if (limiter.AcquireN(3)) return 1;
  if (limiter.AcquireN(1)) return 2;
  return 0;
}

TEST_F(RateLimiter, PokeSequenceFallsBackToTheCheapFormThenNothing) {
  auto manager = NewManager(300s, 8, clock_.Func());
  struct Step {
    int reply;
    double tokensAfter;
  };
  // The burst of 8 goes 8, 5, 2 in threes; 2 is short of 3, so it goes on singly to 1 and 0.
  const Step steps[] = {{1, 5}, {1, 2}, {2, 1}, {2, 0}, {0, 0}, {0, 0}};
  for (const auto& step : steps) {
    auto limiter = manager->Load(7);
    EXPECT_EQ(pokeReply(*limiter), step.reply);
    EXPECT_DOUBLE_EQ(limiter->Tokens(), step.tokensAfter);
  }
  clock_.Advance(300s);
  EXPECT_EQ(pokeReply(*manager->Load(7)), 2);
  EXPECT_EQ(pokeReply(*manager->Load(7)), 0);
}

TEST_F(RateLimiter, SteadyRefusalsDoNotDelayTheRefill) {
  auto limiter = NewLimiter(300s, 1, clock_.Func());
  ASSERT_TRUE(limiter->Acquire());
  // Each attempt adds 10s / 300s = 1/30 token. A limiter that restarted its wait on refusal would
  // stay at zero here.
  for (int i = 1; i < 30; ++i) {
    clock_.Advance(10s);
    EXPECT_FALSE(limiter->Acquire()) << "attempt " << i;
    EXPECT_NEAR(limiter->Tokens(), i / 30.0, 1e-12) << "attempt " << i;
  }
  // The thirty pieces of refill add up to a rounding error short of a whole
  // token; the bucket must still count as full once the interval has passed,
  // and not stay short for ever.
  clock_.Advance(10s);
  EXPECT_TRUE(limiter->Acquire());
  EXPECT_EQ(limiter->Tokens(), 0.0);
  clock_.Advance(1000h);
  EXPECT_EQ(refreshed(*limiter), 1.0);
}

struct RefillCase {
  const char* name;
  Duration interval;
  int burst;
  Duration idle;  // after the bucket was emptied
  double tokens;

  friend void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.name; }
};

class RateRefill : public ::testing::TestWithParam<RefillCase> {};

TEST_P(RateRefill, RegainsOneTokenPerIntervalUpToBurst) {
  const auto& c = GetParam();
  ManualClock clock;
  auto limiter = NewLimiter(c.interval, c.burst, clock.Func());
  ASSERT_TRUE(limiter->AcquireN(c.burst));
  clock.Advance(c.idle);
  EXPECT_DOUBLE_EQ(refreshed(*limiter), c.tokens);
}

// 6250ms / 2500ms = 2.5 shows that fractions of a second count. 1000h at 300s would give 12000
// tokens but stops at the burst of 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateRefill,
    ::testing::Values(RefillCase{"WholeSeconds", 300s, 8, 450s, 1.5},
                      RefillCase{"FractionOfASecond", 1500ms, 2, 750ms, 0.5},
                      RefillCase{"SecondsAndNanoseconds", 2500ms, 4, 6250ms, 2.5},
                      RefillCase{"ExactlyFull", 180s, 5, 900s, 5},
                      RefillCase{"IdleFarLongerThanFilling", 300s, 8, 1000h, 8},
                      RefillCase{"OneNanosecond", 1s, 1, 1ns, 1e-9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RateLimiter, FullBucketHoldsNoMoreThanBurst) {
  auto limiter = NewLimiter(1s, 3, clock_.Func());
  clock_.Advance(1000h);
  EXPECT_FALSE(limiter->AcquireN(4));
  EXPECT_EQ(limiter->Tokens(), 3.0);
  EXPECT_TRUE(limiter->AcquireN(3));
}

TEST_F(RateLimiter, NegativeCountIsRefused) {
  auto limiter = NewLimiter(1s, 3, clock_.Func());
  ASSERT_TRUE(limiter->AcquireN(3));
  // Plain subtraction of -2 would put two tokens into the bucket.
  EXPECT_FALSE(limiter->AcquireN(-2));
  EXPECT_EQ(limiter->Tokens(), 0.0);
}

TEST_F(RateLimiter, LockHoldsOffAcquire) {
  auto limiter = NewLimiter(1s, 1, clock_.Func());
  limiter->Lock();
  auto acquired = std::async(std::launch::async, [&] { return limiter->Acquire(); });
  EXPECT_EQ(acquired.wait_for(20ms), std::future_status::timeout);
  // A future from std::async waits for its task when destroyed, so leaving the test with the lock
  // held would hang. The check above is therefore an EXPECT, which does not return early.
  limiter->Unlock();
  EXPECT_TRUE(acquired.get());
}

TEST_F(RateLimiter, ManagerKeepsALimiterWhileItIsUsedAndDropsItAfterTtl) {
  // 2400s is also the time an empty bucket takes to fill, so replacing a limiter idle for longer
  // gives its user no extra tokens.
  constexpr Duration kCacheTtl = 300s * 8;
  auto manager = NewManager(300s, 8, clock_.Func());
  auto first = manager->Load(1);
  ASSERT_TRUE(first->AcquireN(8));
  EXPECT_NE(manager->Load(2), first);

  // Each Load renews the key, so a user seen once per ttl keeps the limiter.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(kCacheTtl);
    EXPECT_EQ(manager->Load(1), first) << "round " << i;
  }

  clock_.Advance(kCacheTtl + 1ns);
  auto fresh = manager->Load(1);
  // The old limiter is still held by first, so its address cannot have been reused and different
  // pointers mean different limiters.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->Tokens(), 8.0);
}

TEST_F(RateLimiter, ConcurrentFirstLoadsShareOneLimiter) {
  auto manager = NewManager(300s, 8, clock_.Func());
  constexpr int kThreads = 16;
  for (std::int64_t key = 0; key < 20; ++key) {
    std::vector<std::shared_ptr<Limiter>> got(kThreads);
    // The latch releases all 16 threads together onto a key not loaded before. The jthreads join
    // at the end of the inner block, before got is read.
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          got[t] = manager->Load(key);
        });
      }
    }
    std::set<Limiter*> distinct;
    for (auto& limiter : got) distinct.insert(limiter.get());
    EXPECT_EQ(distinct.size(), 1u) << "key " << key;
  }
}

TEST_F(RateLimiter, ConcurrentAcquiresNeverTakeMoreThanTheBucketHolds) {
  constexpr int kBurst = 1000;
  auto limiter = NewLimiter(1h, kBurst, clock_.Func());
  constexpr int kThreads = 8;
  std::vector<int> taken(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The threads ask for 1, 2 or 3 tokens, 7500 in all, so the bucket of 1000 runs short
        // while they race.
        int n = 1 + t % 3;
        start.arrive_and_wait();
        for (int i = 0; i < 500; ++i) {
          if (limiter->AcquireN(n)) taken[t] += n;
        }
      });
    }
  }
  int total = 0;
  for (int n : taken) total += n;
  double left = limiter->Tokens();
  EXPECT_GE(left, 0.0);
  EXPECT_EQ(total + left, kBurst);
}

// The table of buckets answers every key as a limiter of its own would,
// whatever the waits and counts, across its passes.
TEST_F(RateLimiter, BucketsAnswerAsALimiterOfEachKeyWould) {
  auto buckets = NewBuckets(300s, 8, clock_.Func(), 60s);
  const std::int64_t keys[] = {0, 1, 2, -5, INT64_MIN + 1, INT64_MAX};
  std::vector<std::shared_ptr<Limiter>> limiters;
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    limiters.push_back(NewLimiter(300s, 8, clock_.Func()));
  }
  const Duration waits[] = {0s, 0s, 1ns, 59s, 300s - 1ns, 300s, 13min, 41min};
  const int counts[] = {-1, 0, 1, 1, 3, 3, 8, 9};
  std::mt19937 random(33);
  for (int step = 0; step < 4000; ++step) {
    clock_.Advance(waits[random() % std::size(waits)]);
    const std::size_t k = random() % std::size(keys);
    const int n = counts[random() % std::size(counts)];
    ASSERT_EQ(buckets->AcquireN(keys[k], n), limiters[k]->AcquireN(n))
        << "step " << step << ", key " << keys[k] << ", n " << n;
    if (step % 500 == 0) buckets->Collect();
  }
}

TEST_F(RateLimiter, BucketsForgetAKeyOnceItsBucketIsFullAgainAndShrink) {
  auto buckets = NewBuckets(300s, 8, clock_.Func(), 60s);
  for (std::int64_t user = 0; user < 1000; ++user) ASSERT_TRUE(buckets->AcquireN(user, 3));
  ASSERT_TRUE(buckets->AcquireN(7, 3));
  EXPECT_EQ(buckets->Size(), 1000u);
  EXPECT_GE(buckets->Capacity(), 2000u);
  EXPECT_LE(buckets->Capacity(), 4096u);

  // Three tokens come back in 15 minutes; user 7 took six.
  clock_.Advance(15min - 1ns);
  buckets->Collect();
  EXPECT_EQ(buckets->Size(), 1000u);
  clock_.Advance(1ns);
  buckets->Collect();
  EXPECT_EQ(buckets->Size(), 1u);
  EXPECT_EQ(buckets->Capacity(), 16u);
  EXPECT_FALSE(buckets->AcquireN(7, 8));
  EXPECT_TRUE(buckets->AcquireN(7, 5));
  // A forgotten key's bucket is full.
  EXPECT_TRUE(buckets->AcquireN(1, 8));

  // The pass due on use drops what is full again; with nothing left the
  // table is let go.
  clock_.Advance(1h);
  EXPECT_TRUE(buckets->AcquireN(7, 0));
  EXPECT_EQ(buckets->Size(), 0u);
  EXPECT_EQ(buckets->Capacity(), 0u);
}

TEST_F(RateLimiter, ConcurrentBucketAcquiresNeverTakeMoreThanABucketHolds) {
  constexpr int kBurst = 100;
  auto buckets = NewBuckets(1h, kBurst, clock_.Func());
  constexpr int kThreads = 8;
  std::vector<int> taken(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Two keys shared by four threads each, and keys of a thread's own
        // that make the table grow meanwhile.
        for (int i = 0; i < 300; ++i) {
          if (buckets->AcquireN(t % 2, 1)) ++taken[t];
          buckets->AcquireN(1000 * (t + 1) + i, 1);
        }
      });
    }
  }
  int even = 0, odd = 0;
  for (int t = 0; t < kThreads; ++t) (t % 2 == 0 ? even : odd) += taken[t];
  EXPECT_EQ(even, kBurst);
  EXPECT_EQ(odd, kBurst);
  EXPECT_EQ(buckets->Size(), 2u + kThreads * 300);
}

}  // namespace
}  // namespace rate
