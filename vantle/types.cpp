#include "vantle/types.h"

#include <limits>
#include <variant>

namespace vantle {
namespace {

// Deeper documents are not OneBot's and would only risk the stack of the
// code that renders them.
constexpr int kMaxDepth = 64;

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return isCont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isCont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isCont(at(2)) && isCont(at(3)) ? 4 : 0;
  }
  return 0;
}

int hexValue(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Makes a frame readable the way a lenient decoder reads it: bytes that are
// not UTF-8 and lone UTF-16 surrogate escapes become U+FFFD. Returns nothing
// when the frame needs no change; sets depth to the deepest nesting.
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
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(in, i);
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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The raw text of the last top-level member of a JSON object whose name
// equals name regardless of case. The frame has already been parsed, so it is
// known to be well formed.
std::string_view rawMember(std::string_view s, std::string_view name) {
  std::string_view found;
  std::size_t i = skipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  for (;;) {
    i = skipWs(s, i);
    if (i >= s.size() || s[i] != '"') return found;
    std::size_t keyStart = i;
    i = skipString(s, i);
    std::string_view rawKey = s.substr(keyStart + 1, i - keyStart - 2);
    i = skipWs(s, i) + 1;  // the ':'
    i = skipWs(s, i);
    std::size_t valueStart = i;
    i = skipValue(s, i);
    bool match;
    if (rawKey.find('\\') == std::string_view::npos) {
      match = equalFold(rawKey, name);
    } else {
      Json key = Json::parse(s.substr(keyStart, rawKey.size() + 2), nullptr, false);
      match = key.is_string() && equalFold(key.get_ref<const std::string&>(), name);
    }
    if (match) found = s.substr(valueStart, i - valueStart);
    i = skipWs(s, i);
    if (i >= s.size() || s[i] != ',') return found;
    ++i;
  }
}

// Field tables: how each member of a record is decoded.
template <class T>
using Custom = bool (*)(const Json&, T&, std::string_view frame);

template <class T>
struct Field {
  std::string_view key;
  std::variant<int64_t T::*, int32_t T::*, std::string T::*, Custom<T>> target;
};

bool readInt64(const Json& v, int64_t& out) {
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

// Decodes the members of object in document order. A null member leaves its
// field as it is; a member of the wrong type stops decoding.
template <class T, std::size_t N>
bool decode(const Json& object, T& out, const Field<T> (&fields)[N], std::string_view frame = {}) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field<T>* field = nullptr;
    for (const auto& f : fields) {
      if (equalFold(f.key, it.key())) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) continue;
    const Json& v = it.value();
    bool ok = std::visit(
        [&](auto target) -> bool {
          using Target = decltype(target);
          if constexpr (std::is_same_v<Target, Custom<T>>) {
            return target(v, out, frame);
          } else {
            if (v.is_null()) return true;
            if constexpr (std::is_same_v<Target, std::string T::*>) {
              if (!v.is_string()) return false;
              out.*target = v.template get<std::string>();
              return true;
            } else if constexpr (std::is_same_v<Target, int64_t T::*>) {
              return readInt64(v, out.*target);
            } else {
              int64_t n = 0;
              if (!readInt64(v, n) || n < std::numeric_limits<int32_t>::min() ||
                  n > std::numeric_limits<int32_t>::max()) {
                return false;
              }
              out.*target = static_cast<int32_t>(n);
              return true;
            }
          }
        },
        field->target);
    if (!ok) return false;
  }
  return true;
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
bool decodeRef(const Json& v, std::shared_ptr<R>& ref, const Field<R> (&fields)[N]) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  ref = std::make_shared<R>();
  return decode(v, *ref, fields);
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
     [](const Json& v, Event& e, std::string_view) {
       e.Anonymous = v;
       return true;
     }},
    {"anonymous_flag", &Event::AnonymousFlag},
    {"event", &Event::Event},
    {"notice_type", &Event::NoticeType},
    {"operator_id", &Event::OperatorID},
    {"file",
     [](const Json& v, Event& e, std::string_view) { return decodeRef(v, e.File, kFileFields); }},
    {"request_type", &Event::RequestType},
    {"flag", &Event::Flag},
    {"comment", &Event::Comment},
    {"sender",
     [](const Json& v, Event& e, std::string_view) { return decodeRef(v, e.Sender, kUserFields); }},
    {"message",
     [](const Json&, Event& e, std::string_view frame) {
       e.NativeMessage = std::string(rawMember(frame, "message"));
       return true;
     }},
};

Config& runningConfig() {
  static Config* config = new Config;
  return *config;
}

}  // namespace

std::string User::Name() const {
  if (!AnonymousName.empty()) return AnonymousName;
  if (!Card.empty()) return Card;
  if (!NickName.empty()) return NickName;
  return std::to_string(ID);
}

std::string User::String() const {
  if (Title.empty()) return Name();
  return "[" + Title + "]" + Name();
}

std::shared_ptr<Event> DecodeEvent(std::string_view frame) {
  auto event = std::make_shared<Event>();
  int depth = 0;
  std::optional<std::string> cleaned = sanitize(frame, depth);
  if (depth > kMaxDepth) return event;
  std::string_view text = cleaned ? std::string_view(*cleaned) : frame;
  event->RawEvent = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (event->RawEvent.is_discarded()) {
    event->RawEvent = nullptr;
    return event;
  }
  decode(event->RawEvent, *event, kEventFields, text);
  return event;
}

bool DecodeUser(const Json& object, User& out) { return decode(object, out, kUserFields); }

bool DecodeGroup(const Json& object, Group& out) { return decode(object, out, kGroupFields); }

void to_json(Json& j, const APIRequest& request) {
  j = Json::object();
  j["action"] = request.Action;
  j["params"] = request.Params;
  j["echo"] = request.Echo;
}

const Config& RunningConfig() { return runningConfig(); }

void SetRunningConfig(Config config) { runningConfig() = std::move(config); }

}  // namespace vantle
