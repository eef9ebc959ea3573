// The registry of connected bots: account number → the caller that reaches it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "vantle/types.h"

namespace vantle::detail {

// A copy-on-write map: writers (connections coming and going) are rare and
// take a lock; a walk reads one snapshot and never blocks a writer for long.
class callerMap {
 public:
  using Entries = std::map<int64_t, std::shared_ptr<APICaller>>;

  void Store(int64_t id, std::shared_ptr<APICaller> caller);
  // Removes and returns the entry of id; null when there is none.
  std::shared_ptr<APICaller> LoadAndDelete(int64_t id);
  // Removes the entry of id only while it still is this caller, so a
  // connection that went away cannot remove its successor.
  void DeleteIf(int64_t id, const APICaller* caller);
  std::shared_ptr<APICaller> Load(int64_t id) const;
  // The number of entries; a look at one counter, for the paths that change
  // only when the bot has several accounts.
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }
  // Visits a snapshot until visit returns false.
  void Range(const std::function<bool(int64_t, const std::shared_ptr<APICaller>&)>& visit) const;

 private:
  std::shared_ptr<const Entries> snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Entries> entries_ = std::make_shared<Entries>();
  std::atomic<std::size_t> size_{0};
};

// The process-wide registry, empty at start.
callerMap& Callers();

}  // namespace vantle::detail
