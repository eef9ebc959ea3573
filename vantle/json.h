// Dotted-path queries over parsed JSON, as every reader by path uses them.
//
// Each dot-separated part of a path names a member of an object or, when it
// is a number, the element of an array at that index (from 0). A "#" part
// stands for every element of an array: "tags.#.name" is the list of the
// "name" members of all elements of "tags".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/message/message.h"

namespace vantle {

using Json = message::Json;

namespace json {

// The value at path, or null when any part is missing. A "#" part is not
// expanded here: use All for such paths.
const Json* At(const Json& root, std::string_view path);

// Every value the path reaches, "#" parts expanded, in document order.
std::vector<const Json*> All(const Json& root, std::string_view path);

// A text read: the string's content, or the empty text for a missing or
// non-string value.
std::string Text(const Json* value);
// An integer read: a JSON number (truncated toward zero, clamped to the
// signed 64-bit range) or a string of decimal digits with an optional "-";
// anything else is 0.
int64_t Int(const Json* value);

// Member names as decoding matches them: equal regardless of ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// The member named name, matched exactly or else regardless of case; null
// when there is none or root is not an object.
const Json* MemberFold(const Json& root, std::string_view name);

// A message holds at most this many segments: more than the 4500
// characters a QQ message can carry, each segment at least one of them.
inline constexpr std::size_t kMaxSegments = 5000;

struct BoundedParse {
  Json Value;  // discarded when the text is not JSON or its tree was refused
  std::size_t DroppedSegments = 0;
  bool TooLarge = false;  // refused: its tree would cost too much memory
  // No object has a member name twice (of which the tree keeps the last).
  bool NamesUnique = true;
};

// Parses a document from outside with its memory bounded. Elements of a
// "message" or "content" array beyond kMaxSegments are dropped as they are
// read, so no tree is built for them. A document whose tree would take more
// than 4 times its text and 4 MiB is refused as a whole, counted as it is
// built (with the moment a growing array holds two blocks): dense input such
// as [{},{},...] costs 28 times its text, while OneBot's large answers cost
// 2 to 9 times on a 64-bit build and are small where they are dense (a
// friend list of 5000 short names is 250 KB, a group's 3000 members 1 MB:
// both well within 4 times and the 4 MiB over it), and its densest, a
// message of one-character segments, is small at the segment cap.
BoundedParse ParseBounded(std::string_view text);
// The same for a text known to be UTF-8 throughout, as a frame is once it
// has been made readable: its strings are not checked again.
BoundedParse ParseBoundedUtf8(const std::string& text);
// The same for the usual text, in one pass: nothing when the text is not
// JSON, is nested deeper than maxDepth, or holds what the fast reader leaves
// to the library (a lone surrogate escape, a number out of range); then
// ParseBoundedUtf8 or a cleaning first is the way.
std::optional<BoundedParse> ReadPlainUtf8(const std::string& text, int maxDepth);

// Takes a document's parts in document order, as the fast reader reads
// them for ReadPlainUtf8; each returns false to stop the reading. Numbers
// come as the library reads them; texts and names may be moved from.
class Reading {
 public:
  virtual ~Reading() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool number_integer(int64_t v) = 0;
  virtual bool number_unsigned(uint64_t v) = 0;
  virtual bool number_float(double v, const std::string& unused) = 0;  // as the builder's
  virtual bool string(std::string& v) = 0;
  virtual bool key(std::string& k) = 0;
  virtual bool start_object(std::size_t) = 0;
  virtual bool start_array(std::size_t) = 0;
  virtual bool end_object() = 0;
  virtual bool end_array() = 0;
};
// Reads text as ReadPlainUtf8 does, handing its parts to into instead of a
// tree builder: false when the reader refuses the text or into stops.
bool ReadPlainUtf8(const std::string& text, int maxDepth, Reading& into);

// Appends value's JSON text to out: compact, texts as UTF-8 with only what
// JSON requires escaped, bytes that are not UTF-8 as U+FFFD. The same text
// as the library's dump(-1, ' ', false, replace), written faster for texts
// that are UTF-8 throughout (the usual ones).
void AppendText(std::string& out, const Json& value);
std::string TextOf(const Json& value);

// Empties value, its deepest members first: the library's own way moves
// every member of a tree onto a stack of its own before it frees them. For
// trees of bounded depth (a parsed frame's).
void Clear(Json& value);

inline std::string GetText(const Json& root, std::string_view path) { return Text(At(root, path)); }
inline int64_t GetInt(const Json& root, std::string_view path) { return Int(At(root, path)); }
inline bool Exists(const Json& root, std::string_view path) { return At(root, path) != nullptr; }

}  // namespace json
}  // namespace vantle
