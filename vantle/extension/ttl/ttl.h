// An in-memory key-value cache whose entries expire a fixed time after they
// were last set or read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vantle/extension/ttl/clock.h"

namespace ttl {

inline constexpr Duration kGcPeriod = std::chrono::seconds(60);

// Every successful Get renews the entry it returns, so a key read at least
// once per ttl never expires. A collector thread removes expired entries every
// gcPeriod (first pass one period after creation) until the cache is
// destroyed; a gcPeriod that is not positive starts no collector. All methods
// are safe to call from any thread.
//
// The collector waits on the real steady clock; expiry is judged by now, so a
// test with a hand-moved clock runs passes itself with Collect().
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Cache {
 public:
  explicit Cache(Duration ttl, NowFunc now = SteadyNow, Duration gcPeriod = kGcPeriod)
      : ttl_(ttl), now_(std::move(now)), gcPeriod_(gcPeriod), collector_([this] { gc(); }) {}

  // Stops the collector and waits for a pass in progress to end.
  ~Cache() {
    {
      std::lock_guard lock(stopMu_);
      stopping_ = true;
    }
    stopCv_.notify_all();
    collector_.join();
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value of key, renewed for another ttl; nothing when the key is
  // missing or expired (an expired entry is removed here).
  std::optional<V> Get(const K& key) {
    // Write lock: the renewal or removal must follow the lookup with no other
    // writer in between.
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    TimePoint now = now_();
    if (expired(it->second, now)) {
      items_.erase(it);
      return std::nullopt;
    }
    it->second.exp = now + ttl_;
    return it->second.value;
  }

  // Stores value under key for ttl, replacing any earlier entry of key.
  void Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, Item{now_() + ttl_, std::move(value)});
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  // One collector pass: removes every expired entry.
  void Collect() {
    std::unique_lock lock(mu_);
    TimePoint now = now_();
    std::erase_if(items_, [&](const auto& entry) { return expired(entry.second, now); });
  }

  // Entries held, expired ones that nobody has removed yet included.
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    TimePoint exp;
    V value;
  };

  static bool expired(const Item& item, TimePoint now) { return item.exp < now; }

  void gc() {
    if (gcPeriod_ <= Duration::zero()) return;
    auto next = std::chrono::steady_clock::now() + gcPeriod_;
    std::unique_lock lock(stopMu_);
    while (!stopCv_.wait_until(lock, next, [&] { return stopping_; })) {
      lock.unlock();
      Collect();
      lock.lock();
      // A pass that overran its period drops the ticks it missed.
      auto now = std::chrono::steady_clock::now();
      do next += gcPeriod_;
      while (next <= now);
    }
  }

  const Duration ttl_;
  const NowFunc now_;
  const Duration gcPeriod_;

  mutable std::shared_mutex mu_;
  std::unordered_map<K, Item, Hash, KeyEqual> items_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;

  // Declared last: it starts once everything it uses is built.
  std::thread collector_;
};

// A new empty cache with its collector running.
template <class K, class V>
std::shared_ptr<Cache<K, V>> NewCache(Duration ttl, NowFunc now = SteadyNow,
                                      Duration gcPeriod = kGcPeriod) {
  return std::make_shared<Cache<K, V>>(ttl, std::move(now), gcPeriod);
}

}  // namespace ttl
