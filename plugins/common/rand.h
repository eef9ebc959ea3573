// Segments drawn at random from fixed pools, as the personas and the small
// chat reactions answer. Header-only, so every plugin gets them through
// plugin_common without a build change.
//
// A pool is any sized range of texts: a constexpr array of string_view, a
// vector of strings, a braced list of string_view.
#pragma once

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "plugins/common/clock.h"
#include "vantle/plugin.h"

namespace utils {

// One of choices, uniformly. A single choice takes no draw, so scripted draws
// in tests go only to real choices. choices must not be empty.
template <class Choices>
std::string_view Pick(Random& random, const Choices& choices) {
  const auto n = static_cast<uint64_t>(std::size(choices));
  auto it = std::begin(choices);
  if (n > 1) std::advance(it, random.Intn(n));
  return std::string_view(*it);
}

// A "text" segment holding one of texts.
template <class Choices>
vantle::message::MessageSegment randText(Random& random, const Choices& texts) {
  return vantle::message::Text(Pick(random, texts));
}
inline vantle::message::MessageSegment randText(Random& random,
                                                std::initializer_list<std::string_view> texts) {
  return randText<std::initializer_list<std::string_view>>(random, texts);
}

// An "image" segment whose file is base followed by one of files.
template <class Choices>
vantle::message::MessageSegment randImage(Random& random, std::string_view base,
                                          const Choices& files) {
  return vantle::message::Image(std::string(base).append(Pick(random, files)));
}
inline vantle::message::MessageSegment randImage(Random& random, std::string_view base,
                                                 std::initializer_list<std::string_view> files) {
  return randImage<std::initializer_list<std::string_view>>(random, base, files);
}

// A "record" (voice clip) segment whose file is base followed by one of files.
template <class Choices>
vantle::message::MessageSegment randRecord(Random& random, std::string_view base,
                                           const Choices& files) {
  return vantle::message::Record(std::string(base).append(Pick(random, files)));
}
inline vantle::message::MessageSegment randRecord(Random& random, std::string_view base,
                                                  std::initializer_list<std::string_view> files) {
  return randRecord<std::initializer_list<std::string_view>>(random, base, files);
}

}  // namespace utils
