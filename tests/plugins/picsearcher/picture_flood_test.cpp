// A flood of picture searches against services that never answer: the
// other commands are still answered at once, and the waits hold no thread.
// Through the simulator and the real client; the services are loopback
// ports that take connections into their backlog and never read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>

#include "plugins/chat/chat.h"
#include "plugins/music/music.h"
#include "plugins/picsearcher/picsearcher.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/silent_port.h"
#include "vantle/engine.h"
#include "vantle/matcher.h"
#include "vantle/net/http.h"

namespace picsearcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::SilentPort;
using vantle::testing::TempDir;
using vantle::testing::ThreadsNow;

constexpr int kSearches = 200;
constexpr char kHelp[] = "帮助";
constexpr char kHelpReply[] = "这是帮助";
// Long enough that every search is still waiting while the other commands
// are answered, short enough that the suite ends soon after. Under the
// board's emulator (qemu reads QEMU_LD_PREFIX) the flood alone can take
// longer than the time that is enough on the build machine.
std::chrono::seconds searchTimeout() {
  return std::getenv("QEMU_LD_PREFIX") != nullptr ? 10s : 3s;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(PictureFlood, OtherCommandsAreAnsweredWhileTheSearchesWaitAndNoThreadIsAdded) {
  SilentPort sauce;
  SilentPort ascii;
  SilentPort api;
  HttpServer netease;
  netease.Route("/api/search/pc",
                HttpReply{200, {}, R"({"result":{"songs":[{"id":3,"name":"网易晴天"}]}})"});
  vantle::net::Options limits;
  limits.Timeout = searchTimeout();
  vantle::net::Configure(limits);
  TempDir dir;

  BotWorld world;
  // Literal addresses everywhere: a host name would start the web client's
  // resolver threads, which come and go with lookups.
  Options o;
  o.SauceNaoHost = sauce.Host();
  o.Ascii2dHost = ascii.Host();
  o.ViewerPrefix = "https://viewer.test/detail?id=";
  o.Pixiv.ApiHost = api.Host();
  o.Pixiv.ApiAddress = api.Host();
  o.Pixiv.CacheDir = dir.Path().string() + "/picsch/";
  o.Print = [](const std::string&) {};
  Register(vantle::DefaultEngine(), o);
  music::Options m;
  m.NeteaseHost = "127.0.0.1:" + std::to_string(netease.Port());
  m.NeteaseMobileHost = "netease.test";
  music::Register(vantle::DefaultEngine(), m);
  chat::Options c;
  c.BotPath = dir.Path().string() + "/";
  chat::RegisterLearn(vantle::DefaultEngine(), c);
  vantle::DefaultEngine()
      .OnFullMatch(kHelp)
      ->SetBlock(true)
      ->Handle([](vantle::Ctx& ctx) -> vantle::Task<void> {
        co_await ctx.Send(std::string(kHelpReply));
      });
  ASSERT_TRUE(world.WaitReady());

  // At rest: both commands answered once, so the web client and the
  // dispatch have started whatever they keep.
  world.sim.GroupMessage(kGroupB, kSuperUser, kHelp);
  ASSERT_TRUE(world.sim.NextAction("send_group_msg", 5s));
  world.sim.GroupMessage(kGroupB, kSuperUser, "网易点歌晴天");
  ASSERT_TRUE(world.sim.NextAction("send_group_msg", 5s));
  world.sim.GroupMessage(kGroupB, kSuperUser, "我问洪水你答退了");
  ASSERT_TRUE(world.sim.NextAction("send_group_msg", 5s));
  world.sim.GroupMessage(kGroupB, kSuperUser, "洪水");
  ASSERT_TRUE(world.sim.NextAction("send_group_msg", 5s));
  ASSERT_TRUE(world.Quiet());
  world.sim.ClearActions();
  const int rest = ThreadsNow();

  for (int i = 0; i < kSearches; ++i) {
    world.sim.GroupMessage(kGroupA, i % 2 == 0 ? kMember : kAdmin,
                           "以图搜图[CQ:image,file=x.jpg,url=https://pic.test/" +
                               std::to_string(i) + ".jpg]");
  }
  // Every search has asked for its picture before the other commands come.
  for (int i = 0; i < kSearches; ++i) {
    auto a = world.sim.NextAction("send_group_msg", 10s);
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(BotWorld::SentText(*a), "少女祈祷中......");
  }

  const auto helpSent = Clock::now();
  world.sim.GroupMessage(kGroupB, kSuperUser, kHelp);
  std::optional<double> help;
  std::optional<double> song;
  std::optional<double> learned;
  std::optional<Clock::time_point> songSent;
  std::optional<Clock::time_point> learnedSent;
  int threadsDuring = 0;
  while (!help || !song || !learned) {
    auto a = world.sim.NextAction("send_group_msg", 5s);
    ASSERT_TRUE(a) << "help " << help.has_value() << ", song " << song.has_value()
                   << ", learned " << learned.has_value();
    const std::string text = BotWorld::SentText(*a);
    // A search's answer would mean it was no longer waiting.
    ASSERT_EQ(text.find("ERROR"), std::string::npos) << text;
    if (!help && text == kHelpReply) {
      help = millisSince(helpSent);
      songSent = Clock::now();
      world.sim.GroupMessage(kGroupB, kSuperUser, "网易点歌晴天");
    } else if (songSent && !song) {
      ASSERT_NE(a->Frame.find("网易晴天"), std::string::npos) << a->Frame;
      song = millisSince(*songSent);
      learnedSent = Clock::now();
      world.sim.GroupMessage(kGroupB, kSuperUser, "洪水");
    } else if (learnedSent && !learned) {
      ASSERT_EQ(text, "退了");
      learned = millisSince(*learnedSent);
    }
    threadsDuring = std::max(threadsDuring, ThreadsNow());
  }
  std::printf(
      "flood of %d searches: help answered in %.1f ms, song in %.1f ms, learned answer in "
      "%.1f ms; threads %d at rest, %d under the flood\n",
      kSearches, *help, *song, *learned, rest, threadsDuring);
  EXPECT_LE(threadsDuring, rest + 2);

  // Each search then fails at both services, in its own two lines.
  int failures = 0;
  while (failures < 2 * kSearches) {
    auto a = world.sim.NextAction("send_group_msg", 3 * searchTimeout());
    ASSERT_TRUE(a) << failures;
    EXPECT_EQ(BotWorld::SentText(*a).rfind("ERROR: ", 0), 0u) << BotWorld::SentText(*a);
    ++failures;
  }
  EXPECT_LE(ThreadsNow(), rest + 2);
  vantle::net::Configure({});
}

}  // namespace
}  // namespace picsearcher
