// Coroutines of the event loop. A handler, a rule that needs the network or
// the API, and everything they wait for are Task coroutines: a wait suspends
// the coroutine and gives the loop back, and the answer, the time limit or the
// break resumes it on the loop. No wait holds a thread.
//
// A Task starts when it is awaited (or handed to Spawn) and runs on the loop
// thread between its waits. Its result, or the exception that ended it, goes
// to the awaiting coroutine.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantle {

template <class T = void>
class Task;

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

namespace detail {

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

// A step of a coroutine (from a start or a resume to its next wait) that
// holds the loop this long is named in one warning line: events and answers
// wait behind it.
inline constexpr std::chrono::milliseconds kSlowStep{50};

// Resumes h as one step of the loop, and warns when the step held it too
// long.
void ResumeTimed(std::coroutine_handle<> h, const std::shared_ptr<Origin>& origin);

// One step of the loop run outside a resume (an event read and walked where
// it arrived): the time it holds the loop is blamed on what MarkStep named
// last, from the origin it begins with. Steps nest; an inner one's time is
// its own.
class StepScope {
 public:
  explicit StepScope(const Origin* origin);
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

  std::chrono::steady_clock::time_point since;
  Origin blame;

 private:
  StepScope* outer_;
};

// From now on the running step holds the loop for what; the time since the
// last mark goes to what was named before, and is told if it was too long.
// chain (if set) is the origin of the coroutines that go on from here.
void MarkStep(Origin* chain, Origin::Kind what, std::source_location where);

// Loop-only operations check, in the debug and sanitizer builds, that they
// run on the loop thread (or that no loop thread runs yet): from another
// thread they would race the loop. A failed check names the operation and
// the caller, and aborts.
void LoopOnly(const char* what, std::source_location where);
#ifdef NDEBUG
inline void CheckLoop(const char*, std::source_location = std::source_location::current()) {}
#else
inline void CheckLoop(const char* what, std::source_location where = std::source_location::current()) {
  LoopOnly(what, where);
}
#endif

// Walks of events parked in a wait for later events: they need an event,
// not an answer, to go on, so the event bound does not count them.
std::size_t ParkedWalks();
void Park(int delta);

struct PromiseBase : OriginHolder {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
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
    h_.promise().continuation = awaiting;
    h_.promise().origin = detail::OriginOf(awaiting);
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  void reset() {
    if (h_) h_.destroy();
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

// The origin of the calling coroutine's chain: co_await ThisOrigin{}.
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

// The event loop: one thread runs the connections, the dispatch and the
// handlers.
namespace loop {

// Runs fn on the loop thread, after what is queued there; from any thread.
void Post(std::function<void()> fn);
// Whether the calling thread is the loop thread.
bool InLoop();
// Whether a loop thread runs and it is not the calling one.
bool OffLoop();
// Runs fn on the loop thread once d has passed; from the loop thread.
// (Asio's timers take any duration; a longer one than some centuries would
// overflow, so callers bound theirs.)
void After(std::chrono::steady_clock::duration d, std::function<void()> fn);
// Suspends for d on the loop (a zero or negative d still yields once).
Task<void> Sleep(std::chrono::steady_clock::duration d);

// Runs the loop on the calling thread until Stop; for the program and tests.
void Run();
void Stop();
// Starts a thread that runs the loop, unless one runs; for tests and for
// parts that need a running loop before the program runs it.
void EnsureRunning();
// Stops the loop thread that EnsureRunning started and the blocking pool's
// threads, and waits for them. For the end of a test or a tool, before
// static objects are destroyed: a handler still running then would use
// objects already gone. Nothing runs on the loop afterwards.
void Finish();

}  // namespace loop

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
    std::shared_ptr<Origin> origin;
    std::optional<T> result;
  };
  std::function<void(Deliver)> start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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

// A queue between coroutines of the loop. Used on the loop thread only; a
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
    std::shared_ptr<Origin> origin;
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
