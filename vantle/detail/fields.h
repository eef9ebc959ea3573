// The field tables that both event decoders fill records by: the one that
// reads a parsed tree (decode.cpp) and the one that reads an event straight
// from its text (read_straight.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vantle/json.h"
#include "vantle/text/text.h"
#include "vantle/types.h"

namespace vantle::detail {

// Deeper documents are not OneBot's and would only risk the stack of the
// code that renders them.
inline constexpr int kMaxDepth = 64;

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

// Field names are lower case, as OneBot sends them: the exact name is
// looked for first, and a name in other case only when it has capitals.
template <class T>
const Field<T>* fieldFor(std::span<const Field<T>> fields, std::string_view key) {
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

template <class T, std::size_t N>
const Field<T>* fieldFor(const Field<T> (&fields)[N], std::string_view key) {
  return fieldFor(std::span<const Field<T>>(fields), key);
}

inline bool hasCapital(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The text of the last member named key in an object's text, as the tree
// keeps the last of equal names; the first, when names are known unique.
std::string_view memberText(std::string_view raw, std::string_view key, bool namesUnique);

// The fields of an event and of its sender.
std::span<const Field<Event>> EventFields();
std::span<const Field<User>> UserFields();

}  // namespace vantle::detail
