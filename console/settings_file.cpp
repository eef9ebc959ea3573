#include "console/settings_file.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "app/settings.h"
#include "console/options.h"
#include "plugins/common/files.h"

namespace vantle::console {
namespace {

// The byte offset of toml++'s (line, column), both from 1, the column in
// code points; npos when the text has no such place.
std::size_t offsetOf(const std::string& text, std::size_t line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string::npos) return std::string::npos;
    ++at;
  }
  for (std::size_t c = 1; c < column; ++c) {
    if (at >= text.size() || text[at] == '\n') return std::string::npos;
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// The start of the line after the one at offset (the text's end for its
// last line, a newline added when it has none).
std::size_t afterLine(std::string& text, std::size_t offset) {
  std::size_t end = text.find('\n', offset);
  if (end != std::string::npos) return end + 1;
  text += '\n';
  return text.size();
}

// A basic string, as the example file writes them.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string tomlText(const settings::Value& value) {
  std::ostringstream out;
  if (const auto* s = std::get_if<std::string>(&value)) {
    out << quoted(*s);
  } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
    out << *n;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out << (*b ? "true" : "false");
  } else {
    out << toml::value<double>(std::get<double>(value));
  }
  return out.str();
}

std::optional<std::string> editOne(std::string& text, const SettingChange& change,
                                   const std::string& file) {
  toml::table parsed;
  try {
    parsed = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    return file + ":" + std::to_string(e.source().begin.line) + ": not valid TOML";
  }
  const std::string dotted = change.Section + "." + change.Key;
  const std::string line = change.Key + " = " + tomlText(change.Value) + "\n";
  toml::node* section = parsed.get(change.Section);
  if (section == nullptr) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "\n[" + change.Section + "]\n" + line;
    return std::nullopt;
  }
  toml::table* table = section->as_table();
  if (table == nullptr) return file + ": " + change.Section + " is not a section";
  const auto& begin = table->source().begin;
  const std::size_t header = offsetOf(text, begin.line, begin.column);
  if (table->is_inline() || header == std::string::npos || text[header] != '[') {
    return file + ": [" + change.Section +
           "] is written inline or as dotted keys; change it in the file itself";
  }
  if (toml::node* node = table->get(change.Key)) {
    const auto& region = node->source();
    const std::size_t from = offsetOf(text, region.begin.line, region.begin.column);
    const std::size_t to = offsetOf(text, region.end.line, region.end.column);
    if (from == std::string::npos || to == std::string::npos || to < from) {
      return file + ": " + dotted + " cannot be found in the text";
    }
    text.replace(from, to - from, tomlText(change.Value));
    return std::nullopt;
  }
  // Below the section's last key, or its header when it has none.
  std::size_t lastLine = begin.line;
  for (const auto& [name, node] : *table) {
    lastLine = std::max<std::size_t>(lastLine, node.source().end.line);
  }
  const std::size_t lineStart = offsetOf(text, lastLine, 1);
  if (lineStart == std::string::npos) return file + ": " + dotted + " cannot be placed";
  text.insert(afterLine(text, lineStart), line);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> EditSettingsText(std::string& text,
                                            const std::vector<SettingChange>& changes,
                                            const std::string& file) {
  std::string edited = text;
  // Parsed again after each change, so each finds the places as they are.
  for (const SettingChange& change : changes) {
    if (auto error = editOne(edited, change, file)) return error;
  }
  text = std::move(edited);
  return std::nullopt;
}

std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::vector<SettingChange>& changes) {
  const std::string file = path.string();
  std::string text;
  unsigned mode = 0600;  // a new file may come to hold secrets
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return file + ": cannot be read";
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (auto error = EditSettingsText(text, changes, file)) return error;
  app::Settings next;
  if (auto error = app::ReadSettingsText(text, file, next)) return error;
  if (auto error = Check(OptionsFrom(next.Of("console")))) return error;
  if (auto error = utils::WriteFileAtomic(file, text, nullptr, mode)) return error;
  return std::nullopt;
}

}  // namespace vantle::console
