#include "vantle/extension/ttl/ttl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace ttl {
namespace {

using namespace std::chrono_literals;
using vantle::testing::ManualClock;

constexpr Duration kTtl = 10s;

class TtlCache : public ::testing::Test {
 protected:
  ManualClock clock_;
  std::shared_ptr<Cache<std::int64_t, std::string>> cache_ =
      NewCache<std::int64_t, std::string>(kTtl, clock_.Func());
};

TEST_F(TtlCache, ReadsRenewTheEntry) {
  cache_->Set(1, "one");
  // Each read comes exactly one ttl after the last: still alive, and renewed.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(kTtl);
    EXPECT_EQ(cache_->Get(1), "one") << "read " << i;
  }
}

TEST_F(TtlCache, UnreadEntryExpiresJustAfterTtlAndTheReadRemovesIt) {
  cache_->Set(1, "one");
  cache_->Set(2, "two");
  clock_.Advance(kTtl);
  EXPECT_EQ(cache_->Get(1), "one");  // exactly ttl old: not yet past

  clock_.Advance(kTtl + 1ns);
  EXPECT_EQ(cache_->Size(), 2u);  // no collector pass has run
  EXPECT_EQ(cache_->Get(1), std::nullopt);
  EXPECT_EQ(cache_->Size(), 1u);
}

TEST_F(TtlCache, SetReplacesValueAndRestartsTtl) {
  cache_->Set(1, "old");
  clock_.Advance(kTtl - 1s);
  cache_->Set(1, "new");
  clock_.Advance(kTtl);  // past the first Set's expiry, not the second's
  EXPECT_EQ(cache_->Get(1), "new");
  EXPECT_EQ(cache_->Size(), 1u);
}

TEST_F(TtlCache, MissingAndDeletedKeysReadAlike) {
  EXPECT_EQ(cache_->Get(1), std::nullopt);
  cache_->Delete(1);  // deleting a missing key is harmless
  cache_->Set(1, "one");
  cache_->Set(2, "two");
  cache_->Delete(1);
  EXPECT_EQ(cache_->Get(1), std::nullopt);
  EXPECT_EQ(cache_->Get(2), "two");
}

TEST_F(TtlCache, CollectorRemovesOnlyExpiredEntries) {
  cache_->Set(1, "one");
  cache_->Set(2, "two");
  clock_.Advance(kTtl / 2);
  cache_->Set(3, "three");
  clock_.Advance(kTtl / 2 + 1ns);  // 1 and 2 just expired, 3 is half way

  cache_->Collect();
  EXPECT_EQ(cache_->Size(), 1u);
  EXPECT_EQ(cache_->Get(3), "three");
}

TEST(TtlCollector, RunsOnItsPeriodUntilTheCacheIsDestroyed) {
  ManualClock clock;
  auto cache = NewCache<std::int64_t, int>(kTtl, clock.Func(), 1ms);
  cache->Set(1, 1);
  clock.Advance(kTtl + 1ns);
  // Nobody reads the entry, so only the collector thread can remove it.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (cache->Size() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(cache->Size(), 0u);
  // Destroying the cache here must stop and join a running collector.
}

TEST(TtlCollector, ConcurrentUseKeepsEveryThreadsOwnEntries) {
  ManualClock clock;
  auto cache = NewCache<std::int64_t, std::int64_t>(1h, clock.Func(), 1ms);
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::vector<int> mismatches(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          for (std::int64_t k = 0; k < kKeys; ++k) {
            std::int64_t key = t * kKeys + k;
            cache->Set(key, key * 10 + round);
            if (cache->Get(key) != key * 10 + round) ++mismatches[t];
            if (k % 3 == 0) cache->Delete(key);
          }
          cache->Collect();
          clock.Advance(1s);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(cache->Size(), static_cast<std::size_t>(kThreads * (kKeys - (kKeys + 2) / 3)));
}

}  // namespace
}  // namespace ttl
