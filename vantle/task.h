// The coroutine type of the event loop. A handler, a rule that needs the
// network or the API, and everything they wait for are Task coroutines: a
// wait suspends the coroutine and gives the loop back, and the answer, the
// time limit or the break resumes it on the loop. No wait holds a thread.
//
// A Task starts when it is awaited (or handed to Spawn) and runs on the loop
// thread between its waits. Its result, or the exception that ended it, goes
// to the awaiting coroutine. A task that is neither awaited nor spawned does
// nothing; the debug and sanitizer builds tell when one is destroyed so.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace vantle {

template <class T = void>
class Task;

namespace detail {

// Where a chain of coroutines comes from (a matcher's rules or handler, a
// spawned task), named when one of its steps holds the loop too long. The
// dispatcher moves it along as the walk goes from matcher to matcher.
struct Origin {
  enum class Kind { kUnknown, kRules, kHandler, kSpawned };
  std::source_location Where;
  Kind What = Kind::kUnknown;
  // An event's walk: counted among the events under way, except while it
  // is parked in a wait for later events.
  bool Walk = false;
};

// Every coroutine of a chain shares its root's origin.
struct OriginHolder {
  std::shared_ptr<Origin> origin;
};

template <class P>
std::shared_ptr<Origin> OriginOf(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<OriginHolder, P>) {
    return h.promise().origin;
  } else {
    return nullptr;
  }
}

// Tells, in one error line, that a task made by the coroutine at where was
// destroyed before anything started it, so what it would have done never
// happened.
void DroppedUnstarted(std::source_location where) noexcept;

struct PromiseBase : OriginHolder {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

#ifdef NDEBUG
  std::suspend_always initial_suspend() noexcept { return {}; }
#else
  // The debug and sanitizer builds keep where the coroutine is defined (the
  // location its first suspension is given) and whether anything started
  // it, so that a task dropped without an await or a Spawn is told.
  std::source_location made;
  bool started = false;
  std::suspend_always initial_suspend(
      std::source_location where = std::source_location::current()) noexcept {
    made = where;
    return {};
  }
#endif
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool Valid() const { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return false; }
  // Starts the task; it resumes the awaiting coroutine when it ends
  // (symmetric transfer, so a chain of tasks does not grow the stack).
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
#ifndef NDEBUG
    h_.promise().started = true;
#endif
    h_.promise().continuation = awaiting;
    h_.promise().origin = detail::OriginOf(awaiting);
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  void reset() {
    if (h_) {
#ifndef NDEBUG
      if (!h_.promise().started) detail::DroppedUnstarted(h_.promise().made);
#endif
      h_.destroy();
    }
    h_ = {};
  }
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

namespace detail {
// Runs task to its end as one chain of its own (or of origin, when given),
// telling done; without done a failure is logged naming where.
void SpawnWith(Task<void> task, std::function<void(std::exception_ptr)> done,
               std::shared_ptr<Origin> origin, std::source_location where);

template <class T>
Task<void> dropResult(Task<T> task) {
  co_await std::move(task);
}

// fn is a parameter, so it lives in this frame until the task it made ends:
// what its closure holds lasts as long as that task.
template <class F>
Task<void> runKept(F fn) {
  auto task = fn();
  co_await std::move(task);
}

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};
}  // namespace detail

// Runs task on the loop to its end without anybody awaiting it; its result
// is dropped. done (if set) is told the exception that ended it, or null;
// without done, a failure is logged in one line naming where Spawn was
// called. Call on the loop thread; the task runs up to its first wait
// before Spawn returns.
//
// A task keeps references into the closure of a lambda coroutine: hand
// Spawn the lambda, not its task (Spawn([x]() -> Task<void> {...}), never
// Spawn([x]() -> Task<void> {...}())), so that the closure lives as long as
// the task. A task that goes on after its handler keeps what it needs of
// the event by value or by ctx.Keep(), never by Ctx&: the handler's Ctx ends
// with the event's walk.
template <class T>
void Spawn(Task<T> task, std::function<void(std::exception_ptr)> done = nullptr,
           std::source_location where = std::source_location::current()) {
  if constexpr (std::is_void_v<T>) {
    detail::SpawnWith(std::move(task), std::move(done), nullptr, where);
  } else {
    detail::SpawnWith(detail::dropResult(std::move(task)), std::move(done), nullptr, where);
  }
}

// Makes the task by calling fn and runs it as above, keeping fn (and what
// its closure holds) alive until the task has ended.
template <class F>
  requires(std::is_invocable_v<F&> && detail::IsTask<std::invoke_result_t<F&>>::value)
void Spawn(F fn, std::function<void(std::exception_ptr)> done = nullptr,
           std::source_location where = std::source_location::current()) {
  detail::SpawnWith(detail::runKept(std::move(fn)), std::move(done), nullptr, where);
}

namespace detail {
// The origin of the calling coroutine's chain: co_await detail::ThisOrigin{}.
struct ThisOrigin {
  std::shared_ptr<Origin> origin;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    origin = detail::OriginOf(h);
    return false;  // goes on at once
  }
  std::shared_ptr<Origin> await_resume() { return std::move(origin); }
};
}  // namespace detail

}  // namespace vantle
