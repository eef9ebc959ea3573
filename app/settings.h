// The settings file: config.toml in the working directory, optional. Each
// section belongs to one concern; an unknown section or key, or a value of
// the wrong type, is an error, so a typo never silently falls back to a
// default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantle::app {

struct OneBotSettings {
  std::string Url = "ws://127.0.0.1:6700/";
  std::string AccessToken;  // a secret: never logged or shown
};

struct MepoSettings {
  // Where the persona's pictures and voice clips are served; the OneBot
  // implementation fetches them. Always ends with "/".
  std::string AssetUrl = "http://127.0.0.1:8000/mepo/";
};

struct Settings {
  OneBotSettings OneBot;
  MepoSettings Mepo;
};

// Reads the file into out, over the defaults already there. A missing file
// changes nothing. On failure returns one line naming the file, the key (or
// the place) and the problem; it never quotes a value.
std::optional<std::string> LoadSettings(const std::filesystem::path& path, Settings& out);

}  // namespace vantle::app
