#include "vantle/event_channel.h"

#include <algorithm>
#include <limits>
#include <list>
#include <optional>
#include <utility>

#include "vantle/detail/limits.h"
#include "vantle/detail/matchers.h"
#include "vantle/detail/waits.h"
#include "vantle/loop_io.h"
#include "vantle/engine.h"
#include "vantle/rules.h"

namespace vantle {

namespace detail {
struct WaitMark {
  static void Set(Matcher& m) { m.forWait_ = true; }
};
}  // namespace detail

namespace {

// One wait: its matcher, its channel and its time limit. Used on the loop
// only. The matcher's handler and the timer hold the wait; the receiver
// holds it through its channel's handle.
struct Wait : std::enable_shared_from_this<Wait> {
  std::shared_ptr<EventChannel> out = std::make_shared<EventChannel>();
  long sent = 0;
  long limit;
  bool finished = false;
  std::weak_ptr<Matcher> matcher;
  std::list<std::weak_ptr<Wait>>::iterator listed;
  std::optional<boost::asio::steady_timer> timer;

  explicit Wait(long n) : limit(n) {}

  // A cancelled wait drops what it had not handed out yet; one that ended
  // otherwise keeps its events for the receiver.
  void Finish(bool drop);

  void Deliver(const EventPtr& event) {
    if (finished || sent >= limit) return;
    out->TrySend(event);
    if (++sent == limit) Finish(/*drop=*/false);
  }
};

struct Waits {
  std::list<std::weak_ptr<Wait>> live;
  bool ending = false;  // a stop holds them
};

Waits& waits() {
  static Waits* w = new Waits;  // never destroyed: tasks outlive exit
  return *w;
}

void Wait::Finish(bool drop) {
  if (std::exchange(finished, true)) return;
  waits().live.erase(listed);
  if (timer) timer->cancel();
  if (auto m = matcher.lock()) m->Delete();
  if (drop) out->CloseAndDrop();
  out->Close();
}

// What the receiver holds: once it lets go of the channel, nobody can take
// the wait's events, and the wait ends.
struct Receiver {
  explicit Receiver(std::shared_ptr<Wait> w) : wait(std::move(w)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  std::shared_ptr<Wait> wait;
  ~Receiver() {
    if (!loop::OffLoop()) {
      wait->Finish(/*drop=*/true);
    } else {
      loop::Post([w = std::move(wait)] { w->Finish(/*drop=*/true); });
    }
  }
};

std::chrono::milliseconds limitOf(const FutureEvent& fe) {
  std::chrono::milliseconds limit = fe.Limit;
  if (limit <= limit.zero()) limit = detail::GetEngineLimits().WaitLimit;
  return std::min<std::chrono::milliseconds>(limit, kMaxWaitLimit);
}

// Lists the wait's matcher, arms its time limit and hands out its channel.
std::shared_ptr<EventChannel> start(const FutureEvent& fe, std::shared_ptr<Wait> wait, bool temp,
                                    std::source_location where) {
  detail::CheckLoop("a wait for later events", where);
  Waits& all = waits();
  wait->listed = all.live.insert(all.live.end(), wait);
  auto receiver = std::make_shared<Receiver>(wait);
  std::shared_ptr<EventChannel> channel(receiver, wait->out.get());
  if (all.ending) {
    wait->Finish(/*drop=*/false);
    return channel;
  }
  auto m = std::make_shared<Matcher>();
  m->Type = vantle::Type(fe.Type);
  m->Rules = fe.Rule;
  m->Priority.store(fe.Priority, std::memory_order_relaxed);
  m->Block.store(fe.Block, std::memory_order_relaxed);
  m->Temp.store(temp, std::memory_order_relaxed);
  m->Engine = fe.Engine != nullptr ? fe.Engine : &DefaultEngine();
  m->Where = where;
  detail::WaitMark::Set(*m);
  // The matcher holds the wait; the wait only observes the matcher. Ending
  // the wait unlists the matcher, but a walk that took its snapshot of the
  // list before still reaches it: its rules run and the event is not handed
  // out, yet the matcher counts as having taken it, and a blocking wait
  // still ends that walk.
  m->Handler = [wait](Ctx& ctx) -> Task<void> {
    wait->Deliver(ctx.Event);
    co_return;
  };
  wait->matcher = m;
  detail::StoreMatcher(m);
  wait->timer.emplace(loop::Context(), limitOf(fe));
  wait->timer->async_wait([weak = std::weak_ptr<Wait>(wait)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->Finish(/*drop=*/false);
  });
  return channel;
}

}  // namespace

std::shared_ptr<EventChannel> FutureEvent::Next(std::source_location where) const {
  auto wait = std::make_shared<Wait>(1);
  // A receiver that stopped waiting takes nothing more.
  wait->out->ForEvents([weak = std::weak_ptr<Wait>(wait)] {
    if (auto w = weak.lock()) w->Finish(/*drop=*/false);
  });
  return start(*this, wait, /*temp=*/true, where);
}

std::pair<std::shared_ptr<EventChannel>, std::function<void()>> FutureEvent::Repeat(
    std::source_location where) const {
  auto wait = std::make_shared<Wait>(std::numeric_limits<long>::max());
  wait->out->ForEvents(nullptr);
  auto channel = start(*this, wait, /*temp=*/false, where);
  // The caller has stopped waiting: events it has not taken yet are dropped
  // with the channel, as later ones are.
  return {channel, [weak = std::weak_ptr<Wait>(wait)] {
            if (auto w = weak.lock()) w->Finish(/*drop=*/true);
          }};
}

std::shared_ptr<EventChannel> FutureEvent::Take(int n, std::source_location where) const {
  if (n <= 0) {
    auto channel = std::make_shared<EventChannel>();
    channel->Close();
    return channel;
  }
  auto wait = std::make_shared<Wait>(n);
  wait->out->ForEvents(nullptr);
  return start(*this, wait, /*temp=*/false, where);
}

namespace detail {

void EndWaits() {
  Waits& all = waits();
  all.ending = true;
  // Each ending wait takes itself off the list.
  while (!all.live.empty()) {
    auto w = all.live.front().lock();
    if (!w) {
      all.live.pop_front();
      continue;
    }
    w->Finish(/*drop=*/false);
  }
}

void AllowWaits() { waits().ending = false; }

std::size_t WaitsUnderWay() { return waits().live.size(); }

}  // namespace detail

}  // namespace vantle
