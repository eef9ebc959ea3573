#include "vantle/event_channel.h"

#include <limits>
#include <utility>

#include "vantle/engine.h"
#include "vantle/rules.h"

namespace vantle {
namespace {

MatcherPtr waitingMatcher(const FutureEvent& fe, bool temp, std::source_location where) {
  auto m = std::make_shared<Matcher>();
  m->Type = vantle::Type(fe.Type);
  m->Rules = fe.Rule;
  m->Priority.store(fe.Priority, std::memory_order_relaxed);
  m->Block.store(fe.Block, std::memory_order_relaxed);
  m->Temp.store(temp, std::memory_order_relaxed);
  m->Engine = &DefaultEngine();
  m->Where = where;
  return m;
}

// A lasting wait that delivers at most limit events. Deliveries run in the
// dispatch, on the loop, and never wait.
struct RepeatWait {
  std::shared_ptr<EventChannel> out = std::make_shared<EventChannel>();
  long sent = 0;
  long limit;
  bool finished = false;
  std::weak_ptr<Matcher> matcher;

  explicit RepeatWait(long n) : limit(n) {}

  // A cancelled wait drops what it had not handed out yet; a finished one
  // keeps its events for the receiver.
  void Cancel() { finish(/*drop=*/true); }

  void finish(bool drop) {
    if (std::exchange(finished, true)) return;
    if (auto m = matcher.lock()) m->Delete();
    if (drop) out->CloseAndDrop();
    out->Close();
  }

  void Deliver(const EventPtr& event) {
    if (finished || sent >= limit) return;
    out->TrySend(event);
    if (++sent == limit) finish(/*drop=*/false);
  }
};

std::pair<std::shared_ptr<EventChannel>, std::function<void()>> startRepeat(
    const FutureEvent& fe, long limit, std::source_location where) {
  auto wait = std::make_shared<RepeatWait>(limit);
  auto m = waitingMatcher(fe, /*temp=*/false, where);
  // The matcher holds the wait; the wait only observes the matcher, so a
  // cancelled wait leaves nothing behind.
  m->Handler = [wait](Ctx& ctx) -> Task<void> {
    wait->Deliver(ctx.Event);
    co_return;
  };
  wait->matcher = m;
  StoreMatcher(m);
  // The caller has stopped waiting: events it has not taken yet are dropped
  // with the channel, as later ones are.
  return {wait->out, [wait] { wait->Cancel(); }};
}

}  // namespace

std::shared_ptr<EventChannel> FutureEvent::Next(std::source_location where) const {
  auto channel = std::make_shared<EventChannel>();
  auto m = waitingMatcher(*this, /*temp=*/true, where);
  m->Handler = [channel](Ctx& ctx) -> Task<void> {
    // Two walks may both reach the matcher before it is removed (an earlier
    // matcher of the first may wait); only the first event is delivered.
    if (!channel->Closed()) {
      channel->TrySend(ctx.Event);
      channel->Close();
    }
    co_return;
  };
  StoreMatcher(m);
  return channel;
}

std::pair<std::shared_ptr<EventChannel>, std::function<void()>> FutureEvent::Repeat(
    std::source_location where) const {
  return startRepeat(*this, std::numeric_limits<long>::max(), where);
}

std::shared_ptr<EventChannel> FutureEvent::Take(int n, std::source_location where) const {
  if (n <= 0) {
    auto channel = std::make_shared<EventChannel>();
    channel->Close();
    return channel;
  }
  return startRepeat(*this, n, where).first;
}

}  // namespace vantle
