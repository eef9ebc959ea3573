// Callers that answer the bot's calls inside the process, for chats that
// reach no real account (the console's sandbox).
#pragma once

#include "vantle/context.h"
#include "vantle/types.h"

namespace utils {

// What such a caller derives from, so that a plugin can tell its events
// apart: work that outlives the event and later reaches whichever bot is
// connected (a stored reminder) must not be set from there.
class SandboxCaller : public vantle::APICaller {};

// True when the event of ctx came through a sandbox caller.
bool FromSandbox(const vantle::Ctx& ctx);

}  // namespace utils
