#include "app/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include "console/page_routes.h"
#include "console/settings_file.h"
#include "plugins/mepo/mepo.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "vantle/detail/limits.h"
#include "vantle/log.h"
#include "vantle/net/http.h"

namespace vantle::app {
namespace {

using console::EditSettingsText;
using console::SettingChange;
using console::WriteSettings;

using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::Process;
using vantle::testing::TempDir;

TEST(LoadSettings, MissingFileKeepsTheDefaults) {
  TempDir dir;
  Settings s;
  // A file that does not exist is no error: the load returns nullopt and the declared defaults
  // stand.
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.Of("onebot").Text("url"), "ws://127.0.0.1:6700/");
  EXPECT_EQ(s.Of("onebot").Text("access_token"), "");
  EXPECT_EQ(s.Of("http").Integer("timeout"), 30);
  EXPECT_EQ(s.Of("http").Text("ca_file"), "");
}

TEST(LoadSettings, ReadsTheOneBotSection) {
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"wss://bot.lan/ws\"\naccess_token = \"s3cret\"\n");
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.Of("onebot").Text("url"), "wss://bot.lan/ws");
  EXPECT_EQ(s.Of("onebot").Text("access_token"), "s3cret");
  EXPECT_EQ(OneBotOptionsFrom(s.Of("onebot")).Urls, std::vector<std::string>{"wss://bot.lan/ws"});
}

// One account per address; an empty list (or text) dials none, for a bot
// that only listens.
TEST(LoadSettings, TheOneBotAddressMayBeAList) {
  struct Case {
    const char* file;
    std::vector<std::string> urls;
    std::string listen;
  };
  const Case cases[] = {
      {"url = [\"ws://a:1/\", \"ws://b:2/\"]\n", {"ws://a:1/", "ws://b:2/"}, ""},
      {"url = []\nlisten = \"127.0.0.1:6199\"\n", {}, "127.0.0.1:6199"},
      {"url = \"\"\nlisten = \"[::1]:6199\"\n", {}, "[::1]:6199"},
      {"listen = \"127.0.0.1:6199\"\n", {}, "127.0.0.1:6199"},
      {"url = \"ws://127.0.0.1:6700/\"\nlisten = \"127.0.0.1:6199\"\n", {"ws://127.0.0.1:6700/"},
       "127.0.0.1:6199"},
      {"idle_timeout = 5\n", {"ws://127.0.0.1:6700/"}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.toml", std::string("[onebot]\n") + c.file);
    Settings s;
    ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt) << c.file;
    OneBotOptions o = OneBotOptionsFrom(s.Of("onebot"));
    EXPECT_EQ(o.Urls, c.urls) << c.file;
    EXPECT_EQ(o.Listen, c.listen) << c.file;
  }
}

TEST(LoadSettings, ReadsTheHttpSection) {
  // The file must hold real certificates, because ca_file is checked while loading and an
  // unreadable or non-PEM file is refused. The timeout of 600 is the highest value its range
  // allows.
  vantle::testing::TestCa ca;
  TempDir dir;
  dir.Write("config.toml", "[http]\ntimeout = 600\nca_file = \"" + ca.CaFile() + "\"\n");
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  net::Options http = net::OptionsFrom(s.Of("http"));
  EXPECT_EQ(http.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(http.CaFile, ca.CaFile());
}

// The engine's section: the blocking pool's size and the bound on events
// under way, each within its range.
TEST(LoadSettings, ReadsTheEngineSection) {
  TempDir dir;
  Settings s;
  ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  detail::EngineLimits defaults = detail::EngineLimitsFrom(s.Of("engine"));
  EXPECT_EQ(defaults.MaxThreads, 2u);
  EXPECT_EQ(defaults.MaxQueuedEvents, 2048u);

  dir.Write("config.toml", "[engine]\nmax_threads = 64\nmax_queued_events = 16\n");
  ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  detail::EngineLimits most = detail::EngineLimitsFrom(s.Of("engine"));
  EXPECT_EQ(most.MaxThreads, 64u);
  EXPECT_EQ(most.MaxQueuedEvents, 16u);

  dir.Write("config.toml", "[engine]\nmax_threads = 1\nmax_queued_events = 1000000\n");
  ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  detail::EngineLimits least = detail::EngineLimitsFrom(s.Of("engine"));
  EXPECT_EQ(least.MaxThreads, 1u);
  EXPECT_EQ(least.MaxQueuedEvents, 1'000'000u);

  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"[engine]\nmax_threads = 0\n", "engine.max_threads must be from 1 to 64"},
      {"[engine]\nmax_threads = 65\n", "engine.max_threads must be from 1 to 64"},
      {"[engine]\nmax_queued_events = 15\n", "engine.max_queued_events must be from 16 to 1000000"},
      {"[engine]\nmax_queued_events = 1000001\n",
       "engine.max_queued_events must be from 16 to 1000000"},
  };
  for (const Case& c : cases) {
    dir.Write("config.toml", c.file);
    Settings t;
    EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", t),
              (dir.Path() / "config.toml").string() + ": " + c.message)
        << c.file;
  }
}

// How files go to the implementation: one of three words, and a bound in
// bytes within its range.
TEST(LoadSettings, ReadsTheMediaSettings) {
  TempDir dir;
  const OneBotOptions defaults = OneBotOptionsFrom(Settings().Of("onebot"));
  EXPECT_EQ(defaults.Media, "auto");
  EXPECT_EQ(defaults.MediaLimit, 4u << 20);
  dir.Write("config.toml", "[onebot]\nmedia = \"base64\"\nmedia_limit = 1024\n");
  Settings s;
  ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  const OneBotOptions set = OneBotOptionsFrom(s.Of("onebot"));
  EXPECT_EQ(set.Media, "base64");
  EXPECT_EQ(set.MediaLimit, 1024u);

  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"[onebot]\nmedia = \"Base64\"\n", "onebot.media must be auto, file or base64"},
      {"[onebot]\nmedia = \"\"\n", "onebot.media must be auto, file or base64"},
      {"[onebot]\nmedia_limit = 1023\n", "onebot.media_limit must be from 1024 to 67108864"},
      {"[onebot]\nmedia_limit = 67108865\n", "onebot.media_limit must be from 1024 to 67108864"},
  };
  for (const Case& c : cases) {
    dir.Write("config.toml", c.file);
    Settings t;
    EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", t),
              (dir.Path() / "config.toml").string() + ": " + c.message)
        << c.file;
  }
}

TEST(LoadSettings, TheExampleFileIsValidAndHoldsTheDefaults) {
  Settings s;
  // Moves the url away from its default before loading. Without this, an example file that lacked
  // the key would still compare equal to the defaults below.
  s.Of("onebot").Set("url", std::string("changed"));
  EXPECT_EQ(LoadSettings(VANTLE_SOURCE_DIR "/config.example.toml", s), std::nullopt);
  Settings defaults;
  EXPECT_EQ(s.Of("onebot").Text("url"), defaults.Of("onebot").Text("url"));
  EXPECT_EQ(s.Of("onebot").Text("access_token"), defaults.Of("onebot").Text("access_token"));
  EXPECT_EQ(s.Of("mepo").Text("asset_url"), defaults.Of("mepo").Text("asset_url"));
}

// Every declared key is documented in the example with its default, and the
// example holds nothing that is not declared.
TEST(LoadSettings, TheExampleDocumentsEveryDeclaredKey) {
  toml::table example = toml::parse_file(VANTLE_SOURCE_DIR "/config.example.toml");
  std::size_t declared = 0;
  for (const settings::Section& section : Declarations()) {
    const toml::table* table = example[section.Name].as_table();
    ASSERT_NE(table, nullptr) << "[" << section.Name << "] is not in the example";
    for (const settings::Key& key : section.Keys) {
      ++declared;
      const std::string dotted = section.Name + "." + key.Name;
      const toml::node* node = table->get(key.Name);
      ASSERT_NE(node, nullptr) << dotted << " is not in the example";
      // The default is a variant, so the visit picks the type T that the key was declared with and
      // asks the example's node for that same type.
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // value_exact does not convert: an example that writes 1 for a floating-point default
            // of 1.0 yields an empty optional and fails, though the numbers are equal.
            EXPECT_EQ(node->value_exact<T>(), std::optional<T>(value)) << dotted;
          },
          key.Default);
      EXPECT_FALSE(key.Description.empty()) << dotted;
    }
  }
  // The loop above found every declared key in the example, so equal counts leave no room for
  // another. One undeclared key in a section would make documented one larger than declared.
  std::size_t documented = 0;
  for (const auto& [name, node] : example) {
    // A key written above the first section header is a node of the root that is not a table, and
    // is caught here.
    ASSERT_TRUE(node.is_table()) << name;
    documented += node.as_table()->size();
  }
  EXPECT_EQ(documented, declared);
}

TEST(LoadSettings, ReadsTheLogLevel) {
  TempDir dir;
  Settings s;
  EXPECT_EQ(LogOptionsFrom(s.Of("log")).Level, "debug");
  for (const char* level : {"debug", "info", "warning", "error"}) {
    dir.Write("config.toml", std::string("[log]\nlevel = \"") + level + "\"\n");
    ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt) << level;
    EXPECT_EQ(LogOptionsFrom(s.Of("log")).Level, level);
    EXPECT_TRUE(log::LevelNamed(level).has_value());
  }
  for (const char* level : {"INFO", "verbose", "", "info "}) {
    dir.Write("config.toml", std::string("[log]\nlevel = \"") + level + "\"\n");
    Settings t;
    EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", t),
              (dir.Path() / "config.toml").string() +
                  ": log.level must be debug, info, warning or error")
        << level;
  }
}

// The package installs the example with the log at info, and nothing else
// changed.
TEST(LoadSettings, ThePackagesSettingsAreTheExampleAtInfo) {
  Settings s;
  ASSERT_EQ(LoadSettings(VANTLE_PACKAGE_SETTINGS, s), std::nullopt);
  EXPECT_EQ(LogOptionsFrom(s.Of("log")).Level, "info");
  toml::table package = toml::parse_file(VANTLE_PACKAGE_SETTINGS);
  toml::table example = toml::parse_file(VANTLE_SOURCE_DIR "/config.example.toml");
  package["log"].as_table()->erase("level");
  example["log"].as_table()->erase("level");
  EXPECT_EQ(package, example);
}

TEST(LoadSettings, TheAssetAddressEndsWithASlash) {
  TempDir dir;
  dir.Write("config.toml", "[mepo]\nasset_url = \"http://assets.lan/mepo\"\n");
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(mepo::OptionsFrom(s.Of("mepo")).AssetBase, "http://assets.lan/mepo/");
  // The default address passes through the same conversion and must come out unchanged, without a
  // second slash.
  EXPECT_EQ(mepo::OptionsFrom(Settings().Of("mepo")).AssetBase, mepo::kDefaultAssetUrl);
}

TEST(LoadSettings, AFailureLeavesTheValuesAsTheyWere) {
  TempDir dir;
  // The url is valid and stands before the faulty timeout, which is below its minimum of 1. If
  // values were stored as they were read, the new url would remain after the failure.
  dir.Write("config.toml", "[onebot]\nurl = \"ws://new/\"\n[http]\ntimeout = 0\n");
  Settings s;
  EXPECT_NE(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.Of("onebot").Text("url"), "ws://127.0.0.1:6700/");
}

// A section with a key of every type, as a plugin would declare it.
Settings everyType() {
  namespace s = vantle::settings;
  // Settings takes its own list of sections here, so the test does not depend on the keys the
  // program declares. For count the numbers are the default 5 and the range -3 to 9; Checked adds
  // a predicate and the words that follow the key's name when it fails.
  return Settings({{"demo",
                    {s::Text("name", "x", "A name."), s::Secret("key", "", "A key."),
                     s::Integer("count", 5, -3, 9, "A count."),
                     s::Boolean("on", false, "A switch."), s::Floating("share", 0.5, "A share."),
                     s::Checked(
                         s::Text("mode", "fast", "A mode."),
                         [](const std::string& v) { return v == "fast" || v == "slow"; },
                         "must be fast or slow")}}});
}

TEST(LoadSettings, ReadsEveryTypeAndChecksEachValue) {
  TempDir dir;
  // The integer 2 for share is accepted and read as 2.0, and -3 is the lowest count allowed.
  dir.Write("config.toml",
            "[demo]\nname = \"y\"\nkey = \"k3y\"\ncount = -3\non = true\nshare = 2\n"
            "mode = \"slow\"\n");
  Settings s = everyType();
  ASSERT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  const settings::Values& v = s.Of("demo");
  EXPECT_EQ(v.Text("name"), "y");
  EXPECT_EQ(v.Text("key"), "k3y");
  EXPECT_EQ(v.Integer("count"), -3);
  EXPECT_TRUE(v.Boolean("on"));
  EXPECT_EQ(v.Floating("share"), 2.0);
  EXPECT_EQ(v.Text("mode"), "slow");
  // Asking for a declared key by the wrong type, or for a name that was never declared, is a
  // mistake in the calling code, so it throws instead of returning an error text.
  EXPECT_THROW(v.Text("count"), std::logic_error);
  EXPECT_THROW(v.Text("missing"), std::logic_error);

  struct Case {
    const char* file;
    const char* message;
  };
  // Conversion goes one way only: an integer may stand for a floating-point number, but 1.5 is
  // refused for count. The word k3y shows what a message may repeat: as a key or section it is
  // named, as a value it is left out.
  const Case cases[] = {
      {"[demo]\non = \"k3y\"\n", "demo.on must be a boolean, not a string"},
      {"[demo]\nkey = true\n", "demo.key must be a string, not a boolean"},
      {"[demo]\nshare = \"k3y\"\n", "demo.share must be a floating-point number, not a string"},
      {"[demo]\ncount = 10\n", "demo.count must be from -3 to 9"},
      {"[demo]\ncount = -4\n", "demo.count must be from -3 to 9"},
      {"[demo]\ncount = 1.5\n", "demo.count must be an integer, not a floating-point number"},
      {"[demo]\nmode = \"k3y\"\n", "demo.mode must be fast or slow"},
      {"[demo]\nk3y = 1\n", "unknown key demo.k3y"},
      {"[demo.k3y]\n", "unknown key demo.k3y"},
      {"[k3y]\n", "unknown section [k3y]"},
  };
  for (const Case& c : cases) {
    dir.Write("config.toml", c.file);
    Settings t = everyType();
    EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", t),
              (dir.Path() / "config.toml").string() + ": " + c.message)
        << c.file;
  }
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An edit changes the values it names where they stand and nothing else:
// comments, order, other keys and sections stay byte for byte.
TEST(EditSettings, KeepsEveryLineItDoesNotChange) {
  const std::string text =
      "# my bot\n"
      "[onebot]\n"
      "url = \"ws://old/\"   # the 中文 peer\n"
      "idle_timeout = 60\n"
      "\n"
      "# the web\n"
      "[http]\n"
      "timeout = 30\n";
  struct Case {
    std::string name;
    std::vector<SettingChange> changes;
    std::string want;
  } cases[] = {
      {"a value in place, its comment kept",
       {{"onebot", "url", std::string("ws://new:6700/")}},
       "# my bot\n[onebot]\nurl = \"ws://new:6700/\"   # the 中文 peer\nidle_timeout = 60\n\n"
       "# the web\n[http]\ntimeout = 30\n"},
      {"a key the section lacks, below its last key",
       {{"onebot", "access_token", std::string("t\"k\\")}},
       "# my bot\n[onebot]\nurl = \"ws://old/\"   # the 中文 peer\nidle_timeout = 60\n"
       "access_token = \"t\\\"k\\\\\"\n\n# the web\n[http]\ntimeout = 30\n"},
      {"a section the file lacks, at the end; numbers",
       {{"http", "timeout", std::int64_t{5}}, {"engine", "max_threads", std::int64_t{3}}},
       "# my bot\n[onebot]\nurl = \"ws://old/\"   # the 中文 peer\nidle_timeout = 60\n\n"
       "# the web\n[http]\ntimeout = 5\n\n[engine]\nmax_threads = 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = text;
    EXPECT_EQ(EditSettingsText(edited, c.changes, "config.toml"), std::nullopt);
    EXPECT_EQ(edited, c.want);
    Settings read;
    EXPECT_EQ(ReadSettingsText(edited, "config.toml", read), std::nullopt);
    for (const SettingChange& change : c.changes) {
      const settings::Values& v = read.Of(change.Section);
      if (const auto* text = std::get_if<std::string>(&change.Value)) {
        EXPECT_EQ(v.Text(change.Key), *text) << change.Key;
      } else {
        EXPECT_EQ(v.Integer(change.Key), std::get<std::int64_t>(change.Value)) << change.Key;
      }
    }
  }

  // Forms it cannot edit in place are refused, the text unchanged.
  for (std::string odd : {std::string("onebot = { url = \"ws://a/\" }\n"),
                          std::string("onebot.url = \"ws://a/\"\n"), std::string("[onebot\n")}) {
    SCOPED_TRACE(odd);
    std::string edited = odd;
    EXPECT_NE(EditSettingsText(edited, {{"onebot", "url", std::string("ws://b/")}}, "c.toml"),
              std::nullopt);
    EXPECT_EQ(edited, odd);
  }
}

// The file is written only with values a start would take, its mode kept;
// a refusal names the key, never the value, and leaves the file alone.
TEST(EditSettings, WritesOnlyWhatAStartWouldTake) {
  TempDir dir;
  const auto path = dir.Path() / "config.toml";
  const std::string before = "[console]\nlisten = \"127.0.0.1:8080\"\npassword = \"old-pw\"\n";
  dir.Write("config.toml", before);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::vector<SettingChange> changes;
    std::string error;  // a part of the line
  } refused[] = {
      {"out of range", {{"http", "timeout", std::int64_t{-1}}}, "http.timeout must be from"},
      {"the wrong type", {{"http", "timeout", std::string("secret-ish")}}, "http.timeout must be"},
      {"not loopback without a password",
       {{"console", "listen", std::string("192.168.1.5:80")}, {"console", "password", std::string()}},
       "password is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto error = WriteSettings(path, c.changes);
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr(c.error));
    EXPECT_THAT(*error, Not(HasSubstr("secret-ish")));
    EXPECT_EQ(readText(path), before);
  }

  EXPECT_EQ(WriteSettings(path, {{"http", "timeout", std::int64_t{9}},
                                 {"console", "password", std::string("new-pw")}}),
            std::nullopt);
  Settings read;
  ASSERT_EQ(LoadSettings(path, read), std::nullopt);
  EXPECT_EQ(read.Of("http").Integer("timeout"), 9);
  EXPECT_EQ(read.Of("console").Text("password"), "new-pw");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file with secrets stays private";
}

// The console's restart: only when the program gave one, never while a
// save is being written (it would start with half the change, or stop the
// save), and once.
TEST(RestartRoute, NeedsTheProgramsRestartAndNoSaveUnderWay) {
  TempDir dir;
  dir.Write("config.toml", "[http]\ntimeout = 30\n");
  setenv("VANTLE_CONFIG", (dir.Path() / "config.toml").c_str(), 1);
  auto restart = [] {
    return vantle::testing::RunTask<console::ApiReply>([] { return console::RestartBot({}); });
  };
  vantle::testing::OnLoop([] { console::SetRestart(nullptr); });
  console::ApiReply none = restart();
  EXPECT_EQ(none.Status, 503);
  EXPECT_EQ(none.Body["error"], "restart is not available");

  std::atomic<int> restarts{0};
  vantle::testing::OnLoop([&] { console::SetRestart([&] { ++restarts; }); });
  console::ApiRequest save;
  save.Method = "POST";
  save.Body = {{"changes", {{{"section", "http"}, {"key", "timeout"}, {"value", 45}}}}};
  std::atomic<bool> saved{false};
  console::ApiReply during;
  // The save runs up to its write on the pool; the restart asked then is
  // refused at once.
  vantle::testing::OnLoop([&] {
    Spawn([&, save]() -> Task<void> {
      co_await console::SaveSettings(save);
      saved = true;
    });
    Spawn([&]() -> Task<void> { during = co_await console::RestartBot({}); });
  });
  EXPECT_EQ(during.Status, 409);
  EXPECT_EQ(during.Body["error"], "a save is under way");
  EXPECT_THAT(during.Body["message"].get<std::string>(), HasSubstr("保存"));
  for (int i = 0; i < 500 && !saved; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(saved);
  EXPECT_EQ(restarts, 0);

  console::ApiReply asked = restart();
  EXPECT_EQ(asked.Status, 202);
  EXPECT_EQ(restart().Body["error"], "already restarting");
  for (int i = 0; i < 500 && restarts == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(restarts, 1);
  vantle::testing::OnLoop([] { console::SetRestart(nullptr); });
  unsetenv("VANTLE_CONFIG");
}

TEST(SettingsPath, ComesFromTheEnvironment) {
  unsetenv("VANTLE_CONFIG");
  EXPECT_EQ(SettingsPath(), "config.toml");
  // A variable that is set but empty counts as unset, so the default name is used.
  setenv("VANTLE_CONFIG", "", 1);
  EXPECT_EQ(SettingsPath(), "config.toml");
  setenv("VANTLE_CONFIG", "/etc/vantle/config.toml", 1);
  EXPECT_EQ(SettingsPath(), "/etc/vantle/config.toml");
  unsetenv("VANTLE_CONFIG");
}

// The program itself stops before connecting, with status 2 and one line
// naming the file, the key and the problem, and never any part of a value.
TEST(SettingsErrors, StopTheProgramWithStatusTwo) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"[onebot]\nurl = \"ws://x/\nsecret-token-1\n", "config.toml:2:15: onebot.url: "},
      {"[onebot]\nurl = ws://x/\n", "config.toml:2:7: onebot.url: "},
      {"[onebot\nurl = \"ws://x/\"\n", "config.toml:1:"},
      // A token over several lines whose next line looks like a key.
      {"[onebot]\naccess_token = \"\"\"TOPSECRET\nTOPSECRET_part = 1\n",
       "config.toml:3:20: onebot.access_token: "},
      {"[onebot]\naccess_token = \"\"\"TOPSECRET\nTOPSECRET_part = \\q\"\"\"\n",
       "config.toml:3:19: onebot.access_token: "},
      {"[onebot]\naccess_token = \"TOPSECRET\nTOPSECRET_part = \"x\"\n",
       "config.toml:2:26: onebot.access_token: "},
      {"[onebot]\naccess_token = truTOPSECRET\n", "config.toml:2:"},
      {"[onebot]\naccess_token = 'TOPSECRET\n", "config.toml:2:"},
      {"[onebot]\nurl = \"ws://127.0.0.1:1/\"\ntoken = \"secret-token-1\"\n",
       "config.toml: unknown key onebot.token"},
      {"[onebt]\nurl = \"ws://127.0.0.1:1/\"\n", "config.toml: unknown section [onebt]"},
      {"url = \"ws://127.0.0.1:1/\"\n", "config.toml: unknown key url"},
      {"[onebot]\naccess_token = 12345678\n",
       "config.toml: onebot.access_token must be a string, not an integer"},
      {"[onebot]\nurl = [12345678]\n",
       "config.toml: onebot.url must be a string or an array of strings, not an array"},
      {"[onebot]\nurl = [\"ws://127.0.0.1:1/\", true]\n",
       "config.toml: onebot.url must be a string or an array of strings, not an array"},
      {"[onebot]\nlisten = \"secret-token-1\"\n",
       "config.toml: onebot.listen must be an address and a port, such as 127.0.0.1:8080"},
      // Whoever reaches the port would speak for the bot.
      {"[onebot]\nlisten = \"0.0.0.0:1\"\n",
       "onebot: an access_token is required to listen on 0.0.0.0:1"},
      {"[onebot]\nlisten = \"[::]:1\"\n", "onebot: an access_token is required to listen on [::]:1"},
      {"[mepo]\nasset_url = true\n", "config.toml: mepo.asset_url must be a string, not a boolean"},
      {"[mepo]\nassets = \"secret-token-1\"\n", "config.toml: unknown key mepo.assets"},
      // Secrets sent in a header: a line break would start a header of its own.
      {"[onebot]\naccess_token = \"abc\\r\\nX-Injected: TOPSECRET\"\n",
       "config.toml: onebot.access_token must be one line of visible characters"},
      {"[onebot]\naccess_token = \"TOPSECRET\\n\"\n",
       "config.toml: onebot.access_token must be one line of visible characters"},
      {"[onebot]\naccess_token = \"TOPSECRET\\u0000x\"\n",
       "config.toml: onebot.access_token must be one line of visible characters"},
      {"[shindan]\ncookie = \"a=1;\\r\\nX-Injected: TOPSECRET\"\n",
       "config.toml: shindan.cookie must be one line of visible characters"},
      {"[music]\nkuwo_cookie = \"TOPSECRET\\tx\"\n",
       "config.toml: music.kuwo_cookie must be one line of visible characters"},
      {"[http]\ntimeout = 0\n", "config.toml: http.timeout must be from 1 to 600"},
      {"[http]\ntimeout = 12345678\n", "config.toml: http.timeout must be from 1 to 600"},
      {"[http]\ntimeout = \"30\"\n", "config.toml: http.timeout must be an integer, not a string"},
      {"[http]\nca_file = \"secret-token-1.pem\"\n",
       "config.toml: http.ca_file must name a readable PEM file of certificates"},
      {"[http]\nca_file = \"notes.txt\"\n",
       "config.toml: http.ca_file must name a readable PEM file of certificates"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.toml", c.file);
    dir.Write("notes.txt", "secret-token-1\n");
    Process bot(VANTLE_PROGRAM, {}, dir.Path());
    ASSERT_EQ(bot.Wait(std::chrono::seconds(20)), 2) << c.file;
    std::string err = bot.Stderr();
    EXPECT_THAT(err, HasSubstr("[ERROR]: " + std::string(c.message))) << c.file;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const char* secret : {"secret-token-1", "12345678", "TOPSECRET", "truT", "ws://x"}) {
      EXPECT_THAT(err, Not(HasSubstr(secret))) << c.file;
    }
    EXPECT_THAT(err, Not(HasSubstr("连接")));  // it never dialled
  }
}

TEST(SettingsErrors, TheFileNamedByTheEnvironmentIsRead) {
  TempDir dir;
  // This file is valid, so only reading other.toml can end the program with status 2; reading this
  // one would leave it running.
  dir.Write("config.toml", "[onebot]\nurl = \"ws://127.0.0.1:1/\"\n");
  dir.Write("other.toml", "[onebot]\nport = 1\n");
  // Set before the program is started, which inherits the environment, and unset straight after,
  // ahead of the assertions, so that a failure cannot leave it set for later tests. The relative
  // name is resolved in the program's working directory.
  setenv("VANTLE_CONFIG", "other.toml", 1);
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  unsetenv("VANTLE_CONFIG");
  ASSERT_EQ(bot.Wait(std::chrono::seconds(20)), 2);
  EXPECT_THAT(bot.Stderr(), HasSubstr("[ERROR]: other.toml: unknown key onebot.port"));
}

}  // namespace
}  // namespace vantle::app
