// The settings page: every declared section with the file's values, changed
// through the same edit and checks as a start reads.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "console/options.h"
#include "console/page_routes.h"
#include "console/settings_file.h"
#include "console/reply.h"
#include "vantle/log.h"

namespace vantle::console {
namespace {

const char* typeName(settings::Type type) {
  switch (type) {
    case settings::Type::kText:
      return "text";
    case settings::Type::kInteger:
      return "integer";
    case settings::Type::kBoolean:
      return "boolean";
    case settings::Type::kFloating:
      return "floating";
  }
  return "text";
}

nlohmann::json valueJson(const settings::Values& values, const settings::Key& key) {
  switch (key.Type) {
    case settings::Type::kText:
      return values.Text(key.Name);
    case settings::Type::kInteger:
      return values.Integer(key.Name);
    case settings::Type::kBoolean:
      return values.Boolean(key.Name);
    case settings::Type::kFloating:
      return values.Floating(key.Name);
  }
  return nullptr;
}

// The file's values, or the line saying why they cannot be read. On the pool.
struct FileValues {
  app::Settings values;
  std::optional<std::string> error;
};
FileValues readFile() {
  FileValues out;
  out.error = app::LoadSettings(app::SettingsPath(), out.values);
  return out;
}

// A line of the settings' reader or checks (English, as a start logs it)
// said for the page; the line itself stays in the answer as its code.
std::string settingsMessage(const std::string& line) {
  // The word before at: the key's dotted name, after the file's "path: ".
  auto nameBefore = [&](std::size_t at) {
    std::size_t start = line.rfind(' ', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return line.substr(start, at - start);
  };
  if (auto at = line.find(" must be from "); at != std::string::npos) {
    std::string range = line.substr(at + 14);
    if (auto to = range.find(" to "); to != std::string::npos) {
      return nameBefore(at) + " 必须在 " + range.substr(0, to) + " 到 " + range.substr(to + 4) +
             " 之间";
    }
  }
  if (line.ends_with("not valid TOML")) return "设置文件不是正确的 TOML: " + line;
  if (auto at = line.find("unknown key "); at != std::string::npos) {
    return "没有这个设置: " + line.substr(at + 12);
  }
  if (auto at = line.find("unknown section "); at != std::string::npos) {
    return "没有这个设置段: " + line.substr(at + 16);
  }
  if (line.find("password is required") != std::string::npos) {
    return "不在本机监听时必须设置控制台密码 (console.password)";
  }
  if (line.find("written inline or as dotted keys") != std::string::npos) {
    return "这一段的写法无法从页面修改，请直接编辑设置文件: " + line;
  }
  if (auto at = line.find(" must be "); at != std::string::npos) {
    return nameBefore(at) + " 的类型不对: " + line;
  }
  return "设置有误: " + line;
}

// Saves being written (counted on the loop): a restart asked meanwhile is
// refused rather than cutting one off or starting with half of it.
int savesUnderway = 0;
struct SaveUnderway {
  SaveUnderway() { ++savesUnderway; }
  ~SaveUnderway() { --savesUnderway; }
  SaveUnderway(const SaveUnderway&) = delete;
  SaveUnderway& operator=(const SaveUnderway&) = delete;
};
bool restarting = false;
// How long the restart's answer has to reach the page before the bot stops.
constexpr std::chrono::milliseconds kRestartAfter{300};

std::function<void()>& restartHook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

// What the bot started with: the file as the console read it at its start,
// a moment after the program did.
const app::Settings& running() {
  static const app::Settings* kept = new app::Settings(readFile().values);
  return *kept;
}

bool writable(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  return ::access(dir.c_str(), W_OK) == 0 && (!exists || ::access(file.c_str(), W_OK) == 0);
}

// The value of the body's change as the key's type, or none.
std::optional<settings::Value> valueFor(const settings::Key& key, const nlohmann::json& v) {
  switch (key.Type) {
    case settings::Type::kText:
      if (v.is_string()) return v.get<std::string>();
      break;
    case settings::Type::kInteger:
      if (v.is_number_integer()) return v.get<std::int64_t>();
      break;
    case settings::Type::kBoolean:
      if (v.is_boolean()) return v.get<bool>();
      break;
    case settings::Type::kFloating:
      if (v.is_number()) return v.get<double>();
      break;
  }
  return std::nullopt;
}

}  // namespace

void RememberStartSettings() { running(); }

Task<ApiReply> GetSettings(ApiRequest) {
  auto read = [] { return readFile(); };
  FileValues file = co_await Blocking(read);
  const app::Settings& started = running();
  const auto path = app::SettingsPath();
  nlohmann::json sections = nlohmann::json::array();
  for (const settings::Section& section : file.values.Sections()) {
    nlohmann::json keys = nlohmann::json::array();
    const settings::Values& now = file.values.Of(section.Name);
    const settings::Values& then = started.Of(section.Name);
    for (const settings::Key& key : section.Keys) {
      nlohmann::json k = {{"name", key.Name},
                          {"type", typeName(key.Type)},
                          {"description", key.Description},
                          {"secret", key.Secret},
                          {"restart", true}};
      nlohmann::json value = valueJson(now, key);
      // Told apart without showing either value.
      k["pending"] = value != valueJson(then, key);
      if (key.Secret) {
        k["set"] = !value.get_ref<const std::string&>().empty();
      } else {
        k["value"] = std::move(value);
        k["default"] = std::visit([](const auto& d) { return nlohmann::json(d); }, key.Default);
      }
      if (key.Type == settings::Type::kInteger) {
        k["min"] = key.Min;
        k["max"] = key.Max;
      }
      keys.push_back(std::move(k));
    }
    sections.push_back({{"name", section.Name}, {"keys", std::move(keys)}});
  }
  nlohmann::json body = {{"file", path.string()},
                         {"writable", writable(path)},
                         {"restart", static_cast<bool>(restartHook())},
                         {"sections", std::move(sections)}};
  if (file.error) {
    body["error"] = *file.error;
    body["message"] = settingsMessage(*file.error);
  }
  co_return ApiReply{200, std::move(body)};
}

Task<ApiReply> SaveSettings(ApiRequest request) {
  running();  // taken before the first change, when the console was not started
  auto changes = request.Body.find("changes");
  if (changes == request.Body.end() || !changes->is_array() || changes->empty() ||
      changes->size() > 256) {
    co_return detail::Error(400, "changes: a list of {section, key, value}", "修改的格式有误");
  }
  const app::Settings declared;
  std::vector<SettingChange> edits;
  std::string names;
  for (const auto& c : *changes) {
    if (!c.is_object() || !c.contains("section") || !c["section"].is_string() ||
        !c.contains("key") || !c["key"].is_string() || !c.contains("value")) {
      co_return detail::Error(400, "changes: a list of {section, key, value}", "修改的格式有误");
    }
    const std::string section = c["section"].get<std::string>();
    const std::string name = c["key"].get<std::string>();
    const settings::Key* key = nullptr;
    for (const settings::Section& s : declared.Sections()) {
      if (s.Name == section) key = s.Find(name);
    }
    if (key == nullptr) {
      co_return detail::Error(400, "unknown key " + section + "." + name,
                              "没有这个设置: " + section + "." + name);
    }
    auto value = valueFor(*key, c["value"]);
    if (!value) {
      co_return detail::Error(400, section + "." + name + " must be " + typeName(key->Type),
                              section + "." + name + " 的类型不对");
    }
    edits.push_back({section, name, std::move(*value)});
    names += (names.empty() ? "" : ", ") + section + "." + name;
  }
  auto write = [edits = std::move(edits)] {
    return WriteSettings(app::SettingsPath(), edits);
  };
  std::optional<std::string> error;
  {
    SaveUnderway counted;
    error = co_await Blocking(write);
  }
  if (error) co_return detail::Error(400, *error, settingsMessage(*error));
  log::Info("console: settings changed: {}; they take effect at the next start", names);
  co_return ApiReply{200, nlohmann::json{{"saved", true}, {"restart", true}}};
}

void SetRestart(std::function<void()> restart) { restartHook() = std::move(restart); }

Task<ApiReply> RestartBot(ApiRequest) {
  if (!restartHook()) {
    co_return detail::Error(503, "restart is not available", "这个机器人不能从控制台重启");
  }
  if (restarting) co_return detail::Error(409, "already restarting", "机器人正在重启");
  if (savesUnderway > 0) {
    co_return detail::Error(409, "a save is under way", "设置正在保存，请保存完成后再重启");
  }
  // A start into a file it refuses would end the bot for good: the file is
  // read by the same rules first.
  auto check = []() -> std::optional<std::string> {
    FileValues file = readFile();
    if (file.error) return file.error;
    return app::CheckStart(file.values);
  };
  if (auto error = co_await Blocking(check)) {
    co_return detail::Error(409, "the settings do not load: " + *error,
                            "设置文件有误，重启后机器人无法启动，所以没有重启: " +
                                settingsMessage(*error));
  }
  // A save that began while the file was read is not cut off either.
  if (savesUnderway > 0) {
    co_return detail::Error(409, "a save is under way", "设置正在保存，请保存完成后再重启");
  }
  if (restarting) co_return detail::Error(409, "already restarting", "机器人正在重启");
  restarting = true;
  log::Info("console: restarting the bot to take the saved settings");
  loop::After(kRestartAfter, [] { restartHook()(); });
  co_return ApiReply{202, nlohmann::json{{"restarting", true}}};
}

}  // namespace vantle::console
