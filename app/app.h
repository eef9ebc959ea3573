// The program: built-in defaults, the banner, the plugins in their start-up
// order, the help menu.
#pragma once

#include <string>

#include "app/settings.h"

namespace vantle::app {

// The banner written to standard output at start, each line ending in "\n".
std::string Banner();
// The help menu's answer.
std::string HelpText();
// Registers the help menu on the default engine.
void RegisterHelp();
// Registers every plugin of the list on the default engine, in its order,
// each with its section's values.
void RegisterPlugins(const Settings& settings);

// The whole program; returns only on a settings error (status 2). SIGTERM
// and SIGINT stop it in order and end the process with status 0. A restart
// asked from the console stops it the same way and then runs the program
// again in the same process, with the same arguments.
int Main(int argc, char** argv);

}  // namespace vantle::app
