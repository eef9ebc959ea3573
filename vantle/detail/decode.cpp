#include "vantle/detail/decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include "vantle/detail/fields.h"
#include "vantle/log.h"
#include "vantle/text/text.h"

namespace vantle::detail {
namespace {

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

template <class T>
bool assign(const Field<T>& field, const Json& v, std::string_view raw, T& out, std::string& bad) {
  if (const auto* custom = std::get_if<Custom<T>>(&field.target)) return (*custom)(v, raw, out, bad);
  if (v.is_null()) return true;
  if (v.is_string()) return Scalar<T>::text(field, out, v.template get_ref<const std::string&>());
  int64_t n = 0;
  return readInt64(v, n) && Scalar<T>::integer(field, out, n);
}

// A member that failed: its name, behind the names of the records that hold
// it ("sender.age").
void nameBad(std::string& bad, std::string_view key) {
  bad = bad.empty() ? std::string(key) : std::string(key) + "." + bad;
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

// How many bytes of a frame that is not JSON its warning shows.
constexpr std::size_t kShownPrefix = 40;

// The frame's first bytes for a log line: whole characters only, control
// bytes and quotes escaped, so nothing in it can break or forge a line.
std::string shownPrefix(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < kShownPrefix) {
    std::size_t n = text::Utf8SequenceLength(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    if (n == 0 || c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
      n = 1;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  if (i < text.size()) out += "…";
  return out;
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

std::string_view memberText(std::string_view raw, std::string_view key, bool namesUnique) {
  std::string_view found;
  forEachRawMember(raw, [&](std::string_view k, std::string_view value) {
    if (k != key) return true;
    found = value;
    return !namesUnique;
  });
  return found;
}

std::span<const Field<Event>> EventFields() { return kEventFields; }
std::span<const Field<User>> UserFields() { return kUserFields; }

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
  const bool tooLarge = parsed->TooLarge;
  frame.Value = takeBounded(std::move(*parsed), frame.Text, frame.NamesUnique);
  if (frame.Value.is_discarded()) {
    if (!tooLarge) {
      log::Warning("a frame of {} bytes was refused: it is not JSON: \"{}\"", frame.Text.size(),
                   shownPrefix(frame.Text));
    }
    frame.Value = nullptr;
  }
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
