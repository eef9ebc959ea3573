// Running code of the loop from a test's thread: the loop runs on a thread
// of its own in tests (the program runs it on its main thread).
#pragma once

#include <functional>
#include <future>
#include <type_traits>

#include "vantle/async.h"

namespace vantle::testing {

// Runs fn on the loop and waits here until it returned (not for coroutines
// it started).
template <class F>
auto OnLoop(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  loop::EnsureRunning();
  std::promise<R> result;
  loop::Post([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result.set_value();
      } else {
        result.set_value(fn());
      }
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  return result.get_future().get();
}

namespace detail {
// A coroutine keeps references into the closure of a lambda it was made
// from, so the runner takes what it needs as parameters.
template <class T>
Task<void> deliverTo(std::function<Task<T>()> make, std::promise<T>* result) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make();
      result->set_value();
    } else {
      result->set_value(co_await make());
    }
  } catch (...) {
    result->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs the task that make gives on the loop to its end and returns its
// result here. make itself may be a lambda with captures: it is called
// before the task starts and kept until it ends.
template <class T>
T RunTask(std::function<Task<T>()> make) {
  loop::EnsureRunning();
  std::promise<T> result;
  loop::Post([&] { Spawn(detail::deliverTo<T>(make, &result)); });
  return result.get_future().get();
}

}  // namespace vantle::testing
