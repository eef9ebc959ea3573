// What a plugin declares of itself, once, in its own folder: its name, the
// parts users switch on and off per chat, the sections of the settings file
// it reads and how it registers. The program's plugin list
// (plugins/CMakeLists.txt) names the folders; nothing else lists plugins.
//
//   VANTLE_PLUGIN(hello) {
//     return {.Name = "hello",
//             .Parts = {{.Name = hello::kPart, .Help = "问好", .Listed = 1200}},
//             .Sections = {hello::Settings()},
//             .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
//               hello::Register(e, hello::OptionsFrom(s.Of("hello")));
//             }};
//   }
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vantle/engine.h"
#include "vantle/settings.h"

namespace vantle {

// One name under which users switch a part of a plugin (Engine::Part).
struct PartInfo {
  std::string Name;
  // What the part does, in a few words: shown beside the name where the
  // parts are listed for the owner (the console's switch table).
  std::string Help;
  // Where `功能列表` and the console list the part among all parts, lowest
  // first; a new plugin takes a number after the last one in use.
  int Listed = 1000;
};

struct PluginInfo {
  // The plugin's name in log lines; its settings sections have their own.
  std::string Name;
  // The parts it registers on engine.Part(...), each named here once.
  std::vector<PartInfo> Parts;
  // The sections of the settings file it reads: its own and those of the
  // plugins it builds on; checked at start like every other section.
  std::vector<settings::Section> Sections;
  // Registers its matchers, given the values of every declared section. Runs
  // once at start, in the plugin list's order, before the first event.
  std::function<void(Engine&, const settings::Sections&)> Register;
};

// Every plugin's parts, as the plugin list declares them before the
// settings are read; later calls replace the earlier list. From any thread.
void DeclareParts(std::vector<PartInfo> parts);
// The declared parts, by Listed (the list's order among equal numbers).
std::vector<PartInfo> DeclaredParts();

}  // namespace vantle

// Defines the declaration of the plugin in folder plugins/<name>: the list
// made from plugins/CMakeLists.txt calls it.
#define VANTLE_PLUGIN(name) ::vantle::PluginInfo VantlePlugin_##name()
