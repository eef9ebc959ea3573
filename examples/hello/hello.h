// A template plugin: a greeting with a setting, a question that waits for
// the user's answer, and a small store kept on disk.
//
//   问好        greets the sender, by the name it was told if any
//   记住我       asks the sender's name and keeps it
#pragma once

#include <chrono>
#include <string>

#include "vantle/plugin.h"

namespace hello {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "问好";

struct Options {
  std::string Greeting = "你好";
  // How long 记住我 waits for the name.
  std::chrono::seconds AskLimit{60};
  std::string Path = "data/hello/names.json";
};

// The [hello] section of the settings file.
vantle::settings::Section Settings();
Options OptionsFrom(const vantle::settings::Values& values);

void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace hello
