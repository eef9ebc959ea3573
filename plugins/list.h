// The program's plugins, made from the list in plugins/CMakeLists.txt.
#pragma once

#include <vector>

#include "vantle/declare.h"

namespace vantle::plugins {

// Every plugin's declaration, in start-up order. The first call also
// declares their parts (vantle::DeclareParts), before any setting is read.
const std::vector<PluginInfo>& All();

}  // namespace vantle::plugins
