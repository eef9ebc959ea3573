// The chat plugin: name calls, pokes and the group air-conditioner, then the
// learned Q&A replies with their three stores.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "plugins/common/clock.h"
#include "vantle/plugin.h"

namespace chat {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "问答";

struct Options {
  // The working directory, absolute and ending in "/" (botPath); empty means
  // the process's working directory at registration.
  std::string BotPath;
  std::shared_ptr<utils::Random> Random = utils::SystemRandom();
  // The pause before the name-call and poke replies.
  std::chrono::milliseconds ReplyPause{1000};
  // The monotonic time of the poke limiters.
  ttl::NowFunc Now = ttl::SteadyNow;
  // The local time that names a damaged Q&A store file when it is put aside.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  // The limit of one picture download while a reply is taught; 0 waits
  // without limit.
  std::chrono::milliseconds DownTimeout{60000};
};

// Registers every matcher of the plugin on engine, in start-up order, and
// loads the stores. The plugin's state lives as long as its matchers.
void Register(vantle::Engine& engine, const Options& options = {});

// The two halves, in the order Register calls them.
void RegisterReactions(vantle::Engine& engine, const Options& options);
void RegisterLearn(vantle::Engine& engine, const Options& options);

}  // namespace chat
