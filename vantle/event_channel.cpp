#include "vantle/event_channel.h"

#include <atomic>
#include <limits>
#include <mutex>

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
// dispatching tasks and never wait: each takes a ticket, and only tickets
// below the limit are put on the channel, which has room for all of them
// until it is closed.
struct RepeatWait {
  std::shared_ptr<EventChannel> out =
      std::make_shared<EventChannel>(EventChannel::kUnbounded, EventChannel::Waits::kParked);
  std::atomic<long> tickets{0};
  std::atomic<long> sent{0};
  long limit;
  std::once_flag cancelled;
  std::weak_ptr<Matcher> matcher;

  explicit RepeatWait(long n) : limit(n) {}

  // A cancelled wait drops what it had not handed out yet; a finished one
  // keeps its events for the receiver.
  void Cancel() { finish(/*drop=*/true); }

  void finish(bool drop) {
    std::call_once(cancelled, [&] {
      if (auto m = matcher.lock()) m->Delete();
      if (drop) {
        out->CloseAndDrop();
      } else {
        out->Close();
      }
    });
  }

  void Deliver(const EventPtr& event) {
    long ticket = tickets.fetch_add(1, std::memory_order_relaxed);
    if (ticket >= limit) return;
    out->TrySend(event);  // fails harmlessly once cancelled
    // Close only after every ticket holder has sent, so none is cut off.
    if (sent.fetch_add(1, std::memory_order_acq_rel) + 1 == limit) finish(/*drop=*/false);
  }
};

std::pair<std::shared_ptr<EventChannel>, std::function<void()>> startRepeat(
    const FutureEvent& fe, long limit, std::source_location where) {
  auto wait = std::make_shared<RepeatWait>(limit);
  auto m = waitingMatcher(fe, /*temp=*/false, where);
  // The matcher holds the wait; the wait only observes the matcher, so a
  // cancelled wait leaves nothing behind.
  m->Handler = [wait](Ctx& ctx) { wait->Deliver(ctx.Event); };
  wait->matcher = m;
  StoreMatcher(m);
  // The caller has stopped waiting: events it has not taken yet are dropped
  // with the channel, as later ones are.
  return {wait->out, [wait] { wait->Cancel(); }};
}

}  // namespace

std::shared_ptr<EventChannel> FutureEvent::Next(std::source_location where) const {
  auto channel = std::make_shared<EventChannel>(1, EventChannel::Waits::kParked);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto m = waitingMatcher(*this, /*temp=*/true, where);
  m->Handler = [channel, delivered](Ctx& ctx) {
    // Two events dispatched at once may both reach the matcher before it is
    // removed; only the first is delivered.
    if (delivered->exchange(true)) return;
    channel->TrySend(ctx.Event);
    channel->Close();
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
