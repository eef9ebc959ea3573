#include "app/settings.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "console/options.h"
#include "plugins/list.h"
#include "vantle/detail/limits.h"
#include "vantle/log.h"
#include "vantle/media.h"
#include "vantle/net/http.h"

namespace vantle::app {
namespace {

const settings::Schema<OneBotOptions>& oneBotSchema() {
  static const auto s =
      settings::Schema<OneBotOptions>("onebot")
          .Texts("url", &OneBotOptions::Url,
                 "The forward websocket address of the OneBot v11 implementation, or a list of "
                 "them (one account each); [] dials none, as does leaving it out with listen set.")
          .Text("listen", &OneBotOptions::Listen,
                "HOST:PORT where implementations dial the bot by reverse websocket; empty for "
                "none. Off loopback it requires access_token.")
          .Check(
              [](const std::string& v) { return v.empty() || console::ParseListen(v).has_value(); },
              "must be an address and a port, such as 127.0.0.1:8080")
          .HeaderSecret("access_token", &OneBotOptions::AccessToken,
                        "The access token: sent when dialling, and required of the dialling "
                        "implementations; empty for none.")
          .Integer("idle_timeout", &OneBotOptions::IdleTimeout, 0, 3600,
                   "Seconds without a frame from the implementation after which the connection "
                   "is given up and dialled again; 0 never.")
          .Text("media", &OneBotOptions::Media,
                "How the bot's own files go to the implementation: auto (by path to one on "
                "loopback, inline as base64 to any other), file or base64.")
          .Check([](const std::string& v) { return MediaModeNamed(v).has_value(); },
                 "must be auto, file or base64")
          .Integer("media_limit", &OneBotOptions::MediaLimit, 1024, 64 << 20,
                   "The largest file in bytes sent inline; a larger one is answered with an "
                   "error instead.")
          .Then([](OneBotOptions& o) {
            o.Urls.clear();
            std::string_view rest = o.Url;
            while (!rest.empty()) {
              std::string_view one = rest.substr(0, rest.find('\n'));
              rest.remove_prefix(std::min(rest.size(), one.size() + 1));
              if (!one.empty()) o.Urls.emplace_back(one);
            }
          });
  return s;
}

const settings::Schema<LogOptions>& logSchema() {
  static const auto s =
      settings::Schema<LogOptions>("log")
          .Text("level", &LogOptions::Level,
                "The least level of the lines written: debug (every frame and request), info, "
                "warning or error.")
          .Check([](const std::string& v) { return log::LevelNamed(v).has_value(); },
                 "must be debug, info, warning or error");
  return s;
}

std::vector<settings::Section> collect() {
  std::vector<settings::Section> out = {OneBotSettings(), LogSettings(), detail::EngineSettings(),
                                        net::Settings()};
  for (const PluginInfo& plugin : plugins::All()) {
    out.insert(out.end(), plugin.Sections.begin(), plugin.Sections.end());
  }
  out.push_back(console::Settings());
  std::set<std::string, std::less<>> names;
  for (const auto& section : out) {
    if (!names.insert(section.Name).second) {
      throw std::logic_error("settings: section [" + section.Name + "] is declared twice");
    }
  }
  return out;
}

// The pointer leads into the given vector and holds only while that vector is neither changed nor
// destroyed.
const settings::Section* findSection(const std::vector<settings::Section>& sections,
                                     std::string_view name) {
  for (const auto& section : sections) {
    if (section.Name == name) return &section;
  }
  return nullptr;
}

// Worded with its article to fit the message "must be ..., not ...".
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

// Serves the error message only; whether a value is accepted is decided in valueOf.
toml::node_type nodeType(settings::Type type) {
  switch (type) {
    case settings::Type::kText:
      return toml::node_type::string;
    case settings::Type::kInteger:
      return toml::node_type::integer;
    case settings::Type::kBoolean:
      return toml::node_type::boolean;
    case settings::Type::kFloating:
      return toml::node_type::floating_point;
  }
  return toml::node_type::none;
}

// The value of node as the key's type; nothing when it has another type (an
// integer serves where a floating-point number is wanted).
std::optional<settings::Value> valueOf(const settings::Key& key, const toml::node& node) {
  switch (key.Type) {
    case settings::Type::kText:
      if (auto v = node.value_exact<std::string>()) return settings::Value(*v);
      if (const toml::array* items = node.as_array(); items != nullptr && key.List) {
        std::string joined;
        for (const toml::node& item : *items) {
          auto v = item.value_exact<std::string>();
          if (!v || v->find('\n') != std::string::npos) return std::nullopt;
          if (!joined.empty()) joined += '\n';
          joined += *v;
        }
        return settings::Value(std::move(joined));
      }
      break;
    case settings::Type::kInteger:
      if (auto v = node.value_exact<std::int64_t>()) return settings::Value(*v);
      break;
    case settings::Type::kBoolean:
      if (auto v = node.value_exact<bool>()) return settings::Value(*v);
      break;
    case settings::Type::kFloating:
      if (node.is_number()) return settings::Value(*node.value<double>());
      break;
  }
  return std::nullopt;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// The byte offset of a line and column (columns count code points), or the
// text's end.
std::size_t offsetOf(std::string_view text, const toml::source_position& at) {
  std::size_t i = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    i = text.find('\n', i);
    if (i == std::string_view::npos) return text.size();
    ++i;
  }
  for (toml::source_index column = 1; column < at.column && i < text.size(); ++column) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The dotted key of the value that spans at, found in the parsed structure.
void keySpanning(const toml::table& table, const std::string& prefix,
                 const toml::source_position& at, std::string& key,
                 toml::source_position& keyBegin) {
  for (const auto& [name, node] : table) {
    std::string dotted =
        prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
    if (const toml::table* inner = node.as_table()) {
      // A table is never the answer itself. The search goes on inside it with the longer prefix,
      // so c under [a.b] becomes a.b.c. An array is not entered and counts as the value of its
      // key.
      keySpanning(*inner, dotted, at, key, keyBegin);
      continue;
    }
    const auto& region = node.source();
    // Skips values that end before the place, and those that begin before the best match so far,
    // which leaves the value with the latest beginning.
    if (before(region.end, at) || before(region.begin, keyBegin)) continue;
    key = std::move(dotted);
    keyBegin = region.begin;
  }
}

// The key whose value the parser was reading where it stopped at. The text
// before that point (or before the character there, which the parser may
// have taken already) is complete up to the value, so closing the value with
// each kind of ending in turn gives a document whose structure tells the key;
// when none does, no key is named. The key is taken from the parsed tables,
// never from the text, so a value's characters can never pass for a key.
std::string keyAt(std::string_view text, const toml::source_position& at) {
  std::size_t cut = offsetOf(text, at);
  for (int step = 0; step < 2 && cut > 0; ++step) {
    const std::string head(text.substr(0, cut));
    // With "[onebot]\nurl = " cut after the last space, the four quote endings leave a string open
    // and fail. Then "0" parses, its value begins at the cut, and the key is onebot.url.
    for (const char* ending : {"\"", "\"\"\"", "'", "'''", "0", "\"\"", "''", "]", "}"}) {
      toml::table parsed;
      try {
        parsed = toml::parse(head + ending);
      } catch (const toml::parse_error&) {
        continue;
      }
      std::string key;
      toml::source_position begin{0, 0};
      keySpanning(parsed, "", at, key, begin);
      // An ending can parse without any value reaching the place, for instance when the cut falls
      // in a comment; the next ending is then tried.
      if (!key.empty()) return key;
    }
    // Steps back a whole code point, since a cut inside a UTF-8 sequence would leave text that
    // cannot parse.
    do --cut;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
  }
  return "";
}

}  // namespace

settings::Section OneBotSettings() { return oneBotSchema().Section(); }

OneBotOptions OneBotOptionsFrom(const settings::Values& values) {
  OneBotOptions o = oneBotSchema().From(values);
  // A bot told to listen dials only what it is told to.
  if (!o.Listen.empty() && !values.Given("url")) o.Urls.clear();
  return o;
}

std::optional<std::string> CheckStart(const Settings& settings) {
  const OneBotOptions oneBot = OneBotOptionsFrom(settings.Of("onebot"));
  if (!oneBot.Listen.empty()) {
    // Whoever reaches the port would speak for the bot's accounts.
    auto endpoint = console::ParseListen(oneBot.Listen);  // checked with the settings
    if (endpoint && !endpoint->Loopback && oneBot.AccessToken.empty()) {
      return "onebot: an access_token is required to listen on " + oneBot.Listen;
    }
  }
  if (auto options = console::OptionsFrom(settings.Of("console")); !options.Listen.empty()) {
    return console::Check(options);
  }
  return std::nullopt;
}

settings::Section LogSettings() { return logSchema().Section(); }

LogOptions LogOptionsFrom(const settings::Values& values) { return logSchema().From(values); }

const std::vector<settings::Section>& Declarations() {
  // If collect throws, the static stays uninitialised and the next call tries again.
  static const std::vector<settings::Section> sections = collect();
  return sections;
}

Settings::Settings() : Settings(Declarations()) {}

Settings::Settings(std::vector<settings::Section> sections) : declared_(std::move(sections)) {
  // Reads declared_ because the parameter has already been moved from.
  for (const auto& section : declared_) sections_.emplace(section.Name, settings::Values(section));
}

const settings::Values& Settings::Of(std::string_view section) const {
  // The map's transparent comparison finds a string_view without building a string.
  auto it = sections_.find(section);
  if (it == sections_.end()) {
    throw std::logic_error("settings: no section [" + std::string(section) + "] is declared");
  }
  return it->second;
}

settings::Values& Settings::Of(std::string_view section) {
  // The cast is sound because this overload runs only on an object that is not const.
  return const_cast<settings::Values&>(std::as_const(*this).Of(section));
}

std::filesystem::path SettingsPath() {
  const char* env = std::getenv("VANTLE_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "config.toml";
}

std::optional<std::string> LoadSettings(const std::filesystem::path& path, Settings& out) {
  const std::string file = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return file + ": cannot be read";
  return ReadSettingsText(text, file, out);
}

std::optional<std::string> ReadSettingsText(const std::string& text, const std::string& file,
                                            Settings& out) {
  toml::table parsed;
  try {
    parsed = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    // The parser's own description quotes the text it saw, which may be part
    // of a secret: only the place and the key are told.
    const auto& at = e.source().begin;
    std::string key = keyAt(text, at);
    std::string place =
        file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
    if (key.empty()) return place + "not valid TOML";
    return place + key + ": the value is not valid TOML";
  }

  Settings next = out;
  for (const auto& [sectionName, sectionNode] : parsed) {
    std::string section(sectionName.str());
    if (!sectionNode.is_table()) {
      return file + ": unknown key " + section + " (settings belong in sections)";
    }
    const settings::Section* declared = findSection(out.Sections(), section);
    if (declared == nullptr) return file + ": unknown section [" + section + "]";
    for (const auto& [keyName, node] : *sectionNode.as_table()) {
      std::string dotted = section + "." + std::string(keyName.str());
      const settings::Key* key = declared->Find(keyName.str());
      if (key == nullptr) return file + ": unknown key " + dotted;
      std::optional<settings::Value> value = valueOf(*key, node);
      if (!value) {
        return file + ": " + dotted + " must be " + std::string(typeName(nodeType(key->Type))) +
               (key->List ? " or an array of strings" : "") + ", not " +
               std::string(typeName(node.type()));
      }
      if (const auto* n = std::get_if<std::int64_t>(&*value);
          n && (*n < key->Min || *n > key->Max)) {
        return file + ": " + dotted + " must be from " + std::to_string(key->Min) + " to " +
               std::to_string(key->Max);
      }
      if (const auto* s = std::get_if<std::string>(&*value); s && key->Check && !key->Check(*s)) {
        return file + ": " + dotted + " " + key->CheckMessage;
      }
      next.Of(section).Set(key->Name, std::move(*value));
    }
  }
  out = std::move(next);
  return std::nullopt;
}

}  // namespace vantle::app
