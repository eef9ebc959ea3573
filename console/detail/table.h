// The routes added by AddApi, for the server.
#pragma once

#include <map>
#include <string>

#include "console/routes.h"

namespace vantle::console::detail {

// Path, then method, to its handler. Filled at start-up, read on the loop.
std::map<std::string, std::map<std::string, ApiHandler>, std::less<>>& Routes();

}  // namespace vantle::console::detail
