// The plugin switches of the program itself: set in chat, kept in
// data/switches.json, read again at the next start; the settings file's
// defaults beside them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::Process;
using vantle::testing::TempDir;

// Runs the real program as a child process against a simulated OneBot server and judges it by the
// messages it sends, its standard error and its exit status. Each test writes config.toml into a
// fresh temporary directory before starting the program there. The restart test starts it twice in
// one directory, so only what the first run left on disk can carry a switch into the second.
constexpr int64_t kGroupA = 100001;  // 20002 is an admin here
constexpr int64_t kGroupB = 100002;
constexpr int64_t kMember = 20003;

std::string sentText(const onebot_sim::Action& a) {
  return vantle::message::ParseMessageValue(a.Params["message"]).ExtractPlainText();
}

// The program, started in dir against sim, once it is connected.
std::unique_ptr<Process> start(onebot_sim::Server& sim, const TempDir& dir) {
  auto bot =
      std::make_unique<Process>(VANTLE_PROGRAM, std::vector<std::string>{"20001"}, dir.Path());
  EXPECT_TRUE(sim.NextAction("get_login_info", 10s)) << bot->Stderr();
  // Connected once the account lookup was answered and logged.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Running out of time here fails nothing: the process is returned anyway, and a later check has
  // to notice.
  while (bot->Stderr().find("成功") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return bot;
}

std::optional<onebot_sim::Action> nextSend(onebot_sim::Server& sim) {
  return sim.NextAction("send_group_msg", 5s);
}

TEST(Program, TheSwitchesSurviveARestartAndTheDefaultsHoldBesideThem) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n[switches]\noff = \"github\"\n");
  {
    auto bot = start(sim, dir);
    sim.GroupMessage(kGroupA, 20002, "关闭功能 随机图片");
    auto a = nextSend(sim);
    ASSERT_TRUE(a) << bot->Stderr();
    EXPECT_EQ(sentText(*a), "已在本群关闭功能: 随机图片");
    bot->Signal(SIGTERM);
    // The first run must have ended before the second starts in the same directory.
    ASSERT_EQ(bot->Wait(10s), 0) << bot->Stderr();
  }
  // Keeps the first run's recorded actions from satisfying the waits below.
  sim.ClearActions();
  auto bot = start(sim, dir);
  sim.GroupMessage(kGroupA, kMember, "随机图片");
  // Group A is asked first, so a reply to group B arriving first shows that A's switch still
  // holds.
  sim.GroupMessage(kGroupB, kMember, "随机图片");
  auto a = nextSend(sim);
  ASSERT_TRUE(a) << bot->Stderr();
  EXPECT_EQ(a->Params["group_id"], kGroupB);
  auto segments = vantle::message::ParseMessageValue(a->Params["message"]);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].Type, "image");

  sim.GroupMessage(kGroupA, kMember, "[CQ:at,qq=10000]help");
  a = nextSend(sim);
  ASSERT_TRUE(a) << bot->Stderr();
  EXPECT_EQ(a->Params["group_id"], kGroupA);
  const std::string help = sentText(*a);
  // Compares the last line only; without a newline, npos + 1 wraps to 0 and the whole text is
  // compared.
  EXPECT_EQ(help.substr(help.rfind('\n') + 1), "本聊天已关闭: GitHub 随机图片") << help;
}

TEST(Program, ASettingsFileNamingAnUnknownPluginIsRefused) {
  TempDir dir;
  dir.Write("config.toml", "[switches]\noff = \"点歌 点唱\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  EXPECT_EQ(bot.Wait(10s), 2);
  EXPECT_NE(bot.Stderr().find("switches.off names a plugin that does not exist"), std::string::npos)
      << bot.Stderr();
}

}  // namespace
