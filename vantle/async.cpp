#include "vantle/async.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "vantle/loop_io.h"
#include "vantle/detail/limits.h"
#include "vantle/log.h"

namespace vantle {
namespace {

namespace asio = boost::asio;

// Ends a spawned task: a coroutine that nobody awaits, which frees itself.
struct Detached {
  struct promise_type : detail::OriginHolder {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Not suspending at the end lets the frame destroy itself; no handle to it is kept anywhere,
    // so nothing else could free it.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Exceptions of the task are caught in runDetached, so what arrives here comes from elsewhere,
    // such as a throwing done callback, and ends the process.
    void unhandled_exception() { std::terminate(); }
  };
};

// Takes the origin into its own promise before the task starts, so the whole
// chain shares it.
struct AdoptOrigin {
  std::shared_ptr<detail::Origin> origin;
  // Must be false: await_suspend is the only step that receives the handle, and it is skipped for
  // a ready awaiter. Returning false there resumes the coroutine at once on the same thread.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Detached::promise_type> h) noexcept {
    h.promise().origin = std::move(origin);
    return false;
  }
  void await_resume() const noexcept {}
};

Detached runDetached(Task<void> task, std::function<void(std::exception_ptr)> done,
                     std::shared_ptr<detail::Origin> origin) {
  AdoptOrigin adopt{std::move(origin)};
  co_await adopt;
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (done) done(error);
}

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<std::thread::id> runner{};
  std::mutex startMu;
  bool started = false;
  std::thread thread;  // the one EnsureRunning started, if any
};

Loop& theLoop() {
  static Loop* loop = new Loop;  // lives to the end: tasks may post at exit
  return *loop;
}

std::atomic<asio::thread_pool*> poolMade{nullptr};

asio::thread_pool& blockingPool() {
  static auto* pool = [] {
    auto* p = new asio::thread_pool(detail::GetEngineLimits().MaxThreads);
    poolMade.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

}  // namespace

namespace detail {

void DroppedUnstarted(std::source_location where) noexcept {
  log::Error("a task of {} ({}:{}) was destroyed without being awaited or spawned: it did nothing",
             where.function_name(), where.file_name(), where.line());
}

void SpawnWith(Task<void> task, std::function<void(std::exception_ptr)> done,
               std::shared_ptr<detail::Origin> origin, std::source_location where) {
  CheckLoop("Spawn", where);
  if (!origin) {
    origin = std::make_shared<detail::Origin>();
    origin->Where = where;
    origin->What = detail::Origin::Kind::kSpawned;
  }
  if (!done) {
    done = [where](std::exception_ptr error) {
      if (!error) return;
      std::string what = "unknown failure";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      log::Error("the task spawned at {}:{} ({}) failed: {}", where.file_name(), where.line(),
                 where.function_name(), what);
    };
  }
  runDetached(std::move(task), std::move(done), std::move(origin));
}

namespace {

// Coarse: a tick of a few ms is plenty against a limit of 50, and the walk
// reads it at every matcher it tries.
std::chrono::steady_clock::time_point stepNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

thread_local StepScope* currentStep = nullptr;

void warnIfSlow(std::chrono::steady_clock::duration held, const detail::Origin& blame) {
  if (held < kSlowStep) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  const auto& w = blame.Where;
  switch (blame.What) {
    case detail::Origin::Kind::kHandler:
      log::Warning("the loop was held {} ms by the matcher registered at {}:{} ({}): blocking work "
                   "belongs in co_await vantle::Blocking",
                   ms, w.file_name(), w.line(), w.function_name());
      break;
    case detail::Origin::Kind::kRules:
      log::Warning("the loop was held {} ms by a rule of the matcher registered at {}:{} ({}): "
                   "blocking work belongs in co_await vantle::Blocking",
                   ms, w.file_name(), w.line(), w.function_name());
      break;
    case detail::Origin::Kind::kSpawned:
      log::Warning("the loop was held {} ms by the task spawned at {}:{} ({}): blocking work "
                   "belongs in co_await vantle::Blocking",
                   ms, w.file_name(), w.line(), w.function_name());
      break;
    case detail::Origin::Kind::kUnknown:
      log::Warning("the loop was held {} ms by a step of a task", ms);
      break;
  }
}

std::atomic<std::size_t> parked{0};

}  // namespace

StepScope::StepScope(const detail::Origin* origin)
    : since(stepNow()), blame(origin ? *origin : detail::Origin{}), outer_(currentStep) {
  currentStep = this;
}

StepScope::~StepScope() {
  const auto now = stepNow();
  warnIfSlow(now - since, blame);
  currentStep = outer_;
  // The outer step's own time goes on after this one.
  if (outer_ != nullptr) outer_->since = now;
}

void MarkStep(detail::Origin* chain, detail::Origin::Kind what, std::source_location where) {
  if (chain != nullptr) {
    chain->Where = where;
    chain->What = what;
  }
  StepScope* step = currentStep;
  if (step == nullptr) return;
  const auto now = stepNow();
  warnIfSlow(now - step->since, step->blame);
  step->since = now;
  step->blame.Where = where;
  step->blame.What = what;
}

void ResumeTimed(std::coroutine_handle<> h, const std::shared_ptr<detail::Origin>& origin) {
  // The origin may end with this step: hold it.
  std::shared_ptr<detail::Origin> held = origin;
  StepScope step(held.get());
  h.resume();
}

void LoopOnly(const char* what, std::source_location where) {
  if (loop::OffLoop()) {
    std::fprintf(stderr, "%s called off the loop thread at %s:%u (%s)\n", what, where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::abort();
  }
}

std::size_t ParkedWalks() { return parked.load(std::memory_order_relaxed); }
void Park(int delta) {
  if (delta > 0) {
    parked.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  } else {
    parked.fetch_sub(static_cast<std::size_t>(-delta), std::memory_order_relaxed);
  }
}

}  // namespace detail

namespace loop {

boost::asio::io_context& Context() { return theLoop().io; }

void Post(std::function<void()> fn) { asio::post(theLoop().io, std::move(fn)); }

bool InLoop() { return theLoop().runner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

bool OffLoop() {
  const std::thread::id runner = theLoop().runner.load(std::memory_order_acquire);
  return runner != std::thread::id{} && runner != std::this_thread::get_id();
}

void After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  detail::CheckLoop("loop::After");
  auto timer = std::make_shared<asio::steady_timer>(theLoop().io, d);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

Task<void> Sleep(std::chrono::steady_clock::duration d) {
  Completion<bool> slept([d](Completion<bool>::Deliver deliver) {
    After(d, [deliver = std::move(deliver)] { deliver(true); });
  });
  co_await slept;
}

void Run() {
  Loop& l = theLoop();
  l.runner.store(std::this_thread::get_id(), std::memory_order_release);
  // A stopped io_context returns from run() immediately until it is restarted. This also means a
  // Stop made before Run has no effect.
  l.io.restart();
  l.io.run();
  l.runner.store(std::thread::id{}, std::memory_order_release);
}

// Callable from any thread. Handlers still queued stay there for a later Run.
void Stop() { theLoop().io.stop(); }

void EnsureRunning() {
  Loop& l = theLoop();
  std::lock_guard lock(l.startMu);
  if (l.started) return;
  l.started = true;
  l.thread = std::thread([&l] { l.io.run(); });
  l.runner.store(l.thread.get_id(), std::memory_order_release);
}

void Finish() {
  Loop& l = theLoop();
  {
    std::lock_guard lock(l.startMu);
    if (l.thread.joinable()) {
      l.io.stop();
      l.thread.join();
    }
  }
  if (auto* pool = poolMade.load(std::memory_order_acquire)) {
    pool->stop();
    pool->join();
  }
}

}  // namespace loop

namespace detail {
// fn runs on a pool thread, where InLoop is false; it has to Post back before touching state that
// belongs to the loop.
void PostBlocking(std::function<void()> fn) { asio::post(blockingPool(), std::move(fn)); }
}  // namespace detail

}  // namespace vantle
