// Starting the engine and reaching connected bots from outside any event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vantle/context.h"
#include "vantle/types.h"

namespace vantle {

// Stores config as the running configuration, then starts each driver in
// list order on the loop: it dials, and hands every event to the dispatcher
// there. Returns at once; the loop runs them (loop::Run in the program).
void Run(Config config);

// Calls visit once for each connected bot, in no fixed order, with a context
// that has that bot's caller and no event; stops when visit returns false.
// To Send on it, give it an Event that names the target group or user first.
void RangeBot(const std::function<bool(int64_t, Ctx&)>& visit);

// The caller of a connected account that is a member of the group, known
// from the accounts' group lists (asked when first needed, then kept by the
// accounts' own join and leave notices); else of any connected account; null
// while none is. With one account connected it asks nothing.
Task<std::shared_ptr<APICaller>> CallerForGroup(int64_t group);

}  // namespace vantle
