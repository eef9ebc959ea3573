// Awaits that some compilers build wrongly (GCC 12 among them): a temporary
// inside a co_await expression, a conditional's result or a capturing lambda
// coroutine called in place, is destroyed twice; a braced list inside one
// does not compile. Built with AWAIT_PROBE_LISTS it holds the braced lists,
// which must compile; without, it holds the temporaries, and exits 0 only
// when each is destroyed once.
#include <coroutine>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

int alive = 0;
int faults = 0;

struct Counted {
  std::string text;
  explicit Counted(const char* t) : text(t) { ++alive; }
  Counted(const Counted& o) : text(o.text) { ++alive; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++alive; }
  ~Counted() {
    if (--alive < 0) ++faults;
  }
};

struct Task {
  struct promise_type {
    std::coroutine_handle<> next = std::noop_coroutine();
    Task get_return_object() {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().next;
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : h(h) {}
  Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
  ~Task() {
    if (h) h.destroy();
  }
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h.promise().next = awaiting;
    return h;
  }
  void await_resume() {}
  std::coroutine_handle<promise_type> h;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

Task take(Counted) { co_return; }
Task takeList(std::vector<std::pair<std::string, int>>) { co_return; }
Task send(Request) { co_return; }

Task forms(bool pick) {
  Counted a("a");
#ifdef AWAIT_PROBE_LISTS
  co_await takeList({{"group_id", 1}});
  co_await send(Request{.url = "u", .headers = {{"k", "v"}}});
#else
  co_await take(pick ? Counted("b") : a);
  co_await [a]() -> Task { co_return; }();
#endif
}

}  // namespace

int main() {
  {
    Task t = forms(true);
    t.h.resume();
  }
  return faults == 0 && alive == 0 ? 0 : 1;
}
