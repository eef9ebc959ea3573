#include "app/settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantle::app {
namespace {

// One key of the file and where its value goes.
struct Key {
  std::string_view section;
  std::string_view name;
  toml::node_type type;
  std::function<void(Settings&, const toml::node&)> set;
};

template <class Section>
Key textKey(std::string_view section, std::string_view name, Section Settings::*part,
            std::string Section::*field) {
  return {section, name, toml::node_type::string, [part, field](Settings& s, const toml::node& n) {
            s.*part.*field = std::string(*n.value<std::string_view>());
          }};
}

const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      textKey("onebot", "url", &Settings::OneBot, &OneBotSettings::Url),
      textKey("onebot", "access_token", &Settings::OneBot, &OneBotSettings::AccessToken),
      textKey("mepo", "asset_url", &Settings::Mepo, &MepoSettings::AssetUrl),
  };
  return table;
}

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "nothing";
  }
}

bool knownSection(std::string_view section) {
  for (const Key& key : keys()) {
    if (key.section == section) return true;
  }
  return false;
}

const Key* findKey(std::string_view section, std::string_view name) {
  for (const Key& key : keys()) {
    if (key.section == section && key.name == name) return &key;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The dotted key written on a line of the file ("section.key"), for naming
// the key of a syntax error; empty when the line is not "key = ...".
std::string keyAtLine(const std::filesystem::path& path, std::size_t lineNumber) {
  std::ifstream in(path);
  std::string line, section;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    std::string_view t = trim(line);
    if (n == lineNumber) {
      auto eq = t.find('=');
      if (eq == std::string_view::npos) return "";
      std::string_view key = trim(t.substr(0, eq));
      bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      });
      if (!bare) return "";
      return section.empty() ? std::string(key) : section + "." + std::string(key);
    }
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') {
      section = std::string(trim(t.substr(1, t.size() - 2)));
    }
  }
  return "";
}

}  // namespace

std::optional<std::string> LoadSettings(const std::filesystem::path& path, Settings& out) {
  const std::string file = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;

  toml::table root;
  try {
    root = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::string key = keyAtLine(path, at.line);
    return file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
           (key.empty() ? "" : key + ": ") + std::string(e.description());
  }

  Settings next = out;
  for (const auto& [sectionName, sectionNode] : root) {
    std::string_view section = sectionName.str();
    if (!sectionNode.is_table()) {
      return file + ": unknown key " + std::string(section) + " (settings belong in sections)";
    }
    if (!knownSection(section)) return file + ": unknown section [" + std::string(section) + "]";
    for (const auto& [keyName, value] : *sectionNode.as_table()) {
      std::string dotted = std::string(section) + "." + std::string(keyName.str());
      const Key* key = findKey(section, keyName.str());
      if (key == nullptr) return file + ": unknown key " + dotted;
      if (value.type() != key->type) {
        return file + ": " + dotted + " must be " + std::string(typeName(key->type)) + ", not " +
               std::string(typeName(value.type()));
      }
      key->set(next, value);
    }
  }
  if (!next.Mepo.AssetUrl.ends_with('/')) next.Mepo.AssetUrl += '/';
  out = std::move(next);
  return std::nullopt;
}

}  // namespace vantle::app
