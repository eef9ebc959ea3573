// Without its token the fortune says which setting is missing instead of
// asking the site a question that can only fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plugins/shindan/shindan.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "vantle/engine.h"

namespace shindan {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::HttpServer;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::LogCapture;

TEST(FortuneUnset, AnswersWhichSettingIsMissingAndAsksNothing) {
  BotWorld world;
  HttpServer site;
  LogCapture log;
  Options options;
  options.BaseUrl = site.Url("/");
  // Only the cookie is set, so the answer has to name the token. Its value is easy to find again
  // in the log lines below.
  options.Cookie = "_session=only-the-cookie";
  Register(vantle::DefaultEngine(), options);
  // Register itself logs the missing setting, once and before any message arrives, so the capture
  // has to exist by then.
  EXPECT_EQ(log.Matching("shindan: the [shindan] token setting is empty").size(), 1u);
  ASSERT_TRUE(world.WaitReady());

  world.sim.GroupMessage(kGroupA, kMember, "卖萌");
  auto sent = world.sim.NextAction("send_group_msg", 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(BotWorld::SentText(*sent), "ERROR: the [shindan] token setting is empty");
  // The site is up and its address configured, so an empty list means that the plugin did not ask.
  EXPECT_TRUE(site.Requests().empty());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("only-the-cookie"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace shindan
