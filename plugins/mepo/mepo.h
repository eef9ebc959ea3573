// The persona MEPO: fixed words answered with texts, pictures and voice clips
// drawn from fixed pools, some by the local hour, some by chance. A group's
// admins switch it on and off there, super users everywhere, and it sleeps
// from 01:00 to 05:59.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "plugins/common/clock.h"
#include "plugins/common/persona.h"
#include "vantle/plugin.h"

namespace mepo {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "MEPO";

inline constexpr char kDefaultAssetUrl[] = "http://127.0.0.1:8000/mepo/";

struct Options {
  // Where the pictures and voice clips are served; ends with "/".
  std::string AssetBase = kDefaultAssetUrl;
  // The local hour of the greetings and of the sleeping hours.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  // The chances and the picks from the pools.
  std::shared_ptr<utils::Random> Random = utils::SystemRandom();
};

// The persona's on/off switch, on at start.
using Switch = utils::PersonaSwitch;

// Passes while the switch is on in the event's chat.
vantle::Rule MepoSwitch(std::shared_ptr<const Switch> awake);
// Fails while the local hour is 1 to 5; reads the clock at each message.
vantle::Rule MepoSleep(std::shared_ptr<utils::Clock> clock);

// The [mepo] section of the settings file.
vantle::settings::Section Settings();
// The options of the section's values; the other options keep their defaults.
Options OptionsFrom(const vantle::settings::Values& values);

// Registers the persona's matchers on the "MEPO" part of engine. Each call
// has its own switch,
// on at start, shared by the rules and handlers it registers.
void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace mepo
