#include "vantle/detail/decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include "vantle/log.h"
#include "vantle/text/text.h"

namespace vantle::detail {
namespace {

// Deeper documents are not OneBot's and would only risk the stack of the
// code that renders them.
constexpr int kMaxDepth = 64;

// The value of the four hex digits at s[i], or -1.
int hexValue(std::string_view s, std::size_t i) {
  if (i + 4 > s.size() || s[i] == '-' || s[i] == '+') return -1;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
  return ec == std::errc() && end == s.data() + i + 4 ? v : -1;
}

// Makes a frame readable the way a lenient decoder reads it: bytes that are
// not UTF-8 and lone UTF-16 surrogate escapes become U+FFFD. Returns nothing
// when the frame needs no change; sets depth to the deepest nesting.
// Bytes sanitize passes over outside a string ([0]) and inside one ([1]).
constexpr auto kPlainByte = [] {
  std::array<std::array<bool, 256>, 2> plain{};
  for (int c = 0; c < 0x80; ++c) {
    plain[0][c] = c != '"' && c != '{' && c != '[' && c != '}' && c != ']';
    plain[1][c] = c != '"' && c != '\\';
  }
  return plain;
}();

std::optional<std::string> sanitize(std::string_view in, int& depth) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // bytes of `in` already represented in *out
  auto replace = [&](std::size_t from, std::size_t len, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(in.size() + 16);
    }
    out->append(in, copied, from - copied);
    out->append(with);
    copied = from + len;
  };
  depth = 0;
  int level = 0;
  bool inString = false;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    // Most bytes of a frame mean nothing here: pass them in a tight loop.
    const bool* plain = kPlainByte[inString ? 1 : 0].data();
    while (i < in.size() && plain[bytes[i]]) ++i;
    if (i == in.size()) break;
    unsigned char c = bytes[i];
    if (c >= 0x80) {
      // The usual character of a chat (CJK, three bytes) is told here;
      // every other sequence is checked in full.
      std::size_t n =
          c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < in.size() &&
                  (bytes[i + 1] & 0xC0) == 0x80 && (bytes[i + 2] & 0xC0) == 0x80
              ? 3
              : text::Utf8SequenceLength(in, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
      continue;
    }
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < in.size()) {
        if (in[i + 1] == 'u') {
          int u = hexValue(in, i + 2);
          if (u >= 0xD800 && u <= 0xDBFF) {
            int low = i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u'
                          ? hexValue(in, i + 8)
                          : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i += 12;
              continue;
            }
            replace(i, 6, "\\ufffd");
            i += 6;
            continue;
          }
          if (u >= 0xDC00 && u <= 0xDFFF) {
            replace(i, 6, "\\ufffd");
            i += 6;
            continue;
          }
        }
        i += 2;
        continue;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++level > depth) depth = level;
    } else if (c == '}' || c == ']') {
      --level;
    }
    ++i;
  }
  if (out) out->append(in, copied, std::string_view::npos);
  return out;
}

std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int level = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++level;
      if ((c == '}' || c == ']') && --level == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Calls visit(name, value text) for each member of a JSON object's text, in
// document order, until it returns false. The text has already been parsed,
// so it is known to be well formed. Names with escapes are decoded; others
// are handed over without a copy.
template <class F>
void forEachRawMember(std::string_view s, F visit) {
  std::size_t i = skipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  ++i;
  std::string decoded;
  for (;;) {
    i = skipWs(s, i);
    if (i >= s.size() || s[i] != '"') return;
    std::size_t keyStart = i;
    i = skipString(s, i);
    std::string_view key = s.substr(keyStart + 1, i - keyStart - 2);
    if (key.find('\\') != std::string_view::npos) {
      Json k = Json::parse(s.substr(keyStart, key.size() + 2), nullptr, false);
      decoded = k.is_string() ? k.get<std::string>() : std::string();
      key = decoded;
    }
    i = skipWs(s, i) + 1;  // the ':'
    i = skipWs(s, i);
    std::size_t valueStart = i;
    i = skipValue(s, i);
    if (!visit(key, s.substr(valueStart, i - valueStart))) return;
    i = skipWs(s, i);
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

// Field tables: how each member of a record is decoded.
// A field decoded by a function of its own, given the value and its text.
// A nested record names its own wrongly typed member in bad.
template <class T>
using Custom = bool (*)(const Json& value, std::string_view raw, T& out, std::string& bad);

template <class T>
struct Field {
  std::string_view key;
  std::variant<int64_t T::*, int32_t T::*, std::string T::*, Custom<T>> target;
  // A custom field that keeps the member's text.
  bool keepsText = false;
};

// A JSON integer, or a string of decimal digits in range: some
// implementations send ids as strings, and answers read them so too.
bool readInt64(const Json& v, int64_t& out) {
  if (v.is_string()) {
    std::optional<int64_t> n = text::ParseInt64(v.get_ref<const std::string&>());
    if (!n) return false;
    out = *n;
    return true;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// A number or text for a plain field; false for a wrong type. Null never
// comes here: it leaves the field as it is. An integer field takes a text of
// decimal digits in range too.
template <class T>
struct Scalar {
  static bool integer(const Field<T>& f, T& out, int64_t v) {
    if (auto* p = std::get_if<int64_t T::*>(&f.target)) {
      out.*(*p) = v;
      return true;
    }
    if (auto* p = std::get_if<int32_t T::*>(&f.target)) {
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
      }
      out.*(*p) = static_cast<int32_t>(v);
      return true;
    }
    return false;
  }
  // v is copied or moved into a text field, as it is passed.
  template <class S>
  static bool text(const Field<T>& f, T& out, S&& v) {
    if (auto* p = std::get_if<std::string T::*>(&f.target)) {
      out.*(*p) = std::forward<S>(v);
      return true;
    }
    std::optional<int64_t> n = text::ParseInt64(v);
    return n && integer(f, out, *n);
  }
};

template <class T>
bool assign(const Field<T>& field, const Json& v, std::string_view raw, T& out, std::string& bad) {
  if (const auto* custom = std::get_if<Custom<T>>(&field.target)) return (*custom)(v, raw, out, bad);
  if (v.is_null()) return true;
  if (v.is_string()) return Scalar<T>::text(field, out, v.template get_ref<const std::string&>());
  int64_t n = 0;
  return readInt64(v, n) && Scalar<T>::integer(field, out, n);
}

// Field names are lower case, as OneBot sends them: the exact name is
// looked for first, and a name in other case only when it has capitals.
template <class T, std::size_t N>
const Field<T>* fieldFor(const Field<T> (&fields)[N], std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  if (std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return nullptr;
  }
  for (const auto& f : fields) {
    if (text::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// A member that failed: its name, behind the names of the records that hold
// it ("sender.age").
void nameBad(std::string& bad, std::string_view key) {
  bad = bad.empty() ? std::string(key) : std::string(key) + "." + bad;
}

bool hasCapital(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The text of the last member named key in an object's text, as the tree
// keeps the last of equal names; the first, when names are known unique.
std::string_view memberText(std::string_view raw, std::string_view key, bool namesUnique) {
  std::string_view found;
  forEachRawMember(raw, [&](std::string_view k, std::string_view value) {
    if (k != key) return true;
    found = value;
    return !namesUnique;
  });
  return found;
}

// One pass over the tree's members, for objects where their order cannot
// change the outcome: every name in lower case (no two fill one field) and
// no member of the wrong type (at which decoding in document order stops).
// False when that is not so, with out partly filled.
template <class T, std::size_t N>
bool decodeInAnyOrder(const Json& object, std::string_view raw, T& out,
                      const Field<T> (&fields)[N], bool namesUnique = false) {
  std::string bad;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (hasCapital(key)) return false;
    const Field<T>* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) continue;
    std::string_view text = field->keepsText ? memberText(raw, key, namesUnique)
                                            : std::string_view();
    if (!assign(*field, it.value(), text, out, bad)) return false;
  }
  return true;
}

// Decodes the members of object into out; a member of the wrong type stops
// decoding, and bad names it. With the object's text at hand the members are
// taken in document order, as a streaming decoder meets them (in one pass
// over the tree when the order cannot matter); without it, in the tree's
// order.
template <class T, std::size_t N>
bool decode(const Json& object, std::string_view raw, T& out, const Field<T> (&fields)[N],
            std::string& bad, bool namesUnique = false) {
  if (!object.is_object()) return false;
  if (!raw.empty()) {
    if (decodeInAnyOrder(object, raw, out, fields, namesUnique)) return true;
    out = T{};
  }
  if (raw.empty()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      const Field<T>* field = fieldFor(fields, it.key());
      if (field != nullptr && !assign(*field, it.value(), {}, out, bad)) {
        nameBad(bad, it.key());
        return false;
      }
    }
    return true;
  }
  bool ok = true;
  forEachRawMember(raw, [&](std::string_view key, std::string_view value) {
    const Field<T>* field = fieldFor(fields, key);
    if (field == nullptr) return true;
    auto it = object.find(key);
    if (it == object.end()) return true;
    ok = assign(*field, *it, value, out, bad);
    if (!ok) nameBad(bad, key);
    return ok;
  });
  return ok;
}

const Field<User> kUserFields[] = {
    {"user_id", &User::ID},
    {"nickname", &User::NickName},
    {"sex", &User::Sex},
    {"age", &User::Age},
    {"area", &User::Area},
    {"card", &User::Card},
    {"title", &User::Title},
    {"level", &User::Level},
    {"role", &User::Role},
    {"anonymous_id", &User::AnonymousID},
    {"anonymous_name", &User::AnonymousName},
    {"anonymous_flag", &User::AnonymousFlag},
};

const Field<Group> kGroupFields[] = {
    {"group_id", &Group::ID},
    {"group_name", &Group::Name},
    {"member_count", &Group::MemberCount},
    {"max_member_count", &Group::MaxMemberCount},
};

const Field<File> kFileFields[] = {
    {"id", &File::ID},
    {"name", &File::Name},
    {"size", &File::Size},
    {"busid", &File::BusID},
};

// A nested record: null leaves no referent; a record is allocated before its
// members are decoded, so the members before a wrongly typed one are kept.
template <class R, std::size_t N>
bool decodeRef(const Json& v, std::string_view raw, std::shared_ptr<R>& ref,
               const Field<R> (&fields)[N], std::string& bad) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  ref = std::make_shared<R>();
  // Without its text the record is read in one pass over the tree, which
  // gives up where the order could matter, so that the whole event is read
  // again in document order.
  if (raw.empty()) return decodeInAnyOrder(v, raw, *ref, fields);
  return decode(v, raw, *ref, fields, bad);
}

const Field<Event> kEventFields[] = {
    {"time", &Event::Time},
    {"post_type", &Event::PostType},
    {"message_type", &Event::MessageType},
    {"sub_type", &Event::SubType},
    {"message_id", &Event::MessageID},
    {"group_id", &Event::GroupID},
    {"user_id", &Event::UserID},
    {"target_id", &Event::TargetID},
    {"self_id", &Event::SelfID},
    {"raw_message", &Event::RawMessage},
    {"anonymous",
     [](const Json& v, std::string_view, Event& e, std::string&) {
       e.Anonymous = v;
       return true;
     }},
    {"anonymous_flag", &Event::AnonymousFlag},
    {"event", &Event::Event},
    {"notice_type", &Event::NoticeType},
    {"operator_id", &Event::OperatorID},
    {"file", [](const Json& v, std::string_view raw, Event& e,
                std::string& bad) { return decodeRef(v, raw, e.File, kFileFields, bad); }},
    {"request_type", &Event::RequestType},
    {"flag", &Event::Flag},
    {"comment", &Event::Comment},
    {"sender", [](const Json& v, std::string_view raw, Event& e,
                  std::string& bad) { return decodeRef(v, raw, e.Sender, kUserFields, bad); }},
    {"message",
     [](const Json&, std::string_view raw, Event& e, std::string&) {
       e.NativeMessage = raw;
       return true;
     },
     /*keepsText=*/true},
};

// Frames up to this size may be read straight into an event: a tree of
// theirs could never reach the bound that a parse puts on trees.
constexpr std::size_t kStraightFrame = 64u << 10;

// The place of key's field in fields, matched as decode matches it, or -1.
template <class T, std::size_t N>
int indexOf(const Field<T> (&fields)[N], std::string_view key) {
  const Field<T>* f = fieldFor(fields, key);
  return f == nullptr ? -1 : static_cast<int>(f - fields);
}

// Decodes an event straight from the reader's parts, as decode does from the
// tree, for the usual form only: names in lower case, each field at most
// once and of its type or null, "anonymous" and "file" null. At anything
// else it stops, and the frame is parsed and decoded as before: so are a
// response ("echo"), a meta event, and a segment list past the cap.
class StraightReading final : public json::Reading {
 public:
  StraightReading(const std::string& text, Event& out) : text_(text), out_(out) {}

  bool null() override {
    if (!element()) return false;
    // Null leaves a field, the sender, "anonymous" and "file" as they are.
    if (depth_ == 1 && slot_ == Slot::kMessage) message_ = Json(nullptr);
    return true;
  }
  bool boolean(bool v) override { return element() && userField() == nullptr && other(v); }
  bool number_integer(int64_t v) override {
    if (!element()) return false;
    if (const auto* f = eventField()) return Scalar<Event>::integer(*f, out_, v);
    if (const auto* f = userField()) return Scalar<User>::integer(*f, *out_.Sender, v);
    return other(v);
  }
  bool number_unsigned(uint64_t v) override {
    if (!element()) return false;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const auto n = static_cast<int64_t>(v);
      if (const auto* f = eventField()) return Scalar<Event>::integer(*f, out_, n);
      if (const auto* f = userField()) return Scalar<User>::integer(*f, *out_.Sender, n);
    }
    // Past int64_t, for a field: the wrong type.
    return userField() == nullptr && other(v);
  }
  bool number_float(double v, const std::string&) override {
    return element() && userField() == nullptr && other(v);
  }
  bool string(std::string& v) override {
    if (!element()) return false;
    if (const auto* f = eventField()) return Scalar<Event>::text(*f, out_, std::move(v));
    if (const auto* f = userField()) return Scalar<User>::text(*f, *out_.Sender, std::move(v));
    return other(std::move(v));
  }
  bool key(std::string& k) override {
    if (depth_ <= 2) {
      const bool top = depth_ == 1;
      if (top || inSender_) {
        if (hasCapital(k)) return false;
        if (top && (k == "echo" || k == "meta_event_type")) return false;
        const int i = top ? indexOf(kEventFields, k) : indexOf(kUserFields, k);
        uint32_t& seen = top ? seenEvent_ : seenUser_;
        if (i >= 0) {
          if ((seen >> i & 1u) != 0) return false;
          seen |= 1u << i;
        }
        if (top) {
          field_ = i;
          slot_ = i < 0 ? Slot::kSkip : slotFor(kEventFields[i].key);
        } else {
          userField_ = i;
        }
      }
    }
    levels_[depth_ - 1].segmentsKey = k == "message" || k == "content";
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Once the whole text was read: the "message" member's text, found again
  // in the text as decode finds it (the reader does not tell where it stood),
  // and its value, parsed from that text unless it was a scalar. Nothing
  // when there was no such member.
  std::optional<Json> Message() {
    if (!message_) return std::nullopt;
    out_.NativeMessage = memberText(text_, "message", /*namesUnique=*/true);
    if (messageNeedsParse_) return json::ParseBoundedUtf8(out_.NativeMessage).Value;
    return std::move(message_);
  }

 private:
  enum class Slot { kSkip, kField, kMessage, kSender, kNullOnly };
  struct Level {
    bool object = false;
    bool segments = false;  // its elements are capped
    bool segmentsKey = false;
    std::size_t elements = 0;
  };

  static Slot slotFor(std::string_view key) {
    if (key == "message") return Slot::kMessage;
    if (key == "sender") return Slot::kSender;
    if (key == "anonymous" || key == "file") return Slot::kNullOnly;
    return Slot::kField;
  }

  // Counts an element of a segment list: past the cap, the tree's parse
  // would drop some and say so.
  bool element() {
    if (depth_ == 0) return false;  // not an object: not an event's usual form
    Level& top = levels_[depth_ - 1];
    return top.object || !top.segments || ++top.elements <= json::kMaxSegments;
  }

  const Field<Event>* eventField() const {
    return depth_ == 1 && slot_ == Slot::kField ? &kEventFields[field_] : nullptr;
  }
  const Field<User>* userField() const {
    return depth_ == 2 && inSender_ && userField_ >= 0 ? &kUserFields[userField_] : nullptr;
  }

  // A value no field took: the message's, one that is skipped, or else one
  // of the wrong type.
  template <class V>
  bool other(V&& v) {
    if (depth_ != 1 || slot_ == Slot::kSkip) return true;
    if (slot_ != Slot::kMessage) return false;
    message_ = Json(std::forward<V>(v));
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;
    } else if (!element()) {
      return false;
    }
    if (depth_ == 1) {
      if (slot_ == Slot::kSender && object) {
        out_.Sender = std::make_shared<User>();
        inSender_ = true;
        userField_ = -1;
      } else if (slot_ == Slot::kMessage) {
        messageOpen_ = true;
      } else if (slot_ != Slot::kSkip) {
        return false;
      }
    } else if (userField() != nullptr) {
      return false;
    }
    if (depth_ >= levels_.size()) return false;
    const Level* parent = depth_ == 0 ? nullptr : &levels_[depth_ - 1];
    levels_[depth_] = Level{object, !object && parent != nullptr && parent->object &&
                                        parent->segmentsKey};
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) {
      if (messageOpen_) {
        messageOpen_ = false;
        messageNeedsParse_ = true;
        message_.emplace();
      }
      inSender_ = false;
    }
    return true;
  }

  const std::string& text_;
  Event& out_;
  std::size_t depth_ = 0;
  // At the top: the member being read.
  Slot slot_ = Slot::kSkip;
  int field_ = -1;
  // In the sender: its field being read, or -1.
  int userField_ = -1;
  bool inSender_ = false;
  uint32_t seenEvent_ = 0;
  uint32_t seenUser_ = 0;
  bool messageOpen_ = false;
  bool messageNeedsParse_ = false;
  std::optional<Json> message_;
  std::array<Level, kMaxDepth + 1> levels_{};
};

// The event of a frame in the usual form, or null.
std::shared_ptr<Event> readStraight(const std::string& text) {
  if (text.size() > kStraightFrame) return nullptr;
  auto event = std::make_shared<Event>();
  StraightReading reading(text, *event);
  if (!json::ReadPlainUtf8(text, kMaxDepth, reading)) return nullptr;
  event->RawEvent = RawView::Deferred(reading.Message());
  return event;
}

// A frame's parse, telling once what was left out.
Json takeBounded(json::BoundedParse parsed, const std::string& text, bool& namesUnique) {
  if (parsed.TooLarge) {
    log::Warning("a frame of {} bytes was refused: its tree would take more than 4 times that",
                 text.size());
  } else if (parsed.DroppedSegments > 0) {
    log::Warning("a message of more than {} segments: {} segments after them were dropped",
                 json::kMaxSegments, parsed.DroppedSegments);
  }
  namesUnique = parsed.NamesUnique;
  return std::move(parsed.Value);
}

// The member a dotted name of decode's reaches, names matched as decoding
// matches them.
const Json* memberAt(const Json& root, std::string_view dotted) {
  const Json* at = &root;
  while (at != nullptr) {
    std::size_t dot = dotted.find('.');
    at = json::MemberFold(*at, dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return at;
}

}  // namespace

Frame ParseFrame(std::string text, bool utf8) {
  Frame frame;
  // Nearly every frame needs no cleaning, and one pass of the reader tells.
  std::optional<json::BoundedParse> parsed;
  if (utf8) parsed = json::ReadPlainUtf8(text, kMaxDepth);
  if (parsed) {
    frame.Text = std::move(text);
  } else {
    int depth = 0;
    std::optional<std::string> cleaned = sanitize(text, depth);
    frame.Text = cleaned ? std::move(*cleaned) : std::move(text);
    if (depth > kMaxDepth) {
      log::Warning("a frame of {} bytes was refused: it is nested deeper than {}",
                   frame.Text.size(), kMaxDepth);
      return frame;
    }
    parsed = json::ParseBoundedUtf8(frame.Text);
  }
  frame.Value = takeBounded(std::move(*parsed), frame.Text, frame.NamesUnique);
  if (frame.Value.is_discarded()) frame.Value = nullptr;
  return frame;
}

Frame ReadFrame(std::string text) {
  std::shared_ptr<Event> event = readStraight(text);
  if (!event) return ParseFrame(std::move(text), /*utf8=*/true);
  Frame frame;
  frame.Text = std::move(text);
  frame.Decoded = std::move(event);
  return frame;
}

std::shared_ptr<Event> DecodeEvent(Frame frame) {
  if (frame.Decoded) {
    frame.Decoded->RawEvent.DeferText(std::move(frame.Text));
    return std::move(frame.Decoded);
  }
  auto event = std::make_shared<Event>();
  if (frame.Value.is_null()) return event;
  std::string bad;
  // Decoded before it becomes the event's raw view: a decode that must start
  // over clears the event.
  const bool decoded =
      decode(frame.Value, frame.Text, *event, kEventFields, bad, frame.NamesUnique);
  event->RawEvent = std::move(frame.Value);
  if (!decoded && !bad.empty()) {
    const Json& raw = event->RawEvent;
    const Json* value = raw.is_object() ? memberAt(raw, bad) : nullptr;
    log::Warning(
        "an event member \"{}\" of the wrong type ({}): the members after it were not read", bad,
        value != nullptr ? value->type_name() : "?");
  }
  return event;
}

bool GroupIDUnread(const vantle::Event& e) {
  if (e.PostType != "message") return false;
  if (e.MessageType == "group" && e.GroupID == 0) return true;
  // Read whole, a group id there was read.
  if (e.RawEvent.ReadWhole()) return false;
  const Json* raw = json::MemberFold(e.RawEvent, "group_id");
  if (raw == nullptr || raw->is_null()) return false;
  int64_t id = 0;
  // Unreadable, or decoding stopped before it.
  return !readInt64(*raw, id) || id != e.GroupID;
}

bool SenderUnread(const vantle::Event& e) {
  return e.PostType == "message" && e.GroupID == 0 && e.UserID == 0;
}

std::shared_ptr<Event> DecodeEvent(std::string_view frame) {
  return DecodeEvent(ParseFrame(std::string(frame)));
}

bool DecodeUser(const Json& object, User& out) {
  std::string bad;
  return decode(object, {}, out, kUserFields, bad);
}

bool DecodeGroup(const Json& object, Group& out) {
  std::string bad;
  return decode(object, {}, out, kGroupFields, bad);
}

struct RawView::Later {
  std::once_flag parsed;
  std::string text;
  std::optional<Json> message;
};

RawView::RawView() = default;
RawView::RawView(Json value) : value_(std::move(value)) {}
RawView::RawView(const RawView& other) : value_(other.Get()) {}
RawView::~RawView() = default;
RawView::RawView(RawView&&) noexcept = default;
RawView& RawView::operator=(RawView&&) noexcept = default;

RawView& RawView::operator=(const RawView& other) {
  if (this != &other) {
    value_ = other.Get();
    deferred_.reset();
  }
  return *this;
}

RawView& RawView::operator=(Json value) {
  value_ = std::move(value);
  deferred_.reset();
  return *this;
}

RawView RawView::Deferred(std::optional<Json> message) {
  RawView view;
  view.deferred_ = std::make_unique<Later>();
  view.deferred_->message = std::move(message);
  return view;
}

void RawView::DeferText(std::string text) {
  if (deferred_) deferred_->text = std::move(text);
}

const Json& RawView::Get() const {
  if (deferred_) {
    Later& later = *deferred_;
    // The text was read once already, so its parse tells nothing new.
    std::call_once(later.parsed, [&] {
      value_ = ParseFrame(std::move(later.text), /*utf8=*/true).Value;
      later.text = std::string();
    });
  }
  return value_;
}

const Json* RawView::MessageMember() const {
  if (deferred_) return deferred_->message ? &*deferred_->message : nullptr;
  return json::MemberFold(value_, "message");
}

void RawView::Clear() {
  json::Clear(value_);
}

}  // namespace vantle::detail
