// Segment builders the plugins share.
#pragma once

#include <string>

#include "vantle/plugin.h"

namespace msgext {

// A mention of everybody: an "at" segment whose "qq" is "all".
inline vantle::message::MessageSegment AtAll() {
  return vantle::message::MessageSegment{"at", {{"qq", "all"}}};
}

// A picture the OneBot side must fetch afresh: "file" and "cache" "0".
inline vantle::message::MessageSegment ImageNoCache(std::string file) {
  return vantle::message::MessageSegment{"image", {{"file", std::move(file)}, {"cache", "0"}}};
}

}  // namespace msgext
