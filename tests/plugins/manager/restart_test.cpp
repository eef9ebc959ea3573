// Reminders set in chat survive a restart of the program: the real
// executable, a new process in the same working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plugins/common/files.h"
#include "plugins/timer/timer.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::Process;
using vantle::testing::TempDir;

constexpr int64_t kGroup = 100001;
constexpr int64_t kSuperUser = 20001;
const std::string kKey = "-1月-1日0周-1:-1";

std::string sentText(const onebot_sim::Action& a) {
  return vantle::message::ParseMessageValue(a.Params["message"]).ExtractPlainText();
}

// Collects the bot's group messages for a while and reports whether one had
// this text; the reminder's own send and the confirmation may come in any
// order.
bool sawGroupText(onebot_sim::Server& sim, const std::string& text,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = sim.NextAction("send_group_msg", 200ms);
    if (a && a->Params["group_id"] == kGroup && sentText(*a) == text) return true;
  }
  return false;
}

timer::TimersMap stored(const TempDir& dir) {
  auto data = utils::ReadFile((dir.Path() / "data/manager/timers.pb").string());
  return data ? timer::DecodeTimersMap(*data) : timer::TimersMap();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Reminders, SurviveARestartOfTheProgram) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  {
    Process bot(VANTLE_PROGRAM, {std::to_string(kSuperUser)}, dir.Path());
    ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
    // Every minute of every day, so its first pass fires at once.
    sim.GroupMessage(kGroup, kSuperUser, "在每月每日的每点每分时提醒大家喝水");
    EXPECT_TRUE(sawGroupText(sim, "记住了~", 10s)) << bot.Stderr();
    // The registration saves the table before it prints its line.
    const std::string line = "[群管]注册计时器[true]" + kKey + "\n";
    EXPECT_TRUE(waitFor([&] { return bot.Stdout().find(line) != std::string::npos; }, 10s))
        << bot.Stdout();
    bot.Kill();
  }
  ASSERT_EQ(stored(dir).timers().count(kKey), 1u);
  EXPECT_EQ(stored(dir).timers().at(kKey).alert(), "喝水");

  sim.ClearActions();
  Process bot(VANTLE_PROGRAM, {std::to_string(kSuperUser)}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  // The stored reminder's first pass comes a second after start and sends
  // only when the connection is up by then; on a slow or emulated machine it
  // may not be, and the pass a minute later sends.
  auto fired = sim.NextAction("send_group_msg", 75s);
  ASSERT_TRUE(fired) << bot.Stderr();
  EXPECT_EQ(fired->Params["group_id"], kGroup);
  auto segments = vantle::message::ParseMessageValue(fired->Params["message"]);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].Data.Value("qq"), "all");
  EXPECT_EQ(segments[1].Data.Value("text"), "喝水");

  sim.GroupMessage(kGroup, kSuperUser, "取消在每月每日的每点每分的提醒");
  EXPECT_TRUE(sawGroupText(sim, "取消成功~", 10s));
  EXPECT_TRUE(waitFor([&] { return stored(dir).timers().empty(); }, 5s));
}

}  // namespace
