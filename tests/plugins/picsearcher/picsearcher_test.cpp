// The picture search as users meet it, through the simulator and the real
// client, with loopback HTTPS fixtures standing in for SauceNAO, ascii2d and
// the pixiv details endpoint.
#include "plugins/picsearcher/picsearcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "vantle/detail/matchers.h"
#include "vantle/engine.h"
#include "vantle/matcher.h"
#include "vantle/net/http.h"

namespace picsearcher {
namespace {

using namespace std::chrono_literals;
using vantle::message::Message;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpSeen;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::LogCapture;
using vantle::testing::TempDir;
using vantle::testing::TestCa;
using Json = nlohmann::json;

// Tests search error texts and the log for this value, so it has to be one that would not turn up
// there by chance.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef01234567";
// The link line of an answer is this prefix followed by the work's id, as in "detail?id=501".
constexpr char kViewer[] = "https://viewer.test/detail?id=";
// How long a prompt waits for a picture. It has to stay well above the 250 ms of quiet(), which
// ThePromptWaitsForThatUsersPicture spends inside the wait.
constexpr auto kWait = 1500ms;

// Picture addresses, each answered by the fixtures in its own way.
constexpr char kSure[] = "https://pic.test/sure.jpg";    // SauceNAO similarity 70
constexpr char kClose[] = "https://pic.test/close.jpg";  // 69.99, then an ascii2d hit
constexpr char kAdult[] = "https://pic.test/adult.jpg";  // ascii2d finds an R-18 work
// Sent along by a user who replies to another message. It must not be searched, and would show up
// in the printed lines if it were.
constexpr char kOwn[] = "https://pic.test/own.jpg";

std::string image(const std::string& url) { return "[CQ:image,file=x.jpg,url=" + url + "]"; }

// The similarity is passed as text, so the answer in the chat can be compared with it digit for
// digit, "70.00" and not "70". The extra pair of braces after "results" makes an array with one
// object in it.
std::string sauceAnswer(const std::string& similarity, int64_t pid) {
  return Json{
      {"header", {{"status", 0}}},
      {"results",
       {{{"header", {{"similarity", similarity}, {"thumbnail", "https://thumb.test/t.jpg"}}},
         {"data",
          {{"title", "夕暮れ"},
           {"pixiv_id", pid},
           {"member_name", "画家"},
           {"member_id", 4242}}}}}}}
      .dump();
}

// An ascii2d result page: the searched picture itself (no link), a hit on
// another site, then two hits on pixiv, of which the first counts.
std::string resultPage(int64_t pid) {
  // An empty link leaves the detail box empty, as for the searched picture itself. Otherwise the
  // first link is the work and the second its artist, so taking the wrong one would give "x".
  auto item = [](const std::string& link) {
    std::string info =
        link.empty() ? "" : "<h6><a href=\"" + link + "\">作品</a><a href=\"x\">人</a></h6>";
    return "<div class=\"row item-box\"><div class=\"col image-box\"><img src=\"/t.jpg\"></div>"
           "<div class=\"col info-box\"><div class=\"hash\">h</div><small>s</small>"
           "<div class=\"x\"></div><div class=\"detail-box\">" +
           info + "</div></div></div>";
  };
  return "<html><body><div class=\"container\">" + item("") +
         item("https://twitter.test/someone/status/abc") +
         item("https://www.pixiv.test/artworks/" + std::to_string(pid)) +
         item("https://www.pixiv.test/artworks/999") + "</div></body></html>";
}

// The tag decides whether the work may be shown: with "R-18" the search reports that it found
// nothing.
std::string details(int64_t pid, const std::string& title, const std::string& tag) {
  return Json{{"body",
               {{"illustId", std::to_string(pid)},
                {"illustTitle", title},
                {"userId", "31"},
                {"userName", "作者"},
                {"tags", {{"tags", {{{"tag", tag}}}}}}}}}
      .dump();
}

using Found = std::pair<Segments, vantle::MaybeError>;

// The searches run on the loop to their end.
Found sauceNao(const std::string& url, const Options& o) {
  // The lambda copies the address and the options, so the task does not depend on the caller's
  // references.
  return vantle::testing::RunTask<Found>([=] { return SauceNaoSearch(url, o); });
}
Found ascii2d(const std::string& url, const Options& o) {
  return vantle::testing::RunTask<Found>([=] { return Ascii2dSearch(url, o); });
}

// A picture goes to sauce first. Below a similarity of 70 it goes on to ascii, where a redirect
// leads to a result page with a pixiv id, and api then gives that work's details. The world and
// the servers are shared by the suite; tests that need other answers start a server of their own
// and call the search functions directly.
class PictureSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCa();
    // A certificate is valid for the names it is issued to, so the first two servers are addressed
    // as localhost and the third as api.pixiv.test.
    sauce = new HttpServer(ca->Issue({"localhost"}));
    ascii = new HttpServer(ca->Issue({"localhost"}));
    api = new HttpServer(ca->Issue({"api.pixiv.test"}));
    dir = new TempDir();
    vantle::net::Configure({.CaFile = ca->CaFile()});

    // The answer depends on the picture asked for, which arrives escaped in the query and is
    // decoded before it is compared.
    sauce->Route("/search.php", [](const HttpSeen& seen) {
      const std::string url = queryValue(seen.Target, "url");
      if (url == kSure) return HttpReply{200, {}, sauceAnswer("70.00", 501)};
      if (url == kClose) return HttpReply{200, {}, sauceAnswer("69.99", 502)};
      return HttpReply{200, {}, sauceAnswer("12.5", 503)};
    });
    ascii->Route("/search/uri", [](const HttpSeen& seen) {
      // The name is found without decoding the form, because letters are not escaped. A picture
      // without "adult" in its address is led to "close".
      const std::string name = seen.Body.find("adult") != std::string::npos ? "adult" : "close";
      return HttpReply{302, {{"Location", "/search/color/" + name}}, ""};
    });
    // These pages hold no links, so the next step can be found only from the address they were
    // reached by: /search/color/close becomes /search/bovw/close.
    for (const char* name : {"close", "adult"}) {
      ascii->Route(std::string("/search/color/") + name, HttpReply{200, {}, "colour results"});
    }
    ascii->Route("/search/bovw/close", HttpReply{200, {}, resultPage(601)});
    ascii->Route("/search/bovw/adult", HttpReply{200, {}, resultPage(602)});
    api->Route("/ajax/illust/601", HttpReply{200, {}, details(601, "晴れ", "風景")});
    api->Route("/ajax/illust/602", HttpReply{200, {}, details(602, "秘密", "R-18")});

    world = new BotWorld();
    // options() reads the ports and the directory, so the servers and dir have to exist by now.
    Register(vantle::DefaultEngine(), options());
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    // The world goes before the servers and the directory its handlers may still be using.
    delete world;
    delete dir;
    delete api;
    delete ascii;
    delete sauce;
    delete ca;
    vantle::net::Configure({});
  }
  void SetUp() override {
    world->sim.ClearActions();
    // A handler may still print from another thread, so the list is cleared under the lock.
    std::lock_guard lock(mu);
    printed.clear();
  }

  // Each call builds a fresh value. A test can change one host in its copy and pass it to a search
  // while the registered plugin keeps its own.
  static Options options() {
    Options o;
    o.SauceNaoHost = "localhost:" + std::to_string(sauce->Port());
    o.SauceNaoKey = kKey;
    o.Ascii2dHost = "localhost:" + std::to_string(ascii->Port());
    o.ViewerPrefix = kViewer;
    // The name is what the certificate is checked against, and the address below is where the
    // connection goes, so api.pixiv.test never has to resolve.
    o.Pixiv.ApiHost = "api.pixiv.test:" + std::to_string(api->Port());
    o.Pixiv.ApiAddress = "127.0.0.1:" + std::to_string(api->Port());
    o.Pixiv.WebHost = "www.pixiv.test";
    o.Pixiv.CacheDir = dir->Path().string() + "/picsch/";
    o.PictureWait = kWait;
    // Nothing is captured, because mu and printed are static, so the function stays valid in every
    // copy of the options.
    o.Print = [](const std::string& line) {
      std::lock_guard lock(mu);
      printed.push_back(line);
    };
    return o;
  }

  static std::string queryValue(const std::string& target, const std::string& key) {
    const std::string query = target.substr(target.find('?') + 1);
    for (std::size_t at = 0; at < query.size();) {
      std::size_t end = query.find('&', at);
      // For the last pair end is npos; the length is then far too large and substr cuts it to what
      // is left.
      std::string pair = query.substr(at, end - at);
      // The pair must begin with the key and "=", so a parameter whose name merely contains the
      // key does not match.
      if (pair.rfind(key + "=", 0) == 0) {
        std::string v = pair.substr(key.size() + 1), out;
        for (std::size_t i = 0; i < v.size(); ++i) {
          // Both digits must be there: "%3A" at the very end passes with 0 + 2 < 3, while a
          // cut-off "%3" is copied as it stands.
          if (v[i] == '%' && i + 2 < v.size()) {
            out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
            i += 2;
          } else {
            out.push_back(v[i] == '+' ? ' ' : v[i]);
          }
        }
        return out;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return {};
  }

  // The next message the bot sends; the look-ups of replied messages are
  // passed over. The limit allows for a search's TLS handshakes one after
  // the other under emulation on a busy machine.
  static std::optional<Message> nextMessage(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      // The limit counts for each action anew, so a look-up passed over starts the wait again.
      auto a = world->sim.NextAction(limit);
      if (!a) return std::nullopt;
      if (a->Name == "get_msg") continue;
      EXPECT_EQ(a->Name, "send_group_msg");
      return BotWorld::SentMessage(*a);
    }
  }
  // Only the text segments are joined, so an answer with a thumbnail reads as its first and last
  // parts run together.
  static std::optional<std::string> nextText(std::chrono::milliseconds limit = 10s) {
    auto m = nextMessage(limit);
    if (!m) return std::nullopt;
    return m->ExtractPlainText();
  }
  // A message that breaks the silence is taken from the queue and shown in the failure. Silence
  // costs the full limit, so the default is kept short.
  static bool quiet(std::chrono::milliseconds limit = 250ms) {
    auto m = nextMessage(limit);
    EXPECT_EQ(m, std::nullopt) << (m ? m->CQString() : "");
    return !m;
  }
  static std::vector<std::string> printedLines() {
    std::lock_guard lock(mu);
    return printed;
  }

  // The values are those sauceAnswer() gives for kSure. The leading newline is there because a
  // picture stands before this text.
  static std::string sureAnswer() {
    return std::string(
               "\n相似度：70.00\n标题：夕暮れ\n插画ID：501\n画师：画家\n画师ID：4242\n直链：") +
           kViewer + "501";
  }
  // The values come from the details of work 601, since the result page supplies no more than the
  // id.
  static std::string guessAnswer() {
    return std::string(
               "[Glimmer] "
               "emmm大概是这个？\n标题：晴れ\n插画ID：601\n画师：作者\n画师ID：31\n直链：") +
           kViewer + "601";
  }

  static TestCa* ca;
  static HttpServer* sauce;
  static HttpServer* ascii;
  static HttpServer* api;
  static TempDir* dir;
  static BotWorld* world;
  // Guards printed, which the plugin's Print fills while the test reads it.
  static std::mutex mu;
  static std::vector<std::string> printed;
};
TestCa* PictureSearch::ca = nullptr;
HttpServer* PictureSearch::sauce = nullptr;
HttpServer* PictureSearch::ascii = nullptr;
HttpServer* PictureSearch::api = nullptr;
TempDir* PictureSearch::dir = nullptr;
BotWorld* PictureSearch::world = nullptr;
std::mutex PictureSearch::mu;
std::vector<std::string> PictureSearch::printed;

TEST_F(PictureSearch, ThePhraseWithAPictureSearchesAtOnce) {
  // The blanks and the line break inside the phrase are ASCII and are removed before it is
  // compared.
  world->sim.GroupMessage(kGroupA, kMember, "以 图\r\n搜 图" + image(kSure));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  auto answer = nextMessage();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[0].Data.Find("text") ? *(*answer)[0].Data.Find("text") : "",
            "[Glimmer] 我有把握是这个！");
  EXPECT_EQ((*answer)[1].Type, "image");
  EXPECT_EQ(*(*answer)[1].Data.Find("file"), "https://thumb.test/t.jpg");
  EXPECT_EQ(*(*answer)[2].Data.Find("text"), sureAnswer());
  EXPECT_TRUE(quiet());
  // The plugin prints each picture address it searches, so this list shows which pictures were
  // taken and in what order.
  EXPECT_EQ(printedLines(), std::vector<std::string>{kSure});

  auto seen = sauce->Requests("/search.php");
  ASSERT_FALSE(seen.empty());
  // The picture's address is escaped whole, ":" as %3A and "/" as %2F, so it stays a single
  // parameter.
  EXPECT_EQ(seen.back().Target,
            std::string("/search.php?api_key=") + kKey +
                "&db=5&numres=1&output_type=2&url=https%3A%2F%2Fpic.test%2Fsure.jpg");
  EXPECT_EQ(seen.back().Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.back().Header("Accept"),
            "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0");

  // Only the phrase alone in its text, with ASCII blanks removed, counts.
  for (std::string text : {"以图搜图吧", "以图　搜图", "搜图以图"}) {
    world->sim.GroupMessage(kGroupA, kMember, text + image(kSure));
    EXPECT_TRUE(quiet()) << text;
  }
  // Two further phrases start the same search, here with the picture standing before the text.
  for (std::string text : {"搜索图片", "以图识图"}) {
    world->sim.GroupMessage(kGroupA, kMember, image(kSure) + text);
    EXPECT_EQ(nextText(), "少女祈祷中......") << text;
    EXPECT_TRUE(nextMessage());
  }
}

TEST_F(PictureSearch, AReplySearchesTheRepliedMessagesPictures) {
  // A picture without the phrase starts nothing. Its id lets the next message reply to it, and the
  // bot then looks the message up with get_msg.
  const int64_t id = world->sim.GroupMessage(kGroupA, kAdmin, "看" + image(kSure));
  EXPECT_TRUE(quiet());
  world->sim.GroupMessage(kGroupA, kMember,
                          "[CQ:reply,id=" + std::to_string(id) + "]以图搜图" + image(kOwn));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  auto answer = nextMessage();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ExtractPlainText(), "[Glimmer] 我有把握是这个！" + sureAnswer());
  EXPECT_TRUE(quiet());
  // kOwn is missing from the list: the pictures of the replied message replace the asker's own.
  EXPECT_EQ(printedLines(), std::vector<std::string>{kSure});

  // A reply to a message without pictures asks for one.
  const int64_t plain = world->sim.GroupMessage(kGroupA, kAdmin, "只有字");
  EXPECT_TRUE(quiet());
  world->sim.GroupMessage(kGroupA, kMember,
                          "[CQ:reply,id=" + std::to_string(plain) + "]以图搜图" + image(kOwn));
  EXPECT_EQ(nextText(), "请发送一张图片");
  world->sim.GroupMessage(kGroupA, kMember, image(kSure));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  EXPECT_TRUE(nextMessage());
}

TEST_F(PictureSearch, ThePromptWaitsForThatUsersPicture) {
  const std::size_t listed = vantle::detail::ListedMatchers()->size();
  world->sim.GroupMessage(kGroupA, kMember, "以图搜图");
  EXPECT_EQ(nextText(), "请发送一张图片");
  world->sim.GroupMessage(kGroupA, kAdmin, image(kClose));  // another user's picture
  world->sim.GroupMessage(kGroupA, kMember, "稍等");        // the same user's text
  EXPECT_TRUE(quiet());
  world->sim.GroupMessage(kGroupA, kMember, image(kSure));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  auto answer = nextText();
  EXPECT_EQ(answer, "[Glimmer] 我有把握是这个！" + sureAnswer());
  EXPECT_TRUE(quiet());
  EXPECT_EQ(printedLines(), std::vector<std::string>{kSure});
  // The wait ended with the search, also the one begun where the prompt
  // could not be sent.
  EXPECT_EQ(vantle::detail::ListedMatchers()->size(), listed);
}

TEST_F(PictureSearch, AfterTheLimitNothingMoreHappens) {
  world->sim.GroupMessage(kGroupA, kMember, "以图搜图");
  EXPECT_EQ(nextText(), "请发送一张图片");
  // 1500 + 500 = 2000 ms: the wait runs out within this time, and no message may announce it.
  EXPECT_TRUE(quiet(kWait + 500ms));
  world->sim.GroupMessage(kGroupA, kMember, image(kSure));
  EXPECT_TRUE(quiet());
  EXPECT_TRUE(printedLines().empty());
}

TEST_F(PictureSearch, EachPictureIsAnsweredInOrder) {
  // Both pictures stay below 70 at SauceNAO, with 69.99 and 12.5, so each one gives a SauceNAO
  // error and then its ascii2d result before the next begins.
  world->sim.GroupMessage(kGroupA, kMember, "以图搜图" + image(kClose) + image(kAdult));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  EXPECT_EQ(nextText(), "ERROR: SauceNAO not found");
  EXPECT_EQ(nextText(), guessAnswer());
  EXPECT_EQ(nextText(), "ERROR: SauceNAO not found");
  EXPECT_EQ(nextText(), "ERROR: Ascii2d not found");  // an R-18 work
  EXPECT_TRUE(quiet());
  EXPECT_EQ(printedLines(), (std::vector<std::string>{kClose, kAdult}));

  // The colour search's address leads to the feature search, asked by POST.
  auto first = ascii->Requests("/search/uri");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().Method, "POST");
  EXPECT_EQ(first.front().Body, "uri=https%3A%2F%2Fpic.test%2Fclose.jpg");
  EXPECT_EQ(first.front().Header("Accept"),
            "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0");
  auto second = ascii->Requests("/search/bovw/close");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().Method, "POST");
  EXPECT_EQ(second.front().Body, "");
  EXPECT_EQ(second.front().Header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/88.0.4324.104 Safari/537.36");
}

TEST_F(PictureSearch, SauceNaoFailuresNameTheirCause) {
  // A server of its own leaves the shared SauceNAO route untouched for the other tests.
  HttpServer other(ca->Issue({"localhost"}));
  struct Case {
    HttpReply reply;
    std::string error;
  } cases[] = {
      {HttpReply{403, {}, "no"}, "SauceNAO not found, code 403"},
      {HttpReply{200, {}, R"({"header":{"status":-2}})"}, "SauceNAO not found, status -2"},
      {HttpReply{200, {}, R"({"header":{"status":0},"results":[]})"}, "SauceNAO not found"},
      {HttpReply{200, {}, sauceAnswer("69.99", 1)}, "SauceNAO not found"},
      // Only a finite number is a similarity.
      {HttpReply{200, {}, sauceAnswer("nan", 1)}, "SauceNAO not found"},
      {HttpReply{200, {}, sauceAnswer("NaN", 1)}, "SauceNAO not found"},
      {HttpReply{200, {}, sauceAnswer("inf", 1)}, "SauceNAO not found"},
      {HttpReply{200, {}, sauceAnswer("infinity", 1)}, "SauceNAO not found"},
      {HttpReply{200, {}, sauceAnswer("1e999", 1)}, "SauceNAO not found"},
  };
  Options o = options();
  o.SauceNaoHost = "localhost:" + std::to_string(other.Port());
  for (const Case& c : cases) {
    other.Route("/search.php", c.reply);
    auto [segments, error] = sauceNao(kSure, o);
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->Text, c.error);
    EXPECT_TRUE(segments.empty());
  }
  // Exactly 70 is enough, and the text needs no decimals.
  other.Route("/search.php", HttpReply{200, {}, sauceAnswer("70", 1)});
  EXPECT_EQ(sauceNao(kSure, o).second, std::nullopt);
}

// A failed request shows the client's error, never the address with the key.
TEST_F(PictureSearch, TheKeyNeverReachesTheChatOrTheLog) {
  LogCapture log;
  // The certificate names another host than the localhost asked for, so the TLS handshake fails
  // and the search ends in the client's error.
  HttpServer wrong(ca->Issue({"other.example"}));
  Options o = options();
  o.SauceNaoHost = "localhost:" + std::to_string(wrong.Port());
  auto [segments, error] = sauceNao(kSure, o);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text.find(kKey), std::string::npos) << error->Text;
  EXPECT_EQ(error->Text.find("api_key"), std::string::npos) << error->Text;

  // A search that succeeds sends the key too, so the log is also checked after one.
  world->sim.GroupMessage(kGroupA, kMember, "以图搜图" + image(kSure));
  EXPECT_EQ(nextText(), "少女祈祷中......");
  EXPECT_TRUE(nextMessage());
  EXPECT_TRUE(log.Matching(kKey).empty());
}

TEST_F(PictureSearch, Ascii2dWithoutAUsableLink) {
  HttpServer site(ca->Issue({"localhost"}));
  site.Route("/search/uri", HttpReply{302, {{"Location", "/search/color/h"}}, ""});
  site.Route("/search/color/h", HttpReply{200, {}, ""});
  // The first item has no info column at all. The second has a link to the right site, but "x1" is
  // no number; in the last case the id is 0, which is refused in the same words.
  const std::string noLink = "<div class=\"row item-box\"><div><img></div></div>";
  const std::string notANumber =
      "<div class=\"row item-box\"><div><img></div><div><div></div><div></div><div><h6>"
      "<a href=\"https://www.pixiv.test/artworks/x1\">a</a></h6></div></div></div>";
  struct Case {
    std::string page;
    std::string error;
  } cases[] = {{"", "ascii2d: the page cannot be read as HTML"},
               {noLink, "Ascii2d not found"},
               {notANumber, "convert to pid error"},
               {resultPage(0), "convert to pid error"}};
  Options o = options();
  o.Ascii2dHost = "localhost:" + std::to_string(site.Port());
  for (const Case& c : cases) {
    // The redirect stays the same in all cases, and only the page at its end is replaced.
    site.Route("/search/bovw/h", HttpReply{200, {}, c.page});
    auto [segments, error] = ascii2d(kClose, o);
    ASSERT_TRUE(error) << c.page;
    EXPECT_EQ(error->Text, c.error) << c.page;
  }
  // The details endpoint's failure is passed on.
  site.Route("/search/bovw/h", HttpReply{200, {}, resultPage(404)});
  auto [segments, error] = ascii2d(kClose, o);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text, "Search illust's info failed, status 404");
}

}  // namespace
}  // namespace picsearcher
