// The group manager: chat commands that become OneBot group actions, the two
// reminder commands (run by the timer module), and the greeting and farewell
// on member notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "plugins/timer/timer.h"
#include "vantle/plugin.h"

namespace manager {

// The names under which users switch the plugin's parts per chat
// (Engine::Part): the commands, and the reminders apart from them.
inline constexpr char kPart[] = "群管";
inline constexpr char kRemindersPart[] = "提醒";

// Registers the twenty matchers on engine, in their order. The reminder
// commands use timers, which the caller has started.
void Register(vantle::Engine& engine, std::shared_ptr<timer::Module> timers);

// The reminder command's phrase ("在5月每周一的8点0分时提醒大家开会") read as
// the command reads it, for group: none when the phrase is not the command;
// the Timer's enable is false when a part of it is invalid.
std::optional<timer::Timer> ParseReminder(std::string_view phrase, int64_t group,
                                          const timer::Printer& print = timer::StdoutPrinter());

// The timer module of the last Register; null before it. Any thread.
std::shared_ptr<timer::Module> Timers();

// Base-10 text to a signed 64-bit number; a text that does not convert gives
// 0 and one out of range the nearest limit.
int64_t strToInt(std::string_view text);

// The ban length in seconds for a number and a unit ("天", "小时", minutes
// otherwise), at most 43199 minutes.
int64_t banSeconds(std::string_view number, std::string_view unit);

// The help text of the plugin.
const char* HelpText();

}  // namespace manager
