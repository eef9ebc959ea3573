// The persona 棠棠: fixed words answered with short fixed texts, each with a
// chance of 80 in 100, most only when addressed to the bot. A group's admins
// switch it on and off there, super users everywhere, independently of MEPO.
#pragma once

#include <atomic>
#include <memory>

#include "plugins/common/clock.h"
#include "plugins/common/persona.h"
#include "vantle/plugin.h"

namespace tangtang {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "棠棠";

struct Options {
  // The chance rule's draws and the picks between two replies.
  std::shared_ptr<utils::Random> Random = utils::SystemRandom();
};

// The persona's on/off switch, on at start.
using Switch = utils::PersonaSwitch;

// Passes while the switch is on in the event's chat.
vantle::Rule TangTangSwitch(std::shared_ptr<const Switch> awake);
// Draws from 0 to 99 at each evaluation and passes when the draw is below
// percent. A failed draw is a failed rule: the matcher neither answers nor
// blocks.
vantle::Rule TangTangChance(int percent, std::shared_ptr<utils::Random> random);

// Registers the persona's matchers on the "棠棠" part of engine. Each call has its own switch,
// on at start, shared by the rules and handlers it registers.
void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace tangtang
