// Event decoding: a frame's text made readable and parsed once, and the
// records of an event filled from the parsed value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vantle/detail/driver.h"
#include "vantle/types.h"

namespace vantle::detail {

// Parses a frame the way events are read: bytes that are not UTF-8 and lone
// UTF-16 surrogate escapes as U+FFFD; a null value when it is not JSON or
// nested deeper than OneBot ever goes. utf8 tells that the text is known to
// be UTF-8 (a websocket text frame, which the websocket layer checks).
Frame ParseFrame(std::string text, bool utf8 = false);

// Reads a websocket text frame (known to be UTF-8): an event in the usual
// form is decoded straight from its text (Frame::Decoded), its tree left to
// be parsed when first looked at; any other frame is parsed as ParseFrame
// parses it.
Frame ReadFrame(std::string text);

// Decodes an event from its parsed frame, which it keeps as the event's raw
// view. Member names match regardless of letter case, members without a field
// are ignored, an integer may come as a string of decimal digits in range,
// and decoding stops at the first member of another wrong type, keeping what
// it had; one warning names that member. Members are taken in the frame's
// order, and "message" is kept as its text.
std::shared_ptr<vantle::Event> DecodeEvent(Frame frame);
// The same, from the frame's text.
std::shared_ptr<vantle::Event> DecodeEvent(std::string_view frame);

// Whether e is a message event whose group id could not be read: a group
// message without one, or a "group_id" that was of the wrong type or after
// the member where decoding stopped. Such an event must not be answered, as
// its group id 0 would answer it in private.
bool GroupIDUnread(const vantle::Event& e);

// Whether e is a message event answered in private (no group) whose user id
// is 0: missing, null, 0, of the wrong type or after the member where
// decoding stopped. Its answer would go to user 0.
bool SenderUnread(const vantle::Event& e);

// Decodes a JSON object into a user record, with the same rules as an event.
// False when a member had the wrong type (the fields before it are kept).
bool DecodeUser(const Json& object, User& out);
bool DecodeGroup(const Json& object, Group& out);

}  // namespace vantle::detail
