// Timing of the loop's steps and the loop-only checks, for the framework's
// awaiters.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <source_location>

#include "vantle/task.h"

namespace vantle::detail {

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

}  // namespace vantle::detail
