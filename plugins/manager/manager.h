// The group manager: chat commands that become OneBot group actions, the two
// reminder commands (run by the timer module), and the greeting and farewell
// on member notices.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "plugins/timer/timer.h"
#include "vantle/engine.h"

namespace manager {

// Registers the twenty matchers on engine, in their order. The reminder
// commands use timers, which the caller has started.
void Register(vantle::Engine& engine, std::shared_ptr<timer::Module> timers);

// Base-10 text to a signed 64-bit number; a text that does not convert gives
// 0 and one out of range the nearest limit.
int64_t strToInt(std::string_view text);

// The ban length in seconds for a number and a unit ("天", "小时", minutes
// otherwise), at most 43199 minutes.
int64_t banSeconds(std::string_view number, std::string_view unit);

// The help text of the plugin.
const char* HelpText();

}  // namespace manager
