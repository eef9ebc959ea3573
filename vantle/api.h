// OneBot API calls. The calls themselves are methods of Ctx (context.h); this
// header adds the forms that do not need a context.
#pragma once

#include <string>

#include "vantle/context.h"

namespace vantle {

// How a sent message appears in the log: a text as it is, a message as its CQ
// string, a segment as its CQ code, a segment list as its JSON text.
std::string MessageLogForm(const MessageValue& message);

// The JSON form of a message value, as the "message" parameter carries it.
Json MessageJson(const MessageValue& message);

}  // namespace vantle
