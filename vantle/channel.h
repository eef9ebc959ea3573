// A queue between coroutines of the loop.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vantle/detail/steps.h"
#include "vantle/loop.h"
#include "vantle/task.h"

namespace vantle {

// Used on the loop thread only; a
// delivery never waits (TrySend). Values sent before Close are still
// received after it.
template <class T>
class AsyncChannel {
 public:
  AsyncChannel() = default;
  // A channel that holds values from the start: nobody shares it yet, so it
  // may be made on any thread.
  explicit AsyncChannel(std::deque<T> first) : queue_(std::move(first)) {}
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;
  ~AsyncChannel() {
    for (auto& w : waiting_) unpark(w);
  }

  // False when the channel is closed.
  bool TrySend(T value) {
    detail::CheckLoop("AsyncChannel::TrySend");
    if (closed_) return false;
    queue_.push_back(std::move(value));
    wake();
    return true;
  }
  void Close() {
    detail::CheckLoop("AsyncChannel::Close");
    closed_ = true;
    wake();
  }
  // Closes and throws away the values not yet received.
  void CloseAndDrop() {
    queue_.clear();
    Close();
  }
  bool Closed() const { return closed_; }
  std::size_t Size() const { return queue_.size(); }

  // For the owner of a wait for later events: an event's walk that waits
  // here is parked (see detail::ParkedWalks), and giveUp runs when a RecvFor
  // ends at its time limit with nothing.
  void ForEvents(std::function<void()> giveUp) {
    parks_ = true;
    giveUp_ = std::move(giveUp);
  }

  // A value, or none once the channel is closed and drained.
  Task<std::optional<T>> Recv() {
    detail::CheckLoop("AsyncChannel::Recv");
    while (queue_.empty() && !closed_) co_await Wait{this, std::nullopt};
    co_return pop();
  }

  // A value, or none when timeout passed first or the channel is closed and
  // drained.
  Task<std::optional<T>> RecvFor(std::chrono::steady_clock::duration timeout) {
    detail::CheckLoop("AsyncChannel::RecvFor");
    const auto due = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty() && !closed_) {
      auto left = due - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        if (giveUp_) std::exchange(giveUp_, nullptr)();
        co_return pop();
      }
      co_await Wait{this, left};
    }
    co_return pop();
  }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    std::shared_ptr<bool> armed;
    std::shared_ptr<detail::Origin> origin;
    bool parked = false;
  };
  static void unpark(Waiter& w) {
    if (std::exchange(w.parked, false)) detail::Park(-1);
  }
  // Resumed by a value, the close or (with a limit) the time limit, whichever
  // comes first; the others then find it disarmed.
  struct Wait {
    AsyncChannel* ch;
    std::optional<std::chrono::steady_clock::duration> limit;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      auto armed = std::make_shared<bool>(true);
      auto origin = detail::OriginOf(h);
      const bool parked = ch->parks_ && origin && origin->Walk;
      if (parked) detail::Park(1);
      ch->waiting_.push_back(Waiter{h, armed, origin, parked});
      if (!limit) return;
      loop::After(*limit, [ch = ch, h, armed, origin] {
        if (!*armed) return;
        *armed = false;
        std::erase_if(ch->waiting_, [&](Waiter& w) {
          if (w.armed != armed) return false;
          unpark(w);
          return true;
        });
        detail::ResumeTimed(h, origin);
      });
    }
    void await_resume() const noexcept {}
  };

  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }
  // The waiters count as busy again at once, not when their resume comes:
  // a stop that ended the waits then waits for them to finish.
  void wake() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& w : waiting) {
      *w.armed = false;
      unpark(w);
      loop::Post([h = w.handle, origin = std::move(w.origin)] { detail::ResumeTimed(h, origin); });
    }
  }

  std::deque<T> queue_;
  std::deque<Waiter> waiting_;
  bool closed_ = false;
  bool parks_ = false;
  std::function<void()> giveUp_;
};

}  // namespace vantle
