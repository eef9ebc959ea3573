// The song command as users meet it: the simulator and the real client, the
// services stood in for by loopback fixtures, the limiter's clock moved by
// the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugins/music/music.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_ca.h"
#include "vantle/engine.h"
#include "vantle/net/http.h"

namespace music {
namespace {

using namespace std::chrono_literals;
using vantle::message::SegmentData;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::LogCapture;
using vantle::testing::ManualClock;
using vantle::testing::TestCa;

// These paths serve twice: the fixtures route their answers under them, and searches() picks the
// searches out of the recorded requests by them.
constexpr char kKuwoSearch[] = "/api/www/search/searchMusicBykeyWord";
constexpr char kKugouSearch[] = "/v2/search/song";
constexpr char kNeteaseSearch[] = "/api/search/pc";
constexpr char kQqSearch[] = "/soso/fcgi-bin/client_search_cp";
const std::string kSunny = "%E6%99%B4%E5%A4%A9";  // 晴天

std::string host(const HttpServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

const HttpReply kKuwoHit{
    200, {}, R"({"data":{"list":[{"rid":11,"name":"酷我晴天","artist":"a","pic":"p"}]}})"};
// The wrapping is "callback123(" before the JSON and ")" with a newline after it, 12 + 2 = 14
// bytes. The hit names no song, so the card's title has to come from the /yy/index.php answer.
const HttpReply kKugouHit{200,
                          {},
                          R"(callback123({"data":{"lists":[{"FileHash":"H","AlbumID":"1"}]}}))"
                          "\n"};
const HttpReply kNeteaseHit{200, {}, R"({"result":{"songs":[{"id":3,"name":"网易晴天"}]}})"};
// Wrapped in "callback(" and ")", 9 + 1 = 10 bytes, with no newline at the end.
const HttpReply kQqHit{
    200, {}, R"(callback({"data":{"song":{"list":[{"songmid":"M","songname":"QQ晴天"}]}}}))"};

// One world, two fixture servers and one clock are shared by the whole suite, because the plugin
// is registered once on the default engine. A test that replaces a route has to put it back for
// the tests after it.
class Song : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCa();
    // The fixture certificates come from the test's own CA, so the client needs its file before
    // the first HTTPS request.
    vantle::net::Configure({.CaFile = ca->CaFile()});
    world = new BotWorld();
    tls = new HttpServer(ca->Issue());
    plain = new HttpServer();
    routeAnswers();
    tls->Route("/url", HttpReply{200, {}, R"({"url":"kuwo-audio"})"});
    plain->Route("/url", HttpReply{200, {}, R"({"url":"kuwo-audio"})"});
    tls->Route(
        "/yy/index.php",
        HttpReply{200, {}, R"({"data":{"hash":"H","album_id":"1","audio_name":"酷狗晴天"}})"});
    tls->Route("/cgi-bin/musicu.fcg",
               HttpReply{200, {}, R"({"req_0":{"data":{"midurlinfo":[{"purl":"P"}]}}})"});
    // The card's picture is the part from "//pic.test" up to "?max_age", with "https:" put before
    // it.
    tls->Route("/n/yqq/song/M.html",
               HttpReply{200, {}, R"(src="//pic.test/music/photo_new/X?max_age)"});

    // The ports are known once the servers exist, so the options are built after them. Names under
    // .test are reserved and resolve nowhere in public DNS, so a request to one would fail instead
    // of reaching a real service.
    Options o;
    o.KuwoHost = host(*tls);
    o.KuwoPlayHost = host(*plain);
    o.KugouSearchHost = o.KugouPlayHost = host(*tls);
    o.KugouWebHost = "kugou.test";
    o.NeteaseHost = host(*plain);
    o.NeteaseMobileHost = "netease.test";
    o.QqmusicSearchHost = o.QqmusicRequestHost = o.QqmusicWebHost = host(*tls);
    o.QqmusicStreamHost = "stream.test";
    o.QqmusicPictureHost = "pic.test";
    // With this clock, real time spent in a test refills no bucket.
    o.Now = clock.Func();
    Register(vantle::DefaultEngine(), o);
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    // The world goes first, while the servers its handlers may still ask are alive. The client is
    // reset before the CA whose file it was given is deleted.
    delete world;
    delete tls;
    delete plain;
    vantle::net::Configure({});
    delete ca;
  }
  void SetUp() override {
    // An answer left over from an earlier test would otherwise be taken for this test's first one.
    world->sim.ClearActions();
    // Every user's bucket is full again.
    clock.Advance(1h);
  }

  // Routing a path again replaces its answer, so calling this also undoes what a test did to the
  // four searches. The song page and the other second-step routes are not restored here.
  static void routeAnswers() {
    tls->Route(kKuwoSearch, kKuwoHit);
    tls->Route(kKugouSearch, kKugouHit);
    plain->Route(kNeteaseSearch, kNeteaseHit);
    tls->Route(kQqSearch, kQqHit);
  }

  // The searches made so far: the query or form text of each service's
  // search, tagged with the service.
  static std::multiset<std::string> searches() {
    // A multiset, because the same search is made many times in the suite and each one has to
    // count.
    std::multiset<std::string> out;
    for (const auto& r : tls->Requests()) {
      // Without a "?" find gives npos, npos + 1 wraps to 0, and the whole target is kept.
      const std::string query = r.Target.substr(r.Target.find('?') + 1);
      if (r.Path() == kKuwoSearch) out.insert("kuwo " + query);
      if (r.Path() == kKugouSearch) out.insert("kugou " + query);
      if (r.Path() == kQqSearch) out.insert("qq " + query);
    }
    // This search is a POST form on the plain server, so its text is in the body and not in the
    // query.
    for (const auto& r : plain->Requests(kNeteaseSearch)) out.insert("netease " + r.Body);
    return out;
  }

  // The title of the one music card sent, "" when nothing was sent.
  static std::string cardTitle(const onebot_sim::Action* sent) {
    if (sent == nullptr) return "";
    auto segments = BotWorld::SentMessage(*sent);
    EXPECT_EQ(segments.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value. "?" equals no expected title,
    // so the caller's comparison fails as well.
    if (segments.size() != 1) return "?";
    EXPECT_EQ(segments[0].Type, "music");
    return segments[0].Data.Value("title");
  }

  static ManualClock clock;
  static TestCa* ca;
  static BotWorld* world;
  static HttpServer* tls;
  static HttpServer* plain;
};
ManualClock Song::clock;
TestCa* Song::ca = nullptr;
BotWorld* Song::world = nullptr;
HttpServer* Song::tls = nullptr;
HttpServer* Song::plain = nullptr;

// Each case sends one message and then expects either silence with no search made, or one card and
// exactly one new search at the expected service.
TEST_F(Song, ThePatternChoosesTheServiceAndTheKeyword) {
  struct Case {
    std::string message;
    std::string title;   // of the card; "" for no answer
    std::string search;  // the service and what its search was asked
  };
  // 25 characters is the longest keyword answered; the 26th makes the message no command at all.
  // In the query each 晴 becomes 9 characters, so enc25 is 225 long.
  std::string name25, name26;
  for (int i = 0; i < 25; ++i) name25 += "晴";
  name26 = name25 + "晴";
  std::string enc25;
  for (int i = 0; i < 25; ++i) enc25 += "%E6%99%B4";
  // The prefix stops where the client time begins, because that value changes from run to run. The
  // keyword is looked for separately behind it.
  const std::string kugouQuery = "kugou bitrate=0&callback=callback123&clienttime=";
  // Up to two characters may stand before 点歌, and if they name no service the search goes to QQ;
  // three characters, as in 三个字, give no answer. A blank after 点歌 belongs to the keyword and is
  // sent as "+".
  const std::vector<Case> cases = {
      {"点歌晴天", "QQ晴天", "qq w=" + kSunny},
      {"网易点歌晴天", "网易晴天", "netease limit=9&offset=0&s=" + kSunny + "&total=true&type=1"},
      {"酷我点歌晴天", "酷我晴天", "kuwo httpsStatus=1&key=" + kSunny + "&pn=1&rn=1"},
      {"酷狗点歌晴天", "酷狗晴天", "kugou"},
      {"ab点歌晴天", "QQ晴天", "qq w=" + kSunny},
      {"网点歌晴天", "QQ晴天", "qq w=" + kSunny},
      {"酷点歌晴天", "QQ晴天", "qq w=" + kSunny},
      {"点歌 晴天", "QQ晴天", "qq w=+" + kSunny},
      {"点歌" + name25, "QQ晴天", "qq w=" + enc25},
      // The raw message holds "&" escaped; the service is asked for "&".
      {"点歌A&amp;B", "QQ晴天", "qq w=A%26B"},
      {"点歌", "", ""},
      {"三个字点歌晴天", "", ""},
      {"点歌" + name26, "", ""},
      {"点歌晴天\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Ten of the cases are answered for the same user, more than the five a full bucket allows, so
    // it is refilled before each.
    clock.Advance(1h);
    // The servers keep their requests for the whole suite, so a new search shows only as the
    // difference from this snapshot.
    const auto before = searches();
    world->sim.GroupMessage(kGroupA, kMember, c.message);
    if (c.title.empty()) {
      EXPECT_TRUE(world->Quiet());
      EXPECT_EQ(searches(), before);
      continue;
    }
    auto sent = world->NextSend();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Name, "send_group_msg");
    EXPECT_EQ(cardTitle(&*sent), c.title);
    auto now = searches();
    ASSERT_EQ(now.size(), before.size() + 1);
    // Erasing through find removes one copy. Erasing by value would remove all equal searches, the
    // new one among them, and leave nothing to look at.
    for (const auto& s : before) now.erase(now.find(s));
    const std::string made = *now.begin();
    if (c.search == "kugou") {
      EXPECT_EQ(made.rfind(kugouQuery, 0), 0u) << made;
      EXPECT_NE(made.find("&keyword=" + kSunny + "&"), std::string::npos) << made;
    } else {
      EXPECT_EQ(made, c.search);
    }
  }
}

TEST_F(Song, TheCardHoldsExactlyTheSixKeys) {
  world->sim.PrivateMessage(kMember, "点歌晴天");
  auto sent = world->NextSend();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Name, "send_private_msg");
  auto segments = BotWorld::SentMessage(*sent);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].Type, "music");
  // The whole segment is compared, so an extra key fails as much as a missing one. The audio
  // address is the stream host followed by the purl "P" of the second answer.
  EXPECT_EQ(segments[0].Data, SegmentData({{"type", "custom"},
                                           {"url", "https://" + host(*tls) + "/n/yqq/song/M.html"},
                                           {"audio", "https://stream.test/P"},
                                           {"title", "QQ晴天"},
                                           {"content", ""},
                                           {"image", "https://pic.test/music/photo_new/X"}}));
}

// Two ways of asking are needed, because a refusal is plain text while an answer is a card.
TEST_F(Song, TheSixthRequestWaitsForTheBucket) {
  auto ask = [] {
    world->sim.GroupMessage(kGroupA, kAdmin, "点歌晴天");
    auto sent = world->NextSend();
    return sent ? BotWorld::SentText(*sent) : std::string("nothing");
  };
  auto titleOf = [] {
    world->sim.GroupMessage(kGroupA, kAdmin, "点歌晴天");
    auto sent = world->NextSend();
    return sent ? cardTitle(&*sent) : std::string("nothing");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(titleOf(), "QQ晴天") << i;
  // A refused request must be stopped before it reaches the service, so the count of searches may
  // not grow.
  const std::size_t before = searches().size();
  EXPECT_EQ(ask(), "请稍后重试0x0...");
  EXPECT_EQ(searches().size(), before);
  // Other users keep their own buckets.
  world->sim.GroupMessage(kGroupA, kSuperUser, "点歌晴天");
  auto other = world->NextSend();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(cardTitle(&*other), "QQ晴天");

  // One request comes back 180 seconds after the bucket was emptied: at 179 it is still refused,
  // at 180 one is answered and the next refused again. The refusals in between do not push that
  // moment back.
  clock.Advance(179s);
  EXPECT_EQ(ask(), "请稍后重试0x0...");
  clock.Advance(1s);
  EXPECT_EQ(titleOf(), "QQ晴天");
  EXPECT_EQ(ask(), "请稍后重试0x0...");
}

// A search that fails or finds nothing answers with one line that says
// which, for each service, and never with a card.
TEST_F(Song, AFailedOrEmptySearchIsToldInOneLine) {
  struct Case {
    std::string message;
    HttpServer* server;
    std::string path;
    HttpReply reply;
    std::string answer;
  };
  // The short answers are 13 bytes against a wrapping of 14, and 9 against 10, so cutting the
  // wrapping off would run past their ends.
  const std::vector<Case> cases = {
      {"酷我点歌晴天", tls, kKuwoSearch, HttpReply{200, {}, R"({"data":{"list":[]}})"},
       "ERROR: 没有找到这首歌"},
      {"酷狗点歌晴天", tls, kKugouSearch,
       HttpReply{200, {}, "callback123({\"data\":{\"lists\":[]}})\n"}, "ERROR: 没有找到这首歌"},
      {"网易点歌晴天", plain, kNeteaseSearch, HttpReply{200, {}, R"({"result":{"songCount":0}})"},
       "ERROR: 没有找到这首歌"},
      {"点歌晴天", tls, kQqSearch, HttpReply{200, {}, R"(callback({"data":{"song":{"list":[]}}}))"},
       "ERROR: 没有找到这首歌"},
      {"酷我点歌晴天", tls, kKuwoSearch, HttpReply{503, {}, "busy"}, "ERROR: 点歌失败: code 503"},
      {"网易点歌晴天", plain, kNeteaseSearch, HttpReply{200, {}, "<html>"},
       "ERROR: 点歌失败: the answer is not JSON"},
      // One byte less than the wrapping.
      {"酷狗点歌晴天", tls, kKugouSearch, HttpReply{200, {}, std::string(13, 'x')},
       "ERROR: 点歌失败: kugou: an answer of 13 bytes cannot be unwrapped"},
      {"点歌晴天", tls, kQqSearch, HttpReply{200, {}, std::string(9, 'x')},
       "ERROR: 点歌失败: qqmusic: an answer of 9 bytes cannot be unwrapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.answer);
    clock.Advance(1h);
    c.server->Route(c.path, c.reply);
    world->sim.GroupMessage(kGroupA, kMember, c.message);
    auto sent = world->NextSend();
    ASSERT_TRUE(sent.has_value());
    auto segments = BotWorld::SentMessage(*sent);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].Type, "text");
    EXPECT_EQ(segments[0].Data.Value("text"), c.answer);
    // The error must be the whole answer, with no card or second line after it.
    EXPECT_TRUE(world->Quiet());
    routeAnswers();
  }
}

// The first request of each service stalls past the time-out: each user is
// told the search failed, and why.
TEST_F(Song, AFirstRequestWithoutResponse) {
  // The call passes a whole options value, so the CA file is named again beside the shorter
  // time-out.
  vantle::net::Configure({.Timeout = 1s, .CaFile = ca->CaFile()});
  HttpReply stall;
  stall.Stall = true;
  tls->Route(kKuwoSearch, stall);
  tls->Route(kKugouSearch, stall);
  plain->Route(kNeteaseSearch, stall);
  tls->Route(kQqSearch, stall);

  world->sim.GroupMessage(kGroupA, kMember, "酷我点歌晴天");
  world->sim.GroupMessage(kGroupA, kAdmin, "网易点歌晴天");
  world->sim.GroupMessage(kGroupA, kSuperUser, "酷狗点歌晴天");
  world->sim.PrivateMessage(kMember, "点歌晴天");

  // The four searches run side by side and may fail in any order, so only what their messages
  // share is checked. The 5 seconds leave room beyond the time-out of 1.
  for (int i = 0; i < 4; ++i) {
    auto sent = world->NextSend(5s);
    ASSERT_TRUE(sent.has_value());
    const std::string text = BotWorld::SentText(*sent);
    EXPECT_EQ(text.rfind("ERROR: 点歌失败: http: ", 0), 0u) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << "no query in the chat: " << text;
  }
  EXPECT_TRUE(world->Quiet(500ms));

  vantle::net::Configure({.CaFile = ca->CaFile()});
  routeAnswers();
}

// A song page with a Latin-1 byte in it: the card still goes, the byte as
// U+FFFD, and nothing fails to serialise.
TEST_F(Song, ASongPageThatIsNotUtf8StillGivesTheCard) {
  LogCapture log;
  // The escape \xe9 ends at "?", which is no hex digit. Alone, that byte is not valid UTF-8.
  tls->Route("/n/yqq/song/M.html",
             HttpReply{200, {}, "src=\"//pic.test/music/photo_new/caf\xe9?max_age"});
  world->sim.GroupMessage(kGroupA, kMember, "点歌晴天");
  auto sent = world->NextSend();
  ASSERT_TRUE(sent.has_value());
  auto segments = BotWorld::SentMessage(*sent);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].Data.Value("image"), "https://pic.test/music/photo_new/caf\xEF\xBF\xBD");
  EXPECT_TRUE(log.Matching("UTF-8").empty());
  // routeAnswers() does not cover this page, so the test restores it itself.
  tls->Route("/n/yqq/song/M.html",
             HttpReply{200, {}, R"(src="//pic.test/music/photo_new/X?max_age)"});
}

}  // namespace
}  // namespace music
