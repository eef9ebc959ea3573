#include "vantle/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "vantle/text/text.h"

namespace vantle::json {
namespace {

// One step of a path: a member of an object or, for a number part, an
// element of an array.
const Json* step(const Json* v, std::string_view part) {
  if (v->is_object()) {
    auto it = v->find(part);
    return it == v->end() ? nullptr : &*it;
  }
  if (v->is_array()) {
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return nullptr;
    return index < v->size() ? &(*v)[index] : nullptr;
  }
  return nullptr;
}

void collect(const Json* v, std::string_view path, std::vector<const Json*>& out) {
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (part == "#") {
      if (!v->is_array()) return;
      for (const auto& element : *v) {
        if (path.empty()) {
          out.push_back(&element);
        } else {
          collect(&element, path, out);
        }
      }
      return;
    }
    v = step(v, part);
    if (v == nullptr) return;
  }
  out.push_back(v);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

const Json* MemberFold(const Json& root, std::string_view name) {
  if (!root.is_object()) return nullptr;
  if (auto it = root.find(name); it != root.end()) return &*it;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

const Json* At(const Json& root, std::string_view path) {
  const Json* v = &root;
  while (v != nullptr && !path.empty()) {
    std::size_t dot = path.find('.');
    v = step(v, path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return v;
}

std::vector<const Json*> All(const Json& root, std::string_view path) {
  std::vector<const Json*> out;
  collect(&root, path, out);
  return out;
}

std::string Text(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

int64_t Int(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value->get<double>();
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      return text::ParseInt64(value->get_ref<const std::string&>()).value_or(0);
    }
    default:
      return 0;
  }
}

namespace {

// What parsing has built so far, estimated from the parser's events. The
// figures are what the tree's parts take on a 64-bit build, allocator
// overhead included (measured with mallinfo2): an array's vector, an
// object's map, an object member's node with its key and value, a string's
// own allocation. An array's elements are counted as its vector holds them:
// the slots of its capacity, and while it grows the old block and the new
// one together, as they are both taken for a moment.
constexpr std::size_t kArrayCost = 40;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kMemberCost = 88;
constexpr std::size_t kStringCost = 40;
constexpr std::size_t kSlot = sizeof(Json);
constexpr std::size_t kShortString = 15;  // kept inside the string itself
constexpr std::size_t kTreeFactor = 4;
constexpr std::size_t kTreeFloor = 4u << 20;

struct TreeTooLarge {};

std::size_t longPart(std::size_t size) { return size > kShortString ? size + 1 : 0; }

// Builds the tree of one document the way the library's own parser does
// (a repeated member keeps its last value), with the bounds of
// ParseBounded. The library's callback parser would serve for the cap, but
// it scans an array's elements after each object in it: quadratic.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::size_t budget) : budget_(budget) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) {
    std::size_t size = v.size();
    return add(Json(std::move(v)), kStringCost + longPart(size));
  }
  bool binary(Json::binary_t&) { return add(Json()); }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool key(std::string& k) {
    Level& top = levels_.back();
    if (top.value != nullptr) {
      charge(kMemberCost + longPart(k.size()));
      top.key = std::move(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // What was built, once the document has been read whole.
  BoundedParse Take() {
    BoundedParse out;
    out.Value = std::move(root);
    out.DroppedSegments = dropped;
    out.NamesUnique = namesUnique;
    return out;
  }

  Json root;
  std::size_t dropped = 0;
  bool namesUnique = true;

 private:
  // One open container; value is null when it is being skipped.
  struct Level {
    Json* value = nullptr;
    bool object = false;
    bool segments = false;  // a "message" or "content" array: its elements are capped
    std::size_t elements = 0;
    std::string key;  // in an object, the member being read
  };

  void charge(std::size_t bytes) {
    built_ += bytes;
    if (built_ > budget_) throw TreeTooLarge{};
  }

  // Stores v where the document has it; null when it is skipped.
  Json* place(Json&& v, std::size_t cost) {
    if (levels_.empty()) {
      root = std::move(v);
      return &root;
    }
    Level& top = levels_.back();
    if (top.value == nullptr) return nullptr;
    if (top.object) {
      charge(cost);
      const std::size_t members = top.value->size();
      Json& slot = (*top.value)[top.key];
      if (top.value->size() == members) namesUnique = false;
      slot = std::move(v);
      return &slot;
    }
    if (top.segments && ++top.elements > kMaxSegments) {
      ++dropped;
      return nullptr;
    }
    charge(cost);
    Json::array_t& items = top.value->get_ref<Json::array_t&>();
    if (items.size() == items.capacity()) {
      // The vector doubles: both blocks are taken until the old one goes.
      const std::size_t before = items.capacity() * kSlot;
      const std::size_t after = std::max<std::size_t>(1, 2 * items.capacity()) * kSlot;
      charge(after);
      built_ -= before;
      items.reserve(after / kSlot);
    }
    items.push_back(std::move(v));
    return &items.back();
  }

  bool add(Json&& v, std::size_t cost = 0) {
    place(std::move(v), cost);
    return true;
  }

  bool open(Json&& container, bool object) {
    const Level* parent = levels_.empty() ? nullptr : &levels_.back();
    bool segments = !object && parent != nullptr && parent->object &&
                    (parent->key == "message" || parent->key == "content");
    Level level;
    level.value = place(std::move(container), object ? kObjectCost : kArrayCost);
    level.object = object;
    level.segments = segments;
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  const std::size_t budget_;
  std::size_t built_ = 0;
  std::vector<Level> levels_;
};

// Hands the fast reader's events to the builder. The few texts the reader
// reads otherwise than the library (a lone low surrogate escape, which it
// would write as bytes that are not UTF-8; a byte 0, which it takes for the
// end; a number out of range; a byte order mark) it refuses, or is made to,
// and the library's parser reads them again: what is taken, and what it
// holds, is the library's in every case.
template <class Builder>
class Feed : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Feed<Builder>> {
 public:
  // A document nested deeper than maxDepth is refused.
  Feed(Builder& builder, int maxDepth) : builder_(builder), maxDepth_(maxDepth) {}

  bool Null() { return builder_.null(); }
  bool Bool(bool v) { return builder_.boolean(v); }
  // Numbers come as their text and are read here as the library reads them:
  // an integer as signed when it has a sign, else unsigned; the reader's own
  // conversion of decimals differs from it in the last digits.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        int64_t v = 0;
        auto [at, ec] = std::from_chars(s, end, v);
        if (ec == std::errc() && at == end) return builder_.number_integer(v);
      } else {
        uint64_t v = 0;
        auto [at, ec] = std::from_chars(s, end, v);
        if (ec == std::errc() && at == end) return builder_.number_unsigned(v);
      }
    }
    // Out of range (the library keeps an infinity or a double): its parser
    // reads the text again.
    double d = 0;
    auto [at, ec] = std::from_chars(s, end, d);
    if (ec != std::errc() || at != end) return false;
    return builder_.number_float(d, scratch_);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!text(s, n)) return false;
    return builder_.string(scratch_);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!text(s, n)) return false;
    return builder_.key(scratch_);
  }
  bool StartObject() { return deeper() && builder_.start_object(0); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return builder_.end_object();
  }
  bool StartArray() { return deeper() && builder_.start_array(0); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return builder_.end_array();
  }

 private:
  // A surrogate encoded as UTF-8 (ED A0..BF) can only come from an escape.
  static bool encodesSurrogate(const char* s, std::size_t n) {
    const char* end = s + n;
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));
         ++p) {
      if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    }
    return false;
  }

  bool deeper() { return ++depth_ <= maxDepth_; }

  bool text(const char* s, std::size_t n) {
    if (encodesSurrogate(s, n)) return false;
    scratch_.assign(s, n);
    return true;
  }

  Builder& builder_;
  const int maxDepth_;
  int depth_ = 0;
  std::string scratch_;
};

constexpr unsigned kReaderFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The fast reader alone: nothing when it refuses the text. A tree too large
// throws, as the library's parser would meet the same bound.
template <unsigned Flags, class Stream>
std::optional<BoundedParse> readFast(std::string_view text, Stream stream, int maxDepth) {
  BoundedBuilder fast(kTreeFactor * text.size() + kTreeFloor);
  Feed<BoundedBuilder> feed(fast, maxDepth);
  rapidjson::Reader reader;
  if (reader.Parse<Flags>(stream, feed).IsError() || stream.Tell() != text.size()) {
    return std::nullopt;
  }
  return fast.Take();
}

BoundedParse tooLarge() {
  BoundedParse out;
  out.Value = Json(Json::value_t::discarded);
  out.TooLarge = true;
  return out;
}

template <unsigned Flags, class Stream>
BoundedParse parseBounded(std::string_view text, Stream stream) {
  try {
    if (std::optional<BoundedParse> fast =
            readFast<Flags>(text, stream, std::numeric_limits<int>::max())) {
      return std::move(*fast);
    }
    BoundedBuilder builder(kTreeFactor * text.size() + kTreeFloor);
    // The library's parser takes a byte 0 for the end of the text: what
    // follows it would go unread. JSON has no such byte anywhere.
    if (text.find('\0') == std::string_view::npos && Json::sax_parse(text, &builder)) {
      return builder.Take();
    }
    BoundedParse out;
    out.Value = Json(Json::value_t::discarded);
    return out;
  } catch (const TreeTooLarge&) {
    return tooLarge();
  }
}

}  // namespace

bool ReadPlainUtf8(const std::string& text, int maxDepth, Reading& into) {
  rapidjson::StringStream stream(text.c_str());
  Feed<Reading> feed(into, maxDepth);
  rapidjson::Reader reader;
  return !reader.Parse<kReaderFlags>(stream, feed).IsError() && stream.Tell() == text.size();
}

BoundedParse ParseBounded(std::string_view text) {
  return parseBounded<kReaderFlags | rapidjson::kParseValidateEncodingFlag>(
      text, rapidjson::MemoryStream(text.data(), text.size()));
}

BoundedParse ParseBoundedUtf8(const std::string& text) {
  return parseBounded<kReaderFlags>(text, rapidjson::StringStream(text.c_str()));
}

std::optional<BoundedParse> ReadPlainUtf8(const std::string& text, int maxDepth) {
  try {
    return readFast<kReaderFlags>(text, rapidjson::StringStream(text.c_str()), maxDepth);
  } catch (const TreeTooLarge&) {
    return tooLarge();
  }
}

namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// A string as the library writes it, or false (nothing appended) when it
// holds bytes that are not UTF-8: the library's replacement rules then
// apply as they are.
bool appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t from = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      std::size_t len = text::Utf8SequenceLength(s, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + from, i - from);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    from = ++i;
  }
  out.append(p + from, n - from);
  out += '"';
  return true;
}

void appendValue(std::string& out, const Json& value, std::optional<Serializer>& library) {
  auto byLibrary = [&](const Json& v) {
    if (!library) {
      library.emplace(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                      Json::error_handler_t::replace);
    }
    library->dump(v, false, false, 0);
  };
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        std::size_t at = out.size();
        if (!appendString(out, name)) {
          out.resize(at);
          byLibrary(Json(name));
        }
        out += ':';
        appendValue(out, member, library);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item, library);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      std::size_t at = out.size();
      if (!appendString(out, value.get_ref<const std::string&>())) {
        out.resize(at);
        byLibrary(value);
      }
      return;
    }
    default:
      byLibrary(value);  // numbers, booleans, null
  }
}

}  // namespace

void AppendText(std::string& out, const Json& value) {
  std::optional<Serializer> library;  // made only for what it writes
  appendValue(out, value, library);
}

std::string TextOf(const Json& value) {
  std::string out;
  AppendText(out, value);
  return out;
}

void Clear(Json& value) {
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& [name, member] : members) {
      if (member.is_structured()) Clear(member);
    }
    members.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      if (item.is_structured()) Clear(item);
    }
    items.clear();
  }
}

}  // namespace vantle::json
