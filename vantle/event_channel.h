// Waiting for later events. Each wait is an ordinary matcher on the default
// engine whose handler hands the event to the waiting side instead of
// answering it, so it sees an event only if no earlier matcher blocked it.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vantle/context.h"
#include "vantle/async.h"

namespace vantle {

using EventPtr = std::shared_ptr<vantle::Event>;
// Waiting sides receive from it on the loop: co_await channel->Recv().
using EventChannel = AsyncChannel<EventPtr>;

struct FutureEvent {
  std::string Type;
  int Priority = 0;
  std::vector<vantle::Rule> Rule;
  bool Block = false;

  // One event. The channel carries it and is then closed; the waiting matcher
  // is gone once it took the event.
  std::shared_ptr<EventChannel> Next(
      std::source_location where = std::source_location::current()) const;

  // Every matching event, in the order they were dispatched, until cancel is
  // called (on the loop, any number of times; the first call counts). After
  // cancel the matcher is gone and the channel closed; events not taken by
  // then are dropped. Deliveries never wait.
  std::pair<std::shared_ptr<EventChannel>, std::function<void()>> Repeat(
      std::source_location where = std::source_location::current()) const;

  // The first n matching events; then the channel is closed and the matcher
  // gone.
  std::shared_ptr<EventChannel> Take(
      int n, std::source_location where = std::source_location::current()) const;
};

}  // namespace vantle
