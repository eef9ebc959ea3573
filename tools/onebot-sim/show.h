// How the console shows messages and people.
#pragma once

#include <cstdint>
#include <string>

#include "tools/onebot-sim/sim.h"

namespace onebot_sim {

// A message (CQ code text, a segment array or one segment object) for a
// person to read: text as it is, other segments as short labels such as
// "[图片 <url or file>]", "[@<name>]", "[音乐 <title> <url>]". Group 0 is a
// private chat; it decides whose names mentions show.
std::string ShowMessage(const Json& message, const World& world, int64_t group);

// "<name>(<number>)", the name as the chat shows it.
std::string ShowUser(const World& world, int64_t group, int64_t user);

}  // namespace onebot_sim
