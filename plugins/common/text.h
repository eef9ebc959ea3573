// Text helpers the plugins share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantle/plugin.h"

namespace utils {

// Every occurrence of from replaced by to, left to right, in one pass; the
// replacements are not searched again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// Capture i of the regex rule ("regex_matched": 0 the whole match, then the
// groups), or the empty text when there is none.
const std::string& Capture(const vantle::Ctx& ctx, std::size_t i);

}  // namespace utils
