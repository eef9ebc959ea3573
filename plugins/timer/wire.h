// The reminder file's wire decoder, apart from the module that loads it: a
// file written by older versions, or damaged, is read entry by entry up to
// the damage, and fields the schema does not know are kept to be written
// back.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "plugins/timer/timer.pb.h"

namespace timer::wire {

struct Decoded {
  std::map<std::string, Timer> timers;
  std::string unknown;
  std::string error;
};

// The entries before any damage, the unknown fields (tags included) and the
// damage's description, if any.
Decoded Decode(std::string_view data);

}  // namespace timer::wire
