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

// A refusal: error is its code, which scripts and tests read; message says
// it to a person, in Chinese, and is what the page shows.
inline ApiReply Error(int status, std::string code, std::string message) {
  return {status, nlohmann::json{{"error", std::move(code)}, {"message", std::move(message)}}};
}
// A failure told in the words the chat is told (already the user's
// language): the same text as code and message.
inline ApiReply Error(int status, std::string text) {
  std::string message = text;
  return Error(status, std::move(text), std::move(message));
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
