// Documents from outside through both bounded parses, against the JSON
// library's own parser: the same texts must be taken and refused, with the
// same values, whatever the fast reader underneath does with them. Frames
// known to be UTF-8 must read as the cleaned ones, and an event read straight
// from its text must be the event its tree gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/event_text.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/driver.h"
#include "vantle/json.h"
#include "vantle/text/text.h"

namespace {

bool isUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vantle::text::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void check(const vantle::json::BoundedParse& parsed, const vantle::Json& expected) {
  if (parsed.TooLarge) return;
  if (parsed.Value.is_discarded() != expected.is_discarded()) std::abort();
  if (!expected.is_discarded() && parsed.Value.dump() != expected.dump()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The library's parser stops at a byte 0 as if the text ended there; text
  // after the value is refused here, so such a text is no JSON.
  const vantle::Json expected = text.find('\0') == std::string::npos
                                    ? vantle::Json::parse(text, nullptr, false)
                                    : vantle::Json(vantle::Json::value_t::discarded);
  // A tree with text that is not UTF-8 cannot be written out; none is built.
  check(vantle::json::ParseBounded(text), expected);
  // The writer writes what the library writes, for texts held and for the
  // input itself as one text (which need not be UTF-8).
  for (const vantle::Json& v : {expected, vantle::Json(text)}) {
    if (v.is_discarded()) continue;
    if (vantle::json::TextOf(v) != v.dump(-1, ' ', false, vantle::Json::error_handler_t::replace)) {
      std::abort();
    }
  }
  // Frames are made UTF-8 before they are parsed.
  if (isUtf8(text)) {
    check(vantle::json::ParseBoundedUtf8(text), expected);
    // A frame known to be UTF-8 reads as one that was cleaned.
    const vantle::detail::Frame cleaned = vantle::detail::ParseFrame(text);
    const vantle::detail::Frame plain = vantle::detail::ParseFrame(text, /*utf8=*/true);
    if (plain.Text != cleaned.Text || plain.Value.dump() != cleaned.Value.dump() ||
        plain.NamesUnique != cleaned.NamesUnique) {
      std::abort();
    }
    const auto straight = vantle::detail::DecodeEvent(vantle::detail::ReadFrame(text));
    const auto tree = vantle::detail::DecodeEvent(vantle::detail::ParseFrame(text, /*utf8=*/true));
    if (vantle::testing::EventText(*straight) != vantle::testing::EventText(*tree) ||
        vantle::detail::GroupIDUnread(*straight) != vantle::detail::GroupIDUnread(*tree)) {
      std::abort();
    }
  }
  return 0;
}
