// Ending the waits for later events, for the stop of the bot.
#pragma once

#include <cstddef>

namespace vantle::detail {

// Ends every wait now, as its time limit would (the stop of the bot), and
// every wait made while held stays until AllowWaits: handlers that go on
// during the stop see their waits end at once. On the loop.
void EndWaits();
void AllowWaits();
// Waits under way; on the loop.
std::size_t WaitsUnderWay();

}  // namespace vantle::detail
