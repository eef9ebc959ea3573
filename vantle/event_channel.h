// Waiting for later events. Each wait is an ordinary matcher whose handler
// hands the event to the waiting side instead of answering it, so it sees
// an event only if no earlier matcher blocked it.
//
// Every wait ends: at its first event (Next), its n-th (Take), its cancel
// (Repeat), its time limit, a stop of the bot, or once nobody holds its
// channel any more. When it ends its matcher is gone and its channel closed;
// a receiver then gets none, which is the time-out result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vantle/context.h"
#include "vantle/async.h"

namespace vantle {

class Engine;

using EventPtr = std::shared_ptr<vantle::Event>;
// Waiting sides receive from it on the loop: co_await channel->Recv().
using EventChannel = AsyncChannel<EventPtr>;

// The longest time limit a wait may have.
inline constexpr std::chrono::hours kMaxWaitLimit{24};

struct FutureEvent {
  std::string Type;
  int Priority = 0;
  std::vector<vantle::Rule> Rule;
  bool Block = false;
  // How long the wait lasts; zero (or less) for the engine's wait_limit.
  // At most kMaxWaitLimit.
  std::chrono::milliseconds Limit{0};
  // The engine whose pre- and post-handlers wrap the waiting matcher (the
  // part of the matcher that waits); null for the default engine.
  vantle::Engine* Engine = nullptr;

  // One event. The channel carries it and is then closed; the waiting matcher
  // is gone once it took the event. A RecvFor on the channel that ends at its
  // own time limit ends the wait too: the event it waited for is no longer
  // taken from the matchers after it.
  std::shared_ptr<EventChannel> Next(
      std::source_location where = std::source_location::current()) const;

  // Every matching event, in the order they were dispatched, until cancel is
  // called (on the loop, any number of times; the first call counts) or the
  // limit passes. After cancel the matcher is gone and the channel closed;
  // events not taken by then are dropped. At the limit the channel is closed
  // with what it holds. Deliveries never wait.
  std::pair<std::shared_ptr<EventChannel>, std::function<void()>> Repeat(
      std::source_location where = std::source_location::current()) const;

  // The first n matching events; then (or at the limit) the channel is
  // closed and the matcher gone.
  std::shared_ptr<EventChannel> Take(
      int n, std::source_location where = std::source_location::current()) const;
};

}  // namespace vantle
