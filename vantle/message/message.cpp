/*
 * Converts a message between its segment list, CQ code text and JSON. Reading starts at
 * ParseMessage or ParseMessageValue, which choose by JSON type: an array goes to
 * ParseMessageFromArray, other values go as text to ParseMessageFromString. Writing goes through
 * CQString, which escapes text segments itself and leaves the rest to appendCQCode, or through
 * to_json. Writer and parser depend on each other: brackets and commas inside a value are escaped
 * on the way out, so the parser can take the next raw "," or "]" as its end.
 */
#include "vantle/message/message.h"

#include <algorithm>

#include "vantle/text/text.h"

namespace vantle::message {
namespace {

// Each escaping function is specified as a series of whole-text
// replacements. Entities all begin with "&" and contain no other "&", and no
// replacement creates a later rule's pattern, so one left-to-right pass gives
// the same text while copying it once.
void appendEscaped(std::string& out, std::string_view text, bool comma) {
  // Start of the run not yet copied. For "a[b" the "[" at index 1 copies "a", adds the entity and
  // sets plain to 2; the append after the loop then copies "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '[':
        entity = "&#91;";
        break;
      case ']':
        entity = "&#93;";
        break;
      case ',':
        if (comma) entity = "&#44;";
        break;
      default:
        break;
    }
    // A comma also lands here when comma is false, and stays in the plain run.
    if (entity.empty()) continue;
    out.append(text, plain, i - plain);
    out.append(entity);
    plain = i + 1;
  }
  out.append(text, plain, std::string_view::npos);
}

// Replaces entities in one pass, never looking again at what it has written: "&amp;#91;" gives
// "&#91;" and not "[", because i jumps past the whole "&amp;". That equals replacing "&amp;" last.
void appendUnescaped(std::string& out, std::string_view text, bool comma) {
  std::size_t plain = 0;
  for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i)) {
    std::string_view rest = text.substr(i);
    char c = 0;
    std::size_t len = 5;
    if (rest.starts_with("&#93;")) {
      c = ']';
    } else if (rest.starts_with("&#91;")) {
      c = '[';
    } else if (rest.starts_with("&amp;")) {
      c = '&';
    } else if (comma && rest.starts_with("&#44;")) {
      c = ',';
    }
    if (c == 0) {
      // An "&" that starts no known entity stays as text; without this step find would return the
      // same "&" forever.
      ++i;
      continue;
    }
    out.append(text, plain, i - plain);
    out.push_back(c);
    i += len;
    plain = i;
  }
  out.append(text, plain, std::string_view::npos);
}

// Value returns a reference, so its fallback must outlive the call.
const std::string kEmpty;

}  // namespace

SegmentData::SegmentData(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  // Set keeps keys unique: a repeated key keeps its first position and takes the last value.
  for (const auto& e : entries) Set(e.first, e.second);
}

SegmentData::SegmentData(std::string key, std::string value) {
  Set(std::move(key), std::move(value));
}

const std::string& SegmentData::Value(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : kEmpty;
}

bool operator==(const SegmentData& a, const SegmentData& b) {
  if (a.size() != b.size()) return false;
  // Keys are unique, so with equal sizes finding each entry of a in b proves that b holds nothing
  // more.
  for (const auto& [k, v] : a) {
    const std::string* other = b.Find(k);
    if (other == nullptr || *other != v) return false;
  }
  return true;
}

std::string EscapeCQText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string UnescapeCQText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendUnescaped(out, text, false);
  return out;
}

std::string EscapeCQCodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, true);
  return out;
}

std::string UnescapeCQCodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendUnescaped(out, text, true);
  return out;
}

namespace {

void appendCQCode(std::string& out, const MessageSegment& seg) {
  out += "[CQ:";
  out += seg.Type;
  for (const auto& [key, value] : seg.Data) {
    out += ',';
    out += key;
    out += '=';
    appendEscaped(out, value, true);
  }
  out += ']';
}

}  // namespace

std::string MessageSegment::CQCode() const {
  std::string out;
  appendCQCode(out, *this);
  return out;
}

std::string Message::CQString() const {
  std::size_t size = 0;
  for (const auto& seg : *this) {
    // An estimate to avoid regrowth, not a limit: 6 covers "[CQ:" and "]" with one to spare, 2
    // covers "," and "=". An "at" segment with qq=123 counts 15 for 14 characters; escaping can
    // add more.
    size += seg.Type.size() + 6;
    for (const auto& [key, value] : seg.Data) size += key.size() + value.size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const auto& seg : *this) {
    if (seg.Type == "text") {
      appendEscaped(out, seg.Data.Value("text"), false);
    } else {
      appendCQCode(out, seg);
    }
  }
  return out;
}

std::string Message::ExtractPlainText() const {
  std::string out;
  for (const auto& seg : *this) {
    if (seg.Type == "text") out += seg.Data.Value("text");
  }
  return out;
}

std::string JsonText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    default:
      // Numbers, booleans, objects and arrays as their JSON text. Invalid
      // UTF-8 cannot stop a dump: it is replaced.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

Message ParseMessage(std::string_view raw, std::size_t maxSegments) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return {};
  char first = trimmed.front();
  // Only arrays and strings need their parsed form. The rest keeps its source text, so 1e2 stays
  // "1e2" here, while ParseMessageValue, which has only the parsed number, gives "100.0".
  if (first != '[' && first != '"') {
    // A number's or literal's own text, an object's JSON text: exactly as
    // written. null is the empty text.
    if (trimmed == "null") return {};
    if (!Json::accept(trimmed)) return {};
    return ParseMessageFromString(trimmed, maxSegments);
  }
  Json value = Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {};
  return ParseMessageValue(value, maxSegments);
}

Message ParseMessageValue(const Json& value, std::size_t maxSegments) {
  if (value.is_array()) return ParseMessageFromArray(value, maxSegments);
  if (value.is_string()) {
    return ParseMessageFromString(value.get_ref<const std::string&>(), maxSegments);
  }
  return ParseMessageFromString(JsonText(value), maxSegments);
}

Message ParseMessageFromArray(const Json& array, std::size_t maxSegments) {
  Message msg;
  if (!array.is_array()) return msg;
  msg.reserve(std::min(array.size(), maxSegments));
  for (const auto& element : array) {
    if (msg.size() >= maxSegments) break;
    // An element that is not an object still adds an empty segment, so positions match the
    // array's.
    MessageSegment seg;
    if (element.is_object()) {
      auto type = element.find("type");
      if (type != element.end()) seg.Type = JsonText(*type);
      auto data = element.find("data");
      if (data != element.end() && data->is_object()) {
        for (auto it = data->begin(); it != data->end(); ++it) {
          seg.Data.Set(it.key(), JsonText(it.value()));
        }
      }
    }
    msg.push_back(std::move(seg));
  }
  return msg;
}

// Alternates between plain text and one code: "hi[CQ:at,qq=1]!" gives a text segment "hi", an "at"
// segment with qq "1" and a text segment "!".
Message ParseMessageFromString(std::string_view text, std::size_t maxSegments) {
  Message msg;
  msg.reserve(4);
  std::string_view rest = text;
  constexpr std::string_view kOpen = "[CQ:";
  while (!rest.empty()) {
    // A code starts at "[CQ:" with at least one more character after it.
    std::size_t p = rest.find(kOpen);
    if (p != std::string_view::npos && p + kOpen.size() >= rest.size()) p = std::string_view::npos;
    std::size_t textEnd = p == std::string_view::npos ? rest.size() : p;
    if (msg.size() >= maxSegments) return msg;
    if (textEnd > 0) {
      MessageSegment& seg = msg.emplace_back();
      seg.Type = "text";
      seg.Data.Set("text", UnescapeCQText(rest.substr(0, textEnd)));
    }
    if (p == std::string_view::npos) return msg;
    rest.remove_prefix(p + kOpen.size());

    std::size_t typeEnd = rest.find_first_of(",]");
    // The code has no end: it is dropped, and the segments before it are kept.
    if (typeEnd == std::string_view::npos) return msg;
    MessageSegment seg;
    seg.Type = std::string(rest.substr(0, typeEnd));
    rest.remove_prefix(typeEnd);

    for (;;) {
      // rest is never empty here: typeEnd and valueEnd both point at a "," or "]", which is still
      // its first character.
      if (rest.front() == ']') {
        if (msg.size() >= maxSegments) return msg;
        msg.push_back(std::move(seg));
        rest.remove_prefix(1);
        break;
      }
      rest.remove_prefix(1);  // the ","
      // The first "=" ends the key, so a value may hold more of them: ",file=a=b" gives key "file"
      // and value "a=b".
      std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos) return msg;
      std::string key(rest.substr(0, eq));
      rest.remove_prefix(eq + 1);
      std::size_t valueEnd = rest.find_first_of(",]");
      if (valueEnd == std::string_view::npos) return msg;
      seg.Data.Set(std::move(key), UnescapeCQCodeText(rest.substr(0, valueEnd)));
      rest.remove_prefix(valueEnd);
    }
  }
  return msg;
}

MessageSegment At(int64_t qq) {
  return MessageSegment("at", SegmentData("qq", std::to_string(qq)));
}

MessageSegment Image(std::string file) {
  return MessageSegment("image", SegmentData("file", std::move(file)));
}

MessageSegment Record(std::string file) {
  return MessageSegment("record", SegmentData("file", std::move(file)));
}

void to_json(Json& j, const MessageSegment& segment) {
  // Starts as an object so that a segment without parameters writes {} and not null.
  Json data = Json::object();
  for (const auto& [key, value] : segment.Data) data[key] = value;
  j = Json{{"type", segment.Type}, {"data", std::move(data)}};
}

void to_json(Json& j, const Message& message) {
  j = Json::array();
  for (const auto& seg : message) {
    Json s;
    to_json(s, seg);
    j.push_back(std::move(s));
  }
}

}  // namespace vantle::message
