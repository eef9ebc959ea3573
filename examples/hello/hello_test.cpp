// The template plugin through the real client and the simulator, as a new
// plugin's tests would go: its declaration, its greeting, a question that
// is answered, one that is not, and a store that could not be written.
#include "examples/hello/hello.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/settings.h"
#include "support/bot_world.h"
#include "support/process.h"
#include "vantle/plugin.h"

// The plugin's declaration, VantlePlugin_hello(), defined in hello.cpp.
VANTLE_PLUGIN(hello);

namespace hello {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::kGroupA;
using vantle::testing::kMember;

class Hello : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vantle::testing::TempDir();
    world = new BotWorld();
    // The settings as a file would give them, through the plugin's own
    // declaration; the store and the wait's limit set for the test.
    const vantle::PluginInfo info = VantlePlugin_hello();
    vantle::app::Settings settings(info.Sections);
    ASSERT_EQ(
        vantle::app::ReadSettingsText("[hello]\ngreeting = \"嗨\"\n", "config.toml", settings),
        std::nullopt);
    Options options = OptionsFrom(settings.Of("hello"));
    options.Path = (dir->Path() / "hello" / "names.json").string();
    options.AskLimit = std::chrono::seconds(1);
    Register(vantle::DefaultEngine(), options);
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    delete world;
    delete dir;
  }
  void SetUp() override { world->sim.ClearActions(); }

  static std::string say(const std::string& text, std::chrono::milliseconds limit = 5s) {
    world->sim.GroupMessage(kGroupA, kMember, text);
    auto sent = world->NextSend(limit);
    return sent ? BotWorld::SentText(*sent) : "(nothing)";
  }

  static vantle::testing::TempDir* dir;
  static BotWorld* world;
};
vantle::testing::TempDir* Hello::dir = nullptr;
BotWorld* Hello::world = nullptr;

TEST(HelloDeclaration, NamesItsPartAndItsSettings) {
  const vantle::PluginInfo info = VantlePlugin_hello();
  ASSERT_EQ(info.Parts.size(), 1u);
  EXPECT_EQ(info.Parts[0].Name, kPart);
  ASSERT_EQ(info.Sections.size(), 1u);
  EXPECT_EQ(info.Sections[0].Name, "hello");
  EXPECT_EQ(OptionsFrom(vantle::settings::Values(info.Sections[0])).Greeting, "你好");
}

TEST_F(Hello, GreetsWithTheSettingAndRemembersAName) {
  EXPECT_EQ(say("问好").rfind("嗨, ", 0), 0u);
  EXPECT_EQ(say("记住我"), "你叫什么名字?");
  EXPECT_EQ(say("小明"), "记住了, 小明");
  EXPECT_EQ(say("问好"), "嗨, 小明!");
  // Kept on disk, where a restart reads it.
  std::ifstream in(dir->Path() / "hello" / "names.json");
  nlohmann::json stored = nlohmann::json::parse(in);
  EXPECT_EQ(stored[std::to_string(kMember)], "小明");
}

TEST_F(Hello, AnUnansweredQuestionEndsAtItsLimit) {
  EXPECT_EQ(say("记住我"), "你叫什么名字?");
  // Nothing said: the wait ends at its limit, and nothing of it stays.
  auto sent = world->NextSend(5s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(BotWorld::SentText(*sent), "没有等到回答");
  EXPECT_EQ(say("问好").rfind("嗨, ", 0), 0u);
}

TEST_F(Hello, AStoreThatCannotBeWrittenIsNotAnsweredAsSaved) {
  // A file where the store's folder should be.
  std::filesystem::remove_all(dir->Path() / "hello");
  std::ofstream(dir->Path() / "hello") << "x";
  EXPECT_EQ(say("记住我"), "你叫什么名字?");
  EXPECT_EQ(say("小红").rfind("保存失败: ", 0), 0u);
  // Not kept in memory either.
  EXPECT_NE(say("问好"), "嗨, 小红!");
  std::filesystem::remove(dir->Path() / "hello");
}

}  // namespace
}  // namespace hello
