// Starting the engine and reaching connected bots from outside any event.
#pragma once

#include <cstdint>
#include <functional>

#include "vantle/context.h"
#include "vantle/types.h"

namespace vantle {

// Stores config as the running configuration, then connects each driver in
// list order (each Connect blocks until its connection is open) and starts a
// task that listens on it. Returns once every driver listens.
void Run(Config config);

// Calls visit once for each connected bot, in no fixed order, with a context
// that has that bot's caller and no event; stops when visit returns false.
// To Send on it, give it an Event that names the target group or user first.
void RangeBot(const std::function<bool(int64_t, Ctx&)>& visit);

}  // namespace vantle
