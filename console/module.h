// The console as a module of its own (vantle_console.so), which the program
// opens only when [console] listen is set: a bot without the console maps
// none of its code. The module is built from the same objects as the static
// library the tests link, and binds to the program's engine, driver and
// plugins, and to its one copy of their shared state, when it is opened.
#pragma once

#include <string>

#include "console/options.h"

namespace vantle::console {

// Bumped whenever the entry below changes: a module from another build is
// refused rather than called wrongly.
inline constexpr int kModuleVersion = 2;
inline constexpr char kModuleEntry[] = "vantle_console_module";
inline constexpr char kModuleFile[] = "vantle_console.so";

// Adds the pages' and the sandbox's routes and starts the server; false with
// the line saying why when it cannot (the program then ends with status 2).
// Before the loop runs.
using ModuleEntry = bool (*)(int version, const Options& options, std::string& error);

}  // namespace vantle::console
