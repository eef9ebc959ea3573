// The calls sent and waiting for their answers, matched by echo number.
// Used on the loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "vantle/json.h"
#include "vantle/metrics.h"
#include "vantle/types.h"

namespace vantle::driver {

// An answer frame as a response; its echo read as a number (0 when it is
// none).
APIResponse DecodeResponse(const Json& frame);

class PendingCalls {
 public:
  // Who is told the answer, and when it is due.
  struct Pending {
    APICaller::Answered then;
    std::chrono::steady_clock::time_point due;
    metrics::CallMark mark;
  };

  // True when this call made the number waiting reach a flood.
  bool Store(uint64_t echo, Pending pending);
  std::optional<Pending> Take(uint64_t echo);
  // A call whose frame could not be written ends at once.
  void FailPosted(uint64_t echo, const std::string& why);
  // Calls whose answer is past due end with "timed out".
  void Expire();
  // When the connection broke: the answers to the calls sent on it will
  // never come, so their callers are told now instead of at their time limit.
  void FailAll(const std::string& why);

  std::size_t Size() const { return seqMap_.size(); }
  // Gives back the buckets a flood of calls left behind.
  void Shrink() { seqMap_.rehash(0); }

  // A call's outcome; what its answered callback does is logged, never
  // thrown at the loop's reading.
  static void Tell(const APICaller::Answered& then, APIResponse response, MaybeError error);

 private:
  std::unordered_map<uint64_t, Pending> seqMap_;
};

}  // namespace vantle::driver
