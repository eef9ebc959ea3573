// OneBot API calls. The calls themselves are methods of Ctx (context.h); this
// header adds the forms that do not need a context.
#pragma once

#include <cstddef>
#include <string>

#include "vantle/context.h"

namespace vantle {

// How a sent message appears in the log: a text as it is, a message as its CQ
// string, a segment as its CQ code, a segment list as its JSON text.
std::string MessageLogForm(const MessageValue& message);

// The JSON form of a message value, as the "message" parameter carries it.
Json MessageJson(const MessageValue& message);

// What one reply carries at most: this many characters (code points) of
// text, more than a QQ message shows. Text from outside (a page, an answer)
// can be any length.
inline constexpr std::size_t kMaxReplyText = 4500;
// Ends a text cut at kMaxReplyText.
inline constexpr char kCutMark[] = "…(已截断)";

// The message with its text cut to kMaxReplyText characters, kCutMark
// behind the cut and the segments after it left out. In CQ code text only
// the text between codes counts, an escape as one character, and a cut never
// falls inside a code or an escape.
MessageValue BoundReply(MessageValue message);

}  // namespace vantle
