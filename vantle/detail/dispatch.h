// The event processor: what the connections hand their event frames to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "vantle/detail/driver.h"
#include "vantle/types.h"

namespace vantle::detail {

// Processes one event frame, on the loop: decodes and classifies it,
// prepares a message event and walks the matcher list. Plain rules run
// before it returns; from the first rule that waits or the first handler the
// walk goes on as a coroutine of the loop, and this returns at its first
// wait. A failure anywhere ends this event alone, with one error line; it
// never escapes.
void processEvent(Frame frame, std::shared_ptr<APICaller> caller);
// The same for a caller that holds only the frame's text.
void processEvent(std::string_view frame, std::shared_ptr<APICaller> caller);
// Events whose walk went on as a coroutine and has not ended (handlers
// waiting for answers); from any thread.
std::size_t EventsInFlight();
// Those of them parked in a wait for later events (a Get, a Next): they
// need an event, not an answer, to go on, so the event bound leaves them
// out. From any thread.
std::size_t EventsWaiting();

// Parses the message of a "message" event into segments, logs it and decides
// whether it is addressed to the bot (removing the mention or nickname).
// Throws when the event has no sender.
// False, leaving it unprepared, for a message another of the bot's accounts
// handles (ForAnotherAccount).
bool preprocessMessageEvent(vantle::Event& event);

// Processes an event that the bound of events under way keeps from the
// matchers, for the waits alone: a wait needs an event to end, and taking
// one holds nothing. On the loop.
void DispatchToWaits(Frame frame, std::shared_ptr<APICaller> caller);

// Tells the dispatcher which parts are off for an event: a set of PartBit
// bits, asked once per event before the walk; the matchers of a part that is
// off are passed over as if their rules failed. Set once at start, before the
// first event (a later call replaces the function for the events after it;
// the old one is kept, since a walk may still be asking it). It must be
// cheap and must not throw; unset, nothing is off.
using PartsOff = std::function<std::uint64_t(const vantle::Event&)>;
void SetPartsOff(PartsOff partsOff);
// The function set last; null when none is.
const PartsOff* CurrentPartsOff();

}  // namespace vantle::detail
