// The random-image address lives in memory only: after a restart of the
// program the configured one is posted again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::Process;
using vantle::testing::TempDir;

constexpr int64_t kGroup = 100001;
constexpr int64_t kSuperUser = 20001;
constexpr int64_t kMember = 20003;
const std::string kConfigured = "http://pics.test/configured";

// The file of the next image the bot posts, or "" when none comes.
std::string postedImage(onebot_sim::Server& sim) {
  auto sent = sim.NextAction("send_group_msg", 10s);
  if (!sent) return "";
  auto segments = vantle::message::ParseMessageValue(sent->Params["message"]);
  if (segments.size() != 1) return "not one segment";
  if (segments[0].Type == "text") return segments[0].Data.Value("text");
  return segments[0].Type == "image" ? segments[0].Data.Value("file") : "not an image";
}

TEST(RandomImage, ARestartPostsTheConfiguredAddressAgain) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n[random_image]\nurl = \"" +
                               kConfigured + "\"\n");
  {
    Process bot(VANTLE_PROGRAM, {std::to_string(kSuperUser)}, dir.Path());
    ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
    sim.GroupMessage(kGroup, kMember, "随机图片");
    EXPECT_EQ(postedImage(sim), kConfigured) << bot.Stderr();
    sim.GroupMessage(kGroup, kSuperUser, "设置随机图片网址http://pics.test/changed");
    // The change answers nothing, and the next post may be handled before it
    // (or find the previous one still waiting for its answer).
    std::string posted;
    for (int i = 0; i < 50 && posted != "http://pics.test/changed"; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      sim.GroupMessage(kGroup, kMember, "随机图片");
      posted = postedImage(sim);
      EXPECT_TRUE(posted == kConfigured || posted == "http://pics.test/changed" ||
                  posted == "请稍后再试哦")
          << posted;
    }
    EXPECT_EQ(posted, "http://pics.test/changed") << bot.Stderr();
    bot.Kill();
  }
  sim.ClearActions();
  Process bot(VANTLE_PROGRAM, {std::to_string(kSuperUser)}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  sim.GroupMessage(kGroup, kMember, "随机图片");
  EXPECT_EQ(postedImage(sim), kConfigured) << bot.Stderr();
}

}  // namespace
