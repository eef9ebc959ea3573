// Changes to the settings file made from outside the program's start (the
// console's settings page): the file keeps its comments, its order and every
// line that no change touches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantle/settings.h"

namespace vantle::console {

struct SettingChange {
  std::string Section;
  std::string Key;
  settings::Value Value;
};

// Puts each change into text: the value of a key the text has is replaced
// where it stands (its line's comment stays); a key it lacks is added below
// its section's last key, a section it lacks at the end. The value's type is
// not checked here. One line saying why when the text cannot be edited so
// (not TOML, a section written inline or as dotted keys); never holds a value.
std::optional<std::string> EditSettingsText(std::string& text,
                                            const std::vector<SettingChange>& changes,
                                            const std::string& file);

// Edits the file at path, checks the result by the rules of a start (every
// declared section, the console's options), and replaces the file atomically
// with its permission bits kept. On any failure the file stays as it was and
// the line says why, without any value.
std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::vector<SettingChange>& changes);

}  // namespace vantle::console
