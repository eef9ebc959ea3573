/*
 * Holds the API calls that wait for an answer, keyed by echo number, and ends those that fail or
 * run late. An entry leaves the map before its callback runs, so a call is ended once and the
 * callback may store new calls. DecodeResponse yields the echo number by which a waiting call can
 * be taken.
 */
#include "vantle/driver/pending.h"

#include <charconv>
#include <vector>

#include "vantle/log.h"

namespace vantle::driver {
namespace {

// This many calls waiting for their answers are a flood: once it has
// drained, the memory it freed goes back to the system.
constexpr std::size_t kFloodCalls = 1024;

uint64_t echoNumber(const Json& echo) {
  if (echo.is_number_unsigned()) return echo.get<uint64_t>();
  // A negative number wraps around: -1 becomes the largest uint64_t.
  if (echo.is_number_integer()) return static_cast<uint64_t>(echo.get<int64_t>());
  if (echo.is_string()) {
    const auto& s = echo.get_ref<const std::string&>();
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The digits must fill the whole string: "42" gives 42, while "42x" falls through to 0.
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return 0;
}

}  // namespace

APIResponse DecodeResponse(const Json& frame) {
  APIResponse out;
  out.Status = json::GetText(frame, "status");
  if (const Json* data = json::At(frame, "data")) out.Data = *data;
  // Implementations put the error text in "msg" or in "message".
  for (const char* key : {"msg", "message"}) {
    const Json* msg = json::At(frame, key);
    // An empty "msg" is passed over, so that a text in "message" is still found.
    if (msg != nullptr && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
      out.Msg = *msg;
      break;
    }
  }
  if (const Json* w = json::At(frame, "wording"); w && w->is_string()) out.Wording = *w;
  out.RetCode = json::GetInt(frame, "retcode");
  out.Echo = echoNumber(frame["echo"]);
  return out;
}

bool PendingCalls::Store(uint64_t echo, Pending pending) {
  // echo must not be waiting already, as emplace leaves an existing entry in place.
  seqMap_.emplace(echo, std::move(pending));
  // Tests for equality, so growing from 1023 to 1024 calls reports the flood and growing further
  // does not.
  return seqMap_.size() == kFloodCalls;
}

std::optional<PendingCalls::Pending> PendingCalls::Take(uint64_t echo) {
  auto it = seqMap_.find(echo);
  if (it == seqMap_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  seqMap_.erase(it);
  return p;
}

void PendingCalls::Tell(const APICaller::Answered& then, APIResponse response, MaybeError error) {
  // One callback's exception must not keep Expire or FailAll from ending the remaining calls.
  try {
    then(std::move(response), std::move(error));
  } catch (const std::exception& e) {
    log::Error("an API answer's handling failed: {}", e.what());
  }
}

void PendingCalls::FailPosted(uint64_t echo, const std::string& why) {
  auto p = Take(echo);
  // Nothing is found when the call has ended meanwhile, and it is then not told again.
  if (!p) return;
  log::Warning("向WebsocketServer发送API请求失败: {}", why);
  metrics::CallEnded(p->mark, metrics::CallResult::kFailed);
  Tell(p->then, APIResponse{}, Error{why});
}

void PendingCalls::Expire() {
  auto now = std::chrono::steady_clock::now();
  // Late calls are moved out first: a callback may change seqMap_, which could invalidate the
  // iterator of a walk still under way.
  std::vector<Pending> late;
  for (auto it = seqMap_.begin(); it != seqMap_.end();) {
    if (it->second.due <= now) {
      late.push_back(std::move(it->second));
      it = seqMap_.erase(it);
    } else {
      ++it;
    }
  }
  for (Pending& p : late) {
    metrics::CallEnded(p.mark, metrics::CallResult::kTimeout);
    Tell(p.then, APIResponse{}, Error{"timed out"});
  }
}

void PendingCalls::FailAll(const std::string& why) {
  std::unordered_map<uint64_t, Pending> lost;
  // Calls that callbacks store during the loop land in the emptied map and are not failed with the
  // old ones.
  lost.swap(seqMap_);
  for (auto& [echo, pending] : lost) {
    log::Warning("向WebsocketServer发送API请求失败: {}", why);
    metrics::CallEnded(pending.mark, metrics::CallResult::kFailed);
    Tell(pending.then, APIResponse{}, Error{why});
  }
}

}  // namespace vantle::driver
