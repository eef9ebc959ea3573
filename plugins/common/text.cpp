/*
 * Replaces text in one pass and reads regex captures from the event's state.
 */
#include "plugins/common/text.h"

#include <vector>

namespace utils {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  // The search resumes behind the match in s: "aaa" with "aa" to "b" gives "ba".
  for (; pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(s, last, std::string::npos);
  return out;
}

const std::string& Capture(const vantle::Ctx& ctx, std::size_t i) {
  // Static, so the reference returned for an absent capture stays valid.
  static const std::string kNone;
  const auto* matched = ctx.State.Get<std::vector<std::string>>("regex_matched");
  return matched != nullptr && i < matched->size() ? (*matched)[i] : kNone;
}

}  // namespace utils
