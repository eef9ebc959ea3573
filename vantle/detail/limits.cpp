#include "vantle/detail/limits.h"

namespace vantle::detail {
namespace {

EngineLimits& limits() {
  // Built at the first call, so static initializers elsewhere can use it.
  static EngineLimits l;
  return l;
}

const settings::Schema<EngineLimits>& schema() {
  static const auto s =
      settings::Schema<EngineLimits>("engine")
          .Integer("max_threads", &EngineLimits::MaxThreads, 1, 64,
                   "Threads of the pool for blocking work (saves, large pattern sets); handlers "
                   "run on the event loop and hold no thread while they wait.")
          .Integer("max_queued_events", &EngineLimits::MaxQueuedEvents, 16, 1'000'000,
                   "The most events of a connection whose handling is under way; newer ones are "
                   "dropped, with one warning line a second.")
          .Integer("wait_limit", &EngineLimits::WaitLimit, 1, 86'400,
                   "Seconds a handler's wait for a later event (an answer to its question) lasts "
                   "unless it gives its own limit; then it ends as unanswered.");
  return s;
}

}  // namespace

// No lock guards this write, and references from GetEngineLimits see it, so no other thread may be
// reading.
void SetEngineLimits(EngineLimits l) { limits() = l; }
const EngineLimits& GetEngineLimits() { return limits(); }

settings::Section EngineSettings() { return schema().Section(); }
EngineLimits EngineLimitsFrom(const settings::Values& values) { return schema().From(values); }

}  // namespace vantle::detail
