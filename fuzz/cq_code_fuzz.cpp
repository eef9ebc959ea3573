// CQ code text as it arrives in a message: parsing never fails, and writing
// a parsed message back and parsing that gives the same message, once
// neighbouring text segments are joined and empty ones left out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantle/message/message.h"

namespace {

using vantle::message::Message;
using vantle::message::MessageSegment;

// A text segment counts by its text alone: CQString writes nothing else of it.
Message normalised(const Message& in) {
  Message out;
  for (const MessageSegment& seg : in) {
    if (seg.Type != "text") {
      out.push_back(seg);
      continue;
    }
    const std::string& text = seg.Data.Value("text");
    if (text.empty()) continue;
    if (!out.empty() && out.back().Type == "text") {
      out.back().Data.Set("text", out.back().Data.Value("text") + text);
    } else {
      out.push_back(vantle::message::Text(text));
    }
  }
  return out;
}

void fail(std::string_view what, const std::string& cq) {
  std::fprintf(stderr, "%.*s\nwritten: %s\n", static_cast<int>(what.size()), what.data(),
               cq.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Message parsed = vantle::message::ParseMessageFromString(text);
  const std::string cq = parsed.CQString();
  Message again = vantle::message::ParseMessageFromString(cq);
  if (again != normalised(parsed)) fail("the written message parses differently", cq);
  if (again.CQString() != cq) fail("the written message is written differently", cq);
  // The same text as a JSON string of an event reads the same.
  (void)vantle::message::ParseMessage(text);
  return 0;
}
