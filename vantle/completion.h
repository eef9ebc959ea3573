// Awaiting a result that a callback delivers.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vantle/detail/steps.h"
#include "vantle/loop.h"
#include "vantle/task.h"

namespace vantle {

// An awaiter whose result comes from a callback: start is handed a function
// to call once with the result, on the loop thread (a result from any other
// thread is posted there). Start may call it at once.
template <class T>
class Completion {
 public:
  using Deliver = std::function<void(T)>;
  explicit Completion(std::function<void(Deliver)> start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  // A result delivered while start still runs (an answer at once) is kept
  // and the coroutine goes on when start returned: resuming it inside start
  // could end it and free the frame that start and this awaiter live in.
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    auto state = state_;
    state->waiting = h;
    state->origin = detail::OriginOf(h);
    state->starting = true;
    start_([state](T value) {
      auto resume = [state, value = std::move(value)]() mutable {
        state->result.emplace(std::move(value));
        if (state->starting) return;
        detail::ResumeTimed(std::exchange(state->waiting, {}), state->origin);
      };
      if (loop::InLoop()) {
        resume();
      } else {
        loop::Post(std::move(resume));
      }
    });
    state->starting = false;
    if (!state->result) return true;
    state->waiting = {};
    return false;
  }
  T await_resume() { return std::move(*state_->result); }

 private:
  struct State {
    bool starting = false;  // on the loop only
    std::coroutine_handle<> waiting;
    std::shared_ptr<detail::Origin> origin;
    std::optional<T> result;
  };
  std::function<void(Deliver)> start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantle
