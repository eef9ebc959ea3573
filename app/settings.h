// The settings file: config.toml in the working directory unless
// VANTLE_CONFIG names another, optional. Its sections are declared by their
// owners (the program's [onebot], the network layer's [http], each plugin's
// own); an unknown section or key, a value of the wrong type or a refused
// value is an error, so a typo never silently falls back to a default.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/engine.h"
#include "vantle/settings.h"

namespace vantle::app {

class Settings;

// One plugin of the program.
struct Plugin {
  std::string Name;
  // Its section of the settings file; unset for a plugin without one.
  std::function<settings::Section()> Settings;
  // Registers its matchers, given its section's values (empty without one).
  std::function<void(Engine&, const settings::Values&)> Register;
  // Instead of the two above, for a plugin that reads several sections (its
  // own and those of the parts it builds on): every section it declares, and
  // a Register that reads each by name.
  std::function<std::vector<settings::Section>()> Sections = nullptr;
  std::function<void(Engine&, const app::Settings&)> RegisterWith = nullptr;
};

// The plugin list, in start-up order (app/plugins.cpp).
const std::vector<Plugin>& Plugins();

// Every section the file may hold: [onebot], [http], then the plugins'.
const std::vector<settings::Section>& Declarations();

// The values of every declared section.
class Settings {
 public:
  // Every section of Declarations() at its defaults.
  Settings();
  // Every section of these at its defaults; the file is checked against them.
  explicit Settings(std::vector<settings::Section> sections);

  const std::vector<settings::Section>& Sections() const { return declared_; }

  // The section's values; a section that is not declared is a fault of the
  // program and throws std::logic_error.
  const settings::Values& Of(std::string_view section) const;
  settings::Values& Of(std::string_view section);

 private:
  std::vector<settings::Section> declared_;
  std::map<std::string, settings::Values, std::less<>> sections_;
};

// VANTLE_CONFIG when set and not empty, else "config.toml".
std::filesystem::path SettingsPath();

// Reads the file into out, over the values already there. A missing file
// changes nothing. On failure returns one line naming the file, the place or
// the key and the kind of problem, and leaves out as it was; the line never
// holds any part of a value.
std::optional<std::string> LoadSettings(const std::filesystem::path& path, Settings& out);

}  // namespace vantle::app
