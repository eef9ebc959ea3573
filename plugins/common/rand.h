// Segments drawn at random from fixed pools, as the personas and the small
// chat reactions answer. Header-only, so every plugin gets them through
// plugin_common without a build change.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "plugins/common/clock.h"
#include "vantle/message/message.h"

namespace utils {

// One of choices, uniformly. A single choice takes no draw, so scripted draws
// in tests go only to real choices. choices must not be empty.
inline const std::string& Pick(Random& random, std::span<const std::string> choices) {
  if (choices.size() == 1) return choices.front();
  return choices[random.Intn(choices.size())];
}

// A "text" segment holding one of texts.
inline vantle::message::MessageSegment randText(Random& random,
                                                std::span<const std::string> texts) {
  return vantle::message::Text(Pick(random, texts));
}

// An "image" segment whose file is base followed by one of files.
inline vantle::message::MessageSegment randImage(Random& random, std::string_view base,
                                                 std::span<const std::string> files) {
  return vantle::message::Image(std::string(base) + Pick(random, files));
}

// A "record" (voice clip) segment whose file is base followed by one of files.
inline vantle::message::MessageSegment randRecord(Random& random, std::string_view base,
                                                  std::span<const std::string> files) {
  return vantle::message::Record(std::string(base) + Pick(random, files));
}

}  // namespace utils
