// Small helpers shared by the page routes.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/routes.h"
#include "vantle/text/text.h"

namespace vantle::console::detail {

inline ApiReply Error(int status, std::string text) {
  return {status, nlohmann::json{{"error", std::move(text)}}};
}

// A member of the body: the text, or none when it is missing or no text.
inline std::optional<std::string> BodyText(const ApiRequest& r, const char* name) {
  if (!r.Body.is_object()) return std::nullopt;
  auto it = r.Body.find(name);
  if (it == r.Body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer member, given as a number or as decimal text (ids typed in a
// form); none when it is neither.
inline std::optional<int64_t> BodyInt(const ApiRequest& r, const char* name) {
  if (!r.Body.is_object()) return std::nullopt;
  auto it = r.Body.find(name);
  if (it == r.Body.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return text::ParseInt64(text::TrimSpace(it->get_ref<const std::string&>()));
  return std::nullopt;
}

inline std::optional<bool> BodyBool(const ApiRequest& r, const char* name) {
  if (!r.Body.is_object()) return std::nullopt;
  auto it = r.Body.find(name);
  if (it == r.Body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

inline std::string QueryText(const ApiRequest& r, std::string_view name) {
  auto it = r.Query.find(name);
  return it == r.Query.end() ? std::string() : it->second;
}

}  // namespace vantle::console::detail
