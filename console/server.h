// The console's HTTP server: on the loop, off unless [console] listen is set.
#pragma once

#include <optional>
#include <string>

#include "console/options.h"

namespace vantle::console {

// Checks the options, binds and starts listening on the loop; one line
// saying why when it cannot (the caller ends the program with status 2).
// From the loop thread, or before the loop runs.
std::optional<std::string> Start(const Options& options);

// The port it listens on (the one the system chose for port 0); 0 when off.
unsigned short Port();

// Closes the listener and every connection; Publish does nothing after it.
// On the loop.
void Stop();

// A new one-time sign-in code (see SignInCodes), for a super user who asked
// in a private chat; nullopt when the console is off or needs no password.
// The code is shown to that user once and never logged. On the loop.
std::optional<std::string> NewSignInCode();

}  // namespace vantle::console
