// Work that must block, run on a small pool off the loop.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vantle/completion.h"
#include "vantle/task.h"

namespace vantle {

namespace detail {
// Posts fn to the pool of threads for blocking work.
void PostBlocking(std::function<void()> fn);
}  // namespace detail

// Runs fn on the small fixed pool for work that must block (a save on a slow
// card, compiling a large pattern set, a plugin author's own blocking call)
// and resumes on the loop with its result; an exception fn throws is thrown
// here.
template <class F>
auto Blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
  };
  Completion<Outcome> done([&fn](typename Completion<Outcome>::Deliver deliver) {
    detail::PostBlocking([fn = std::move(fn), deliver = std::move(deliver)]() mutable {
      Outcome o;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          o.value.emplace();
        } else {
          o.value.emplace(fn());
        }
      } catch (...) {
        o.error = std::current_exception();
      }
      deliver(std::move(o));
    });
  });
  Outcome out = co_await done;
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace vantle
