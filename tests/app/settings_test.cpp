#include "app/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace vantle::app {
namespace {

using ::testing::HasSubstr;
using vantle::testing::Process;
using vantle::testing::TempDir;

TEST(LoadSettings, MissingFileKeepsTheDefaults) {
  TempDir dir;
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.OneBot.Url, "ws://127.0.0.1:6700/");
  EXPECT_EQ(s.OneBot.AccessToken, "");
}

TEST(LoadSettings, ReadsTheOneBotSection) {
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"wss://bot.lan/ws\"\naccess_token = \"s3cret\"\n");
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.OneBot.Url, "wss://bot.lan/ws");
  EXPECT_EQ(s.OneBot.AccessToken, "s3cret");
}

TEST(LoadSettings, TheExampleFileIsValidAndHoldsTheDefaults) {
  Settings s;
  s.OneBot.Url = "changed";
  EXPECT_EQ(LoadSettings(VANTLE_SOURCE_DIR "/config.example.toml", s), std::nullopt);
  Settings defaults;
  EXPECT_EQ(s.OneBot.Url, defaults.OneBot.Url);
  EXPECT_EQ(s.OneBot.AccessToken, defaults.OneBot.AccessToken);
  EXPECT_EQ(s.Mepo.AssetUrl, defaults.Mepo.AssetUrl);
}

TEST(LoadSettings, TheAssetAddressEndsWithASlash) {
  TempDir dir;
  dir.Write("config.toml", "[mepo]\nasset_url = \"http://assets.lan/mepo\"\n");
  Settings s;
  EXPECT_EQ(LoadSettings(dir.Path() / "config.toml", s), std::nullopt);
  EXPECT_EQ(s.Mepo.AssetUrl, "http://assets.lan/mepo/");
}

// The program itself stops before connecting, with status 2 and one line
// naming the file, the key and the problem, and never the value.
TEST(SettingsErrors, StopTheProgramWithStatusTwo) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"[onebot]\nurl = \"ws://x/\nsecret-token-1\n", "config.toml:2:15: onebot.url: "},
      {"[onebot]\nurl = ws://x/\n", "config.toml:2:7: onebot.url: "},
      {"[onebot\nurl = \"ws://x/\"\n", "config.toml:1:"},
      {"[onebot]\nurl = \"ws://127.0.0.1:1/\"\ntoken = \"secret-token-1\"\n",
       "config.toml: unknown key onebot.token"},
      {"[onebt]\nurl = \"ws://127.0.0.1:1/\"\n", "config.toml: unknown section [onebt]"},
      {"url = \"ws://127.0.0.1:1/\"\n", "config.toml: unknown key url"},
      {"[onebot]\naccess_token = 12345678\n",
       "config.toml: onebot.access_token must be a string, not an integer"},
      {"[onebot]\nurl = [\"secret-token-1\"]\n",
       "config.toml: onebot.url must be a string, not an array"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.toml", c.file);
    Process bot(VANTLE_PROGRAM, {}, dir.Path());
    ASSERT_EQ(bot.Wait(std::chrono::seconds(20)), 2) << c.file;
    std::string err = bot.Stderr();
    EXPECT_THAT(err, HasSubstr("[ERROR]: " + std::string(c.message))) << c.file;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, ::testing::Not(HasSubstr("secret-token-1")));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("12345678")));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("连接")));  // it never dialled
  }
}

}  // namespace
}  // namespace vantle::app
