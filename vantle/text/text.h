// Small text helpers shared by the framework and the plugins: UTF-8
// sequences, ASCII case folding, trimming and decimal integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::text {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0
// when none does: overlong forms, surrogates, values past U+10FFFF and cut
// sequences are not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The code points of s; each byte that does not begin a valid sequence reads
// as U+FFFD, so every later character keeps its place.
std::u32string DecodeUtf8(std::string_view s);

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerAscii(std::string_view s);
// Equal regardless of ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// s without the given characters at its start, its end, or both.
std::string_view TrimLeft(std::string_view s, std::string_view chars = " ");
std::string_view TrimRight(std::string_view s, std::string_view chars = " ");
inline constexpr std::string_view kSpace = " \t\r\n";
std::string_view TrimSpace(std::string_view s);

struct IntOptions {
  bool AllowPlus = false;  // a leading "+" (never followed by "-")
  bool Saturate = false;   // out of range gives the nearest limit instead of nothing
};
// A whole text of decimal digits with an optional leading "-"; nothing for
// any other text.
std::optional<int64_t> ParseInt64(std::string_view s, IntOptions options = {});

// Equal texts, compared in a time that depends on their lengths alone: for
// passwords and tokens.
bool SameSecret(std::string_view a, std::string_view b);

// Each byte as two hex digits, lower or upper case.
std::string HexEncode(std::string_view bytes, bool upper = false);

// A URL query's or form's value decoded: "%XX" as its byte, "+" as a blank;
// a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace vantle::text
