// A flood of picture searches against services that never answer, and a
// flood of web requests whose answers never end: the other commands are
// still answered at once, and the waits hold no thread. Through the
// simulator and the real client, with extra trusted roots set as [http]
// ca_file (each new TLS connection once parsed them all again, on the
// loop); the silent services are loopback ports that take connections into
// their backlog and never read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/chat/chat.h"
#include "plugins/music/music.h"
#include "plugins/picsearcher/picsearcher.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/silent_port.h"
#include "support/test_ca.h"
#include "vantle/async.h"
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
using vantle::testing::TestCa;
using vantle::testing::ThreadsNow;

constexpr int kSearches = 200;
constexpr char kHelp[] = "帮助";
constexpr char kHelpReply[] = "这是帮助";
// Long enough that every search is still waiting while the other commands
// are answered, short enough that the suite ends soon after. Under the
// board's emulator (qemu reads QEMU_LD_PREFIX) the flood alone can take
// longer than the time that is enough on the build machine.
std::chrono::seconds searchTimeout() { return std::getenv("QEMU_LD_PREFIX") != nullptr ? 10s : 3s; }

// How late an answer may come here: the emulator and the sanitizers' builds
// run everything several times slower.
double lateBoundMs() {
  double bound = 200;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  bound *= 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  bound *= 5;
#endif
#endif
  if (std::getenv("QEMU_LD_PREFIX") != nullptr) bound *= 10;
  return bound;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One world for the file: the plugins register once.
struct Fixture {
  SilentPort sauce;
  SilentPort ascii;
  SilentPort api;
  HttpServer netease;
  TestCa ca;
  TempDir dir;
  // The song search of one service, over HTTPS: its answers never end.
  std::unique_ptr<HttpServer> songs;
  BotWorld world;
};

class PictureFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vantle::net::Options limits;
    limits.Timeout = searchTimeout();
    fixture_ = new Fixture;
    limits.CaFile = fixture_->ca.CaFile();
    vantle::net::Configure(limits);
    Fixture& f = *fixture_;
    f.netease.Route("/api/search/pc",
                    HttpReply{200, {}, R"({"result":{"songs":[{"id":3,"name":"网易晴天"}]}})"});
    TempDir& dir = f.dir;
    SilentPort& sauce = f.sauce;
    SilentPort& ascii = f.ascii;
    SilentPort& api = f.api;
    HttpServer& netease = f.netease;
    f.songs = std::make_unique<HttpServer>(f.ca.Issue());
    HttpReply never;
    never.Endless = true;
    f.songs->Route("/api/www/search/searchMusicBykeyWord", never);
    BotWorld& world = f.world;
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
    m.KuwoHost = "127.0.0.1:" + std::to_string(f.songs->Port());
    music::Register(vantle::DefaultEngine(), m);
    chat::Options c;
    c.BotPath = dir.Path().string() + "/";
    chat::RegisterLearn(vantle::DefaultEngine(), c);
    vantle::DefaultEngine().OnFullMatch(kHelp)->SetBlock(true)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> { co_await ctx.Send(std::string(kHelpReply)); });
    ASSERT_TRUE(world.WaitReady());
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
    vantle::net::Configure({});
  }

  // Help, asked n times one after another: how late each answer came.
  static std::vector<double> askHelp(int n) {
    std::vector<double> late;
    for (int i = 0; i < n; ++i) {
      const auto sent = Clock::now();
      fixture_->world.sim.GroupMessage(kGroupB, kSuperUser, kHelp);
      for (;;) {
        auto a = fixture_->world.sim.NextAction("send_group_msg", 10s);
        if (!a) return late;
        if (BotWorld::SentText(*a) == kHelpReply) break;
      }
      late.push_back(millisSince(sent));
    }
    return late;
  }

  static Fixture* fixture_;
};

Fixture* PictureFlood::fixture_ = nullptr;

TEST_F(PictureFlood, OtherCommandsAreAnsweredWhileTheSearchesWaitAndNoThreadIsAdded) {
  BotWorld& world = fixture_->world;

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
    world.sim.GroupMessage(
        kGroupA, i % 2 == 0 ? kMember : kAdmin,
        "以图搜图[CQ:image,file=x.jpg,url=https://pic.test/" + std::to_string(i) + ".jpg]");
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
    ASSERT_TRUE(a) << "help " << help.has_value() << ", song " << song.has_value() << ", learned "
                   << learned.has_value();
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
  EXPECT_LE(*help, lateBoundMs());

  // Each search then fails at both services, in its own two lines.
  int failures = 0;
  while (failures < 2 * kSearches) {
    auto a = world.sim.NextAction("send_group_msg", 3 * searchTimeout());
    ASSERT_TRUE(a) << failures;
    EXPECT_EQ(BotWorld::SentText(*a).rfind("ERROR: ", 0), 0u) << BotWorld::SentText(*a);
    ++failures;
  }
  EXPECT_LE(ThreadsNow(), rest + 2);
}

// Endless answers of several services at once: the client reads each at
// most a little per turn of the loop, after the connection's frames, so help
// comes as soon as ever; each request ends at its body limit or its
// time-out.
TEST_F(PictureFlood, HelpIsAnsweredAtOnceWhileHundredsOfAnswersNeverEnd) {
  const bool emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;
  constexpr int services = 5;
  // Far more than a host's connections at once: the rest wait their turn.
  const int kEach = emulated ? 20 : 100;
  std::vector<std::unique_ptr<HttpServer>> endless;
  HttpReply never;
  never.Endless = true;
  for (int i = 0; i < services; ++i) {
    endless.push_back(std::make_unique<HttpServer>(fixture_->ca.Issue()));
    endless.back()->Route("/endless", never);
  }
  ASSERT_EQ(askHelp(1).size(), 1u);

  auto left = std::make_shared<int>(services * kEach);
  auto failed = std::make_shared<int>(0);
  auto lastError = std::make_shared<std::string>();
  const auto floodStart = Clock::now();
  vantle::testing::OnLoop([&] {
    for (const auto& server : endless) {
      for (int i = 0; i < kEach; ++i) {
        vantle::net::Request r;
        r.Url = server->Url("/endless");
        r.MaxBody = 1u << 20;
        vantle::Spawn([](vantle::net::Request r, std::shared_ptr<int> left,
                         std::shared_ptr<int> failed,
                         std::shared_ptr<std::string> lastError) -> vantle::Task<void> {
          auto [response, error] = co_await vantle::net::Do(std::move(r));
          if (error) {
            ++*failed;
            *lastError = error->Text;
          }
          --*left;
        }(std::move(r), left, failed, lastError));
      }
    }
  });
  // While the answers pour in.
  std::vector<double> late = askHelp(10);
  ASSERT_EQ(late.size(), 10u);
  const double worst = *std::max_element(late.begin(), late.end());
  std::printf("%d endless answers from %d services: help answered within %.1f ms at worst (",
              services * kEach, services, worst);
  for (double ms : late) std::printf(" %.1f", ms);
  std::printf(" ), %.1f s into the flood\n", millisSince(floodStart) / 1000);
  EXPECT_LE(worst, lateBoundMs());

  // Every request ends, each with an error: none of the bodies ends.
  const auto deadline = Clock::now() + 4 * searchTimeout();
  while (vantle::testing::OnLoop([&] { return *left; }) > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(vantle::testing::OnLoop([&] { return *left; }), 0);
  EXPECT_EQ(vantle::testing::OnLoop([&] { return *failed; }), services * kEach);
  const std::string error = vantle::testing::OnLoop([&] { return *lastError; });
  EXPECT_TRUE(error.find("exceeds 1048576 bytes") != std::string::npos ||
              error.find("Timeout") != std::string::npos)
      << error;
}

// Hundreds of song searches read just before a help, each answered by a
// body that never ends: the help waits behind their frames, read one a turn
// of the loop, and not behind the bodies pouring in meanwhile (one step of
// the web client's for each frame read made a help behind 500 wait 0.3 s,
// and 5 s under the board's emulator).
TEST_F(PictureFlood, AHelpBehindHundredsOfSearchesOfEndlessAnswersIsAnsweredAtOnce) {
  BotWorld& world = fixture_->world;
  const int searches = std::getenv("QEMU_LD_PREFIX") != nullptr ? 100 : 500;
  world.sim.ClearActions();
  for (int i = 0; i < searches; ++i) {
    // A user each: the song search allows a few in a row to one user.
    const std::string text = "酷我点歌晴天" + std::to_string(i);
    world.sim.PushEvent({{"post_type", "message"},
                         {"message_type", "group"},
                         {"sub_type", "normal"},
                         {"message_id", 90000 + i},
                         {"group_id", kGroupA},
                         {"user_id", 40000 + i},
                         {"message", text},
                         {"raw_message", text},
                         {"sender", {{"user_id", 40000 + i}, {"nickname", "听歌的人"}}}});
  }
  const auto sent = Clock::now();
  world.sim.GroupMessage(kGroupB, kSuperUser, kHelp);
  std::optional<double> help;
  int failed = 0;
  while (!help || failed < searches) {
    auto a = world.sim.NextAction("send_group_msg", 4 * searchTimeout());
    ASSERT_TRUE(a) << "help " << help.has_value() << ", " << failed << " searches told";
    const std::string text = BotWorld::SentText(*a);
    if (text == kHelpReply) {
      help = millisSince(sent);
    } else {
      ASSERT_EQ(a->Params["group_id"], kGroupA) << text;
      ++failed;
    }
  }
  std::printf("%d searches of endless answers ahead: help answered in %.1f ms\n", searches,
              *help);
  EXPECT_LE(*help, lateBoundMs());
}

}  // namespace
}  // namespace picsearcher
