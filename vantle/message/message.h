// Message segments and CQ code text.
//
// A chat message is an ordered list of segments. OneBot carries it either as a
// JSON array of segment objects or as one string of CQ code text; this header
// converts between the two and holds the escaping rules of CQ code text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantle/message/flat_map.h"

namespace vantle::message {

// The JSON document type used across the bot. Its objects are trees: an
// order-keeping object costs a linear search per member while parsing, which
// a hostile frame of many members turns into minutes of work.
using Json = nlohmann::json;

// The parameters of one segment: text keys to text values, in the order
// they were set.
class SegmentData : public FlatMap<std::string> {
 public:
  SegmentData() = default;
  SegmentData(std::initializer_list<Entry> entries);
  // One entry, without the copies of an initializer list.
  SegmentData(std::string key, std::string value);

  // The value, or the empty text when the key is missing.
  const std::string& Value(std::string_view key) const;

  // Equal when both hold the same entries, in any order.
  friend bool operator==(const SegmentData& a, const SegmentData& b);
};

// The default text form of one value: a text unchanged, an integer in
// decimal, a boolean as "true" or "false", a floating-point number as the
// JSON writer gives it (shortest round trip, "100.0" for a whole number).
template <class T>
std::string ToText(const T& value);

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
}

// Joins the default text forms of values with no separator, except a single
// space between two neighbouring values of which neither is a text. Every
// reply built from several values goes through this.
template <class... T>
std::string Sprint(const T&... values);

class MessageSegment {
 public:
  std::string Type;
  SegmentData Data;

  MessageSegment() = default;
  MessageSegment(std::string type, SegmentData data)
      : Type(std::move(type)), Data(std::move(data)) {}

  // "[CQ:" + type, then ",key=value" per entry with the value escaped, then "]".
  std::string CQCode() const;

  // Sets Data[key] to the value's default text form; returns this segment.
  template <class T>
  MessageSegment& Add(std::string key, const T& value) {
    Data.Set(std::move(key), ToText(value));
    return *this;
  }

  friend bool operator==(const MessageSegment&, const MessageSegment&) = default;
};

// An ordered list of segments; empty is a valid message.
//
// Every access that can change the message (any non-const access, an
// assignment) raises its version, so whoever keeps something computed from
// it (the CQ string that the keyword rules read) knows when to compute it
// again. A change through a reference kept from an earlier access is not
// seen: call Touch after it.
class Message : public std::vector<MessageSegment> {
  using Base = std::vector<MessageSegment>;

 public:
  using Base::Base;
  Message() = default;
  explicit Message(std::vector<MessageSegment> segments) : Base(std::move(segments)) {}
  Message(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(const Message& other) {
    Base::operator=(other);
    ++version_;
    return *this;
  }
  Message& operator=(Message&& other) noexcept {
    Base::operator=(std::move(other));
    ++version_;
    return *this;
  }

  uint64_t Version() const { return version_; }
  void Touch() { ++version_; }

  reference operator[](size_type i) { return Touch(), Base::operator[](i); }
  const_reference operator[](size_type i) const { return Base::operator[](i); }
  reference at(size_type i) { return Touch(), Base::at(i); }
  const_reference at(size_type i) const { return Base::at(i); }
  reference front() { return Touch(), Base::front(); }
  const_reference front() const { return Base::front(); }
  reference back() { return Touch(), Base::back(); }
  const_reference back() const { return Base::back(); }
  iterator begin() { return Touch(), Base::begin(); }
  const_iterator begin() const { return Base::begin(); }
  iterator end() { return Touch(), Base::end(); }
  const_iterator end() const { return Base::end(); }
  reverse_iterator rbegin() { return Touch(), Base::rbegin(); }
  const_reverse_iterator rbegin() const { return Base::rbegin(); }
  reverse_iterator rend() { return Touch(), Base::rend(); }
  const_reverse_iterator rend() const { return Base::rend(); }
  MessageSegment* data() { return Touch(), Base::data(); }
  const MessageSegment* data() const { return Base::data(); }

  template <class... A>
  void push_back(A&&... a) {
    Touch();
    Base::push_back(std::forward<A>(a)...);
  }
  template <class... A>
  reference emplace_back(A&&... a) {
    Touch();
    return Base::emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  iterator insert(A&&... a) {
    Touch();
    return Base::insert(std::forward<A>(a)...);
  }
  template <class... A>
  iterator emplace(A&&... a) {
    Touch();
    return Base::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  iterator erase(A&&... a) {
    Touch();
    return Base::erase(std::forward<A>(a)...);
  }
  template <class... A>
  void assign(A&&... a) {
    Touch();
    Base::assign(std::forward<A>(a)...);
  }
  template <class... A>
  void resize(A&&... a) {
    Touch();
    Base::resize(std::forward<A>(a)...);
  }
  void pop_back() {
    Touch();
    Base::pop_back();
  }
  void clear() noexcept {
    Touch();
    Base::clear();
  }
  void swap(Message& other) noexcept {
    Touch();
    other.Touch();
    Base::swap(other);
  }

  // Each text segment escaped, every other segment as its CQ code, in order.
  std::string CQString() const;
  // The "text" values of the text segments, unescaped, in order.
  std::string ExtractPlainText() const;

 private:
  uint64_t version_ = 0;
};

// Escaping of CQ code text. Each replaces every occurrence, one rule after
// the other, "&" first when escaping and last when unescaping.
std::string EscapeCQText(std::string_view text);
std::string UnescapeCQText(std::string_view text);
std::string EscapeCQCodeText(std::string_view text);
std::string UnescapeCQCodeText(std::string_view text);

// Reads raw as one JSON value: an array gives one segment per element, any
// other value is taken as CQ code text (a string's content, a number's
// literal, true/false, an object's JSON text; null or empty input is empty).
// Input that is not JSON gives an empty message. Each reader stops after
// maxSegments segments.
inline constexpr std::size_t kAllSegments = static_cast<std::size_t>(-1);
Message ParseMessage(std::string_view raw, std::size_t maxSegments = kAllSegments);
// The same over an already parsed value.
Message ParseMessageValue(const Json& value, std::size_t maxSegments = kAllSegments);
// One segment per element; a missing type or data gives an empty one.
Message ParseMessageFromArray(const Json& array, std::size_t maxSegments = kAllSegments);
// Parses CQ code text; an unterminated code ends the message.
Message ParseMessageFromString(std::string_view text, std::size_t maxSegments = kAllSegments);

// The text of a JSON value as segment data holds it: a string's content, a
// number's or boolean's literal, the empty text for null, else its JSON text.
std::string JsonText(const Json& value);

// Segment builders for the catalogue of segments the bot sends.
template <class... T>
MessageSegment Text(const T&... values) {
  return MessageSegment("text", SegmentData("text", Sprint(values...)));
}
MessageSegment At(int64_t qq);
MessageSegment Image(std::string file);
MessageSegment Record(std::string file);

void to_json(Json& j, const MessageSegment& segment);
void to_json(Json& j, const Message& message);

// Implementation of the templates above.

template <class T>
std::string ToText(const T& value) {
  if constexpr (detail::kIsText<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return nlohmann::json(static_cast<double>(value)).dump();
  } else {
    static_assert(sizeof(T) == 0, "no default text form for this type");
  }
}

template <class... T>
std::string Sprint(const T&... values) {
  if constexpr (sizeof...(T) == 0) {
    return {};
  } else {
    std::string out;
    bool previousIsText = true;  // no space before the first value
    (
        [&](const auto& v) {
          constexpr bool isText = detail::kIsText<std::decay_t<decltype(v)>>;
          if (!isText && !previousIsText) out.push_back(' ');
          out += ToText(v);
          previousIsText = isText;
        }(values),
        ...);
    return out;
  }
}

}  // namespace vantle::message
