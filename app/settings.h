// The settings file: config.toml in the working directory unless
// VANTLE_CONFIG names another, optional. Its sections are declared by their
// owners (the program's [onebot], the network layer's [http], each plugin's
// own); an unknown section or key, a value of the wrong type or a refused
// value is an error, so a typo never silently falls back to a default.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/declare.h"
#include "vantle/engine.h"
#include "vantle/settings.h"

namespace vantle::app {

// Every section the file may hold: [onebot], [http], then the plugins'.
const std::vector<settings::Section>& Declarations();

// The values of every declared section.
class Settings : public settings::Sections {
 public:
  // Every section of Declarations() at its defaults.
  Settings();
  // Every section of these at its defaults; the file is checked against them.
  explicit Settings(std::vector<settings::Section> sections);

  const std::vector<settings::Section>& Sections() const { return declared_; }

  // The section's values; a section that is not declared is a fault of the
  // program and throws std::logic_error.
  const settings::Values& Of(std::string_view section) const override;
  settings::Values& Of(std::string_view section);

 private:
  std::vector<settings::Section> declared_;
  std::map<std::string, settings::Values, std::less<>> sections_;
};

// The [onebot] settings: where and how the OneBot side is dialled.
struct OneBotOptions {
  std::string Url = "ws://127.0.0.1:6700/";
  std::vector<std::string> Urls;  // Url's addresses, one a line
  std::string Listen;
  std::string AccessToken;
  std::chrono::seconds IdleTimeout{60};
  // How the bot's files go to the implementation: "auto", "file" or
  // "base64" (vantle/media.h), and the largest sent inline.
  std::string Media = "auto";
  std::size_t MediaLimit = 4u << 20;
};
settings::Section OneBotSettings();
OneBotOptions OneBotOptionsFrom(const settings::Values& values);

// What a start refuses in settings that read well (status 2): a OneBot
// listener anyone could reach without a token, console options it cannot
// use. The line saying why; nullopt when a start takes them.
std::optional<std::string> CheckStart(const Settings& settings);

// The [log] settings: the least level written.
struct LogOptions {
  std::string Level = "debug";
};
settings::Section LogSettings();
LogOptions LogOptionsFrom(const settings::Values& values);

// VANTLE_CONFIG when set and not empty, else "config.toml".
std::filesystem::path SettingsPath();

// Reads the file into out, over the values already there. A missing file
// changes nothing. On failure returns one line naming the file, the place or
// the key and the kind of problem, and leaves out as it was; the line never
// holds any part of a value.
std::optional<std::string> LoadSettings(const std::filesystem::path& path, Settings& out);
// The same for the text of a settings file named file (for the error line).
std::optional<std::string> ReadSettingsText(const std::string& text, const std::string& file,
                                            Settings& out);

}  // namespace vantle::app
