// The illustration lookup against loopback HTTPS fixtures standing in for the
// details endpoint and the picture host, and through the simulator for the
// command: the hidden server name, the host check, the cache and its files.
#include "plugins/pixiv/pixiv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/files.h"
#include "plugins/pixiv/conn.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/media_scope.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "vantle/engine.h"
#include "vantle/net/http.h"

namespace pixiv {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpSeen;
using vantle::testing::HttpServer;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::TempDir;
using vantle::testing::TestCa;
namespace fs = std::filesystem;

// The illustration id is appended straight to this prefix, so id 100 gives a link that ends in
// "id=100".
constexpr char kViewer[] = "https://viewer.test/detail?id=";
// The details name the original picture, but the lookup downloads the one under the master path.
// For id 100 a URL ending in kOriginalPath + "100_p0.png" leads to a request for kMasterPath +
// "100_p0_master1200.jpg".
constexpr char kOriginalPath[] = "/img-original/img/2021/01/02/03/04/05/";
constexpr char kMasterPath[] = "/img-master/img/2021/01/02/03/04/05/";

// Builds a details reply around the fields the tests vary. Both ids are written as strings, so the
// lookup has to turn "777" into the number 777. The id in the body may differ from the one in the
// route, which shows which of them the lookup keeps.
std::string details(int64_t pid, const std::string& title, const std::string& user,
                    const std::vector<std::string>& tags, const std::string& imageUrl,
                    const std::string& comment = "") {
  nlohmann::json body = {{"illustId", std::to_string(pid)},
                         {"illustTitle", title},
                         {"illustComment", comment},
                         {"createDate", "2021-01-02T03:04:05+00:00"},
                         {"userId", "777"},
                         {"userName", user},
                         {"urls", {{"original", imageUrl}}},
                         {"tags", {{"tags", nlohmann::json::array()}}}};
  // The list sits two levels down, at body.tags.tags. It starts as an explicit empty array, so an
  // illustration without tags still sends [] and not null.
  for (const auto& t : tags) body["tags"]["tags"].push_back({{"tag", t}, {"locked", true}});
  return nlohmann::json{{"error", false}, {"body", body}}.dump();
}

// The servers, the cache directory and the bot are shared by the whole suite, and SetUp clears
// only the recorded actions and the overlap state. Routes and request logs carry over, so each
// test uses illustration ids of its own; a reused id would upset the request counts.
class Pixiv : public ::testing::Test {
 protected:
  // The order matters: the servers need certificates from the CA, and options() reads the server
  // ports and the directory, so all of these exist before Register is called.
  static void SetUpTestSuite() {
    ca = new TestCa();
    api = new HttpServer(ca->Issue({"api.pixiv.test"}));
    images = new HttpServer(ca->Issue({"img.pixiv.test"}));
    dir = new TempDir();
    vantle::net::Configure({.CaFile = ca->CaFile()});
    // The directory has to exist before a test lists it, because directory_iterator throws on a
    // missing path.
    utils::CreatePath(cacheDir());
    world = new BotWorld();
    Register(vantle::DefaultEngine(), options());
    ASSERT_TRUE(world->WaitReady());
    world->sim.SetScript(
        [](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> { return script(a); });
  }
  static void TearDownTestSuite() {
    // With the script gone no new reader thread starts. sizesSeen() then joins those left over,
    // which still use world, and destroying a thread that was not joined would end the program.
    world->sim.SetScript(nullptr);
    sizesSeen();
    delete world;
    delete dir;
    delete images;
    delete api;
    delete ca;
    vantle::net::Configure({});
  }
  void SetUp() override {
    world->sim.ClearActions();
    std::lock_guard lock(mu);
    seenSizes.clear();
    overlap = false;
    pictures = 0;
  }

  // The trailing slash is part of the value, since callers append a file name such as "100.jpg"
  // directly.
  static std::string cacheDir() { return dir->Path().string() + "/picsch/"; }
  static Options options() {
    Options o;
    // The test host names are only written into requests and checked against certificates. The
    // connection goes to the loopback addresses below, so nothing has to resolve api.pixiv.test or
    // img.pixiv.test.
    o.ApiHost = "api.pixiv.test:" + std::to_string(api->Port());
    o.ApiAddress = "127.0.0.1:" + std::to_string(api->Port());
    o.ImageAddress = "127.0.0.1:" + std::to_string(images->Port());
    o.WebHost = "www.pixiv.test";
    o.ViewerPrefix = kViewer;
    o.CacheDir = cacheDir();
    return o;
  }
  static std::string imageUrl(int64_t pid) {
    return "https://img.pixiv.test:" + std::to_string(images->Port()) + kOriginalPath +
           std::to_string(pid) + "_p0.png";
  }
  static std::string masterPath(int64_t pid) {
    return kMasterPath + std::to_string(pid) + "_p0_master1200.jpg";
  }
  // Serves an illustration and its picture.
  static void serve(int64_t pid, const std::string& title, const std::string& picture,
                    const std::string& user = "画师") {
    api->Route("/ajax/illust/" + std::to_string(pid),
               HttpReply{200, {}, details(pid, title, user, {"原创"}, imageUrl(pid))});
    images->Route(masterPath(pid), HttpReply{200, {{"Content-Type", "image/jpeg"}}, picture});
  }

  // The OneBot side reads the picture of a detail message while it handles
  // the call, and then answers. In overlap mode the first picture is read at
  // once and its answer held until the second picture is sent, so the second
  // lookup finds the first one's file still cached however slow it is. The
  // second picture is read from another thread a little after the first
  // answer went out, when the first lookup has ended, and answered once read.
  static std::optional<onebot_sim::Answer> script(const onebot_sim::Action& a) {
    // Returning nullopt leaves the answer to the simulator, which is what happens to the progress
    // text and to any message without a picture.
    if (a.Name != "send_group_msg" || !a.Params["message"].is_string()) return std::nullopt;
    const std::string text = a.Params["message"];
    const std::size_t at = text.find("file:///");
    if (at == std::string::npos) return std::nullopt;
    const std::string path = text.substr(at + 8, text.find(']', at) - at - 8);
    // The path is captured by value because the second reader runs after this function has
    // returned. A file that cannot be read is recorded as -1, so it fails the size comparison
    // instead of going unnoticed.
    auto read = [path] {
      auto bytes = utils::ReadFile(path);
      std::lock_guard lock(mu);
      seenSizes.push_back(bytes ? static_cast<long>(bytes->size()) : -1);
    };
    bool later;
    {
      // The flag is copied and the lock dropped before read() is called, because read() takes the
      // same non-recursive mutex.
      std::lock_guard lock(mu);
      later = overlap;
    }
    if (!later) {
      read();
      return std::nullopt;
    }
    onebot_sim::Answer held;
    held.What = onebot_sim::Answer::Kind::Hold;
    bool first;
    {
      std::lock_guard lock(mu);
      first = pictures++ == 0;
    }
    if (first) {
      read();
      return held;
    }
    world->sim.ReleaseHeld();  // the first one's answer
    std::lock_guard lock(mu);
    readers.emplace_back([read] {
      // Only how sharply a lookup that removed the other's file would show
      // depends on this wait, not whether a sound one passes.
      std::this_thread::sleep_for(150ms);
      read();
      // This answer is held once the script has returned.
      for (int i = 0; i < 10000 && world->sim.ReleaseHeld() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
      }
    });
    return held;
  }
  // Waits for the delayed readers before it reports, so a test sees the second picture's size
  // without a wait of its own.
  static std::vector<long> sizesSeen() {
    std::vector<std::thread> pending;
    {
      std::lock_guard lock(mu);
      // The threads are moved out under the lock and joined without it. Each reader needs the
      // mutex to store its size, so joining while holding it would deadlock.
      pending.swap(readers);
    }
    for (auto& t : pending) t.join();
    std::lock_guard lock(mu);
    return seenSizes;
  }

  // Gives the next sent message as text whether it went out as a CQ string or as segments, and
  // nullopt when nothing was sent in time.
  static std::optional<std::string> nextText() {
    auto sent = world->NextSend();
    if (!sent) return std::nullopt;
    const auto& m = sent->Params["message"];
    return m.is_string() ? m.get<std::string>() : BotWorld::SentText(*sent);
  }
  static std::vector<std::string> cacheFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cacheDir())) out.push_back(e.path().filename());
    return out;
  }
  // The file goes right after the send was answered.
  static bool cacheEmptySoon() {
    // Polls for about two seconds at most, 100 times 20ms, and then looks once more for the
    // result.
    for (int i = 0; i < 100 && !cacheFiles().empty(); ++i) std::this_thread::sleep_for(20ms);
    return cacheFiles().empty();
  }

  static TestCa* ca;
  static HttpServer* api;
  static HttpServer* images;
  static TempDir* dir;
  static BotWorld* world;
  // Guards the four members below, which the tests, the script and the reader threads all touch.
  static std::mutex mu;
  // Picture sizes in the order they were read, with -1 for a file that was missing or unreadable.
  static std::vector<long> seenSizes;
  static bool overlap;
  static int pictures;  // picture sends seen in overlap mode
  static std::vector<std::thread> readers;
};
TestCa* Pixiv::ca = nullptr;
HttpServer* Pixiv::api = nullptr;
HttpServer* Pixiv::images = nullptr;
TempDir* Pixiv::dir = nullptr;
BotWorld* Pixiv::world = nullptr;
std::mutex Pixiv::mu;
std::vector<long> Pixiv::seenSizes;
bool Pixiv::overlap = false;
int Pixiv::pictures = 0;
std::vector<std::thread> Pixiv::readers;

// The details coroutine run on the loop to its end.
vantle::MaybeError info(Illust& illust, int64_t pid, const Options& at) {
  return vantle::testing::RunTask<vantle::MaybeError>(
      [&illust, pid, at] { return illust.IllustInfo(pid, at); });
}

// The route is for 5 while the body says 55, so the two ids can be told apart.
TEST_F(Pixiv, DetailsAreReadFromTheEndpointOverTheHiddenName) {
  api->Route("/ajax/illust/5",
             HttpReply{200,
                       {},
                       details(55, "题", "某人", {"原创", "R-18G", "女の子"}, imageUrl(55),
                               "第一行<br />第二行<a href=\"https://x.test/\">link</a> tail")});
  Illust illust;
  ASSERT_EQ(info(illust, 5, options()), std::nullopt);
  EXPECT_EQ(illust.Pid, 55);  // as the service reports it
  EXPECT_EQ(illust.Title, "题");
  // The break tag becomes a newline, and everything from the link on is dropped, its text and the
  // tail included.
  EXPECT_EQ(illust.Caption, "第一行\n第二行");
  EXPECT_EQ(illust.Tags, "[原创 R-18G 女の子]\n");
  EXPECT_EQ(illust.AgeLimit, "all-age");  // R-18 inside a longer tag does not count
  EXPECT_EQ(illust.ImageUrls, imageUrl(55));
  EXPECT_EQ(illust.CreatedTime, "2021-01-02T03:04:05+00:00");
  EXPECT_EQ(illust.UserId, 777);
  EXPECT_EQ(illust.UserName, "某人");

  // "-" is what the server records when the client sent no name in the handshake; a lookup without
  // a fixed address records the real name.
  EXPECT_EQ(api->LastServerName(), "-");
  auto seen = api->Requests("/ajax/illust/5");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Header("Host"), options().ApiHost);
  EXPECT_EQ(seen[0].Header("Referer"), options().ApiHost);
  EXPECT_EQ(seen[0].Header("Accept"),
            "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0");
  EXPECT_EQ(seen[0].Header("Connection"), "close");

  api->Route("/ajax/illust/6", HttpReply{200, {}, details(6, "t", "u", {"R-18"}, "")});
  ASSERT_EQ(info(illust, 6, options()), std::nullopt);
  EXPECT_EQ(illust.AgeLimit, "r18");

  // Not JSON: empty values, no error.
  api->Route("/ajax/illust/7", HttpReply{200, {}, "<html>"});
  ASSERT_EQ(info(illust, 7, options()), std::nullopt);
  // The same Illust was filled by the lookup of 6, so a zero here also shows that old values do
  // not survive a new lookup.
  EXPECT_EQ(illust.Pid, 0);
  EXPECT_EQ(illust.Tags, "[]\n");

  // No route is set for this id, so the server answers 404, and that status must show up in the
  // error.
  auto error = info(illust, 404404, options());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text, "Search illust's info failed, status 404");
}

TEST_F(Pixiv, TheCertificateMustBeTheUrlHosts) {
  // The connection reaches this server, but its certificate is for another name than ApiHost,
  // which stays api.pixiv.test.
  HttpServer other(ca->Issue({"other.example"}));
  other.Route("/ajax/illust/1", HttpReply{200, {}, details(1, "t", "u", {}, "")});
  Options o = options();
  o.ApiAddress = "127.0.0.1:" + std::to_string(other.Port());
  Illust illust;
  auto error = info(illust, 1, o);
  ASSERT_TRUE(error);
  EXPECT_NE(error->Text.find("tls"), std::string::npos) << error->Text;
  // The handshake fails before any HTTP is sent, so the server has logged no request.
  EXPECT_TRUE(other.Requests().empty());

  // Without a fixed address the host is resolved and its name sent as usual.
  HttpServer named(ca->Issue({"localhost"}));
  named.Route("/ajax/illust/2", HttpReply{200, {}, details(2, "t", "u", {}, "")});
  o.ApiHost = "localhost:" + std::to_string(named.Port());
  o.ApiAddress = "";
  ASSERT_EQ(info(illust, 2, o), std::nullopt);
  EXPECT_EQ(illust.Pid, 2);
  EXPECT_EQ(named.LastServerName(), "localhost");
}

TEST_F(Pixiv, ARequestEndsAtTheConfiguredTimeOut) {
  HttpReply stall;
  stall.Stall = true;
  api->Route("/ajax/illust/9", stall);
  // The CA file is named again because fields left out of the initializer take their defaults.
  vantle::net::Configure({.Timeout = 1s, .CaFile = ca->CaFile()});
  Illust illust;
  auto error = info(illust, 9, options());
  // The setting is restored before the assertions, since a failing ASSERT leaves the test at once
  // and would pass the one-second limit on to later tests.
  vantle::net::Configure({.CaFile = ca->CaFile()});
  ASSERT_TRUE(error);
  EXPECT_NE(error->Text.find("timed out"), std::string::npos) << error->Text;
}

TEST_F(Pixiv, TheLookupSendsTheDetailsWithThePictureAndThenRemovesIt) {
  const std::string picture(20000, 'j');
  api->Route(
      "/ajax/illust/100",
      HttpReply{
          200, {}, details(100, "[CQ:at,qq=all] a&amp;b, c", "画[师]", {"原创"}, imageUrl(100))});
  images->Route(masterPath(100), HttpReply{200, {}, picture});
  world->sim.GroupMessage(kGroupA, kMember, "搜图100");
  EXPECT_EQ(nextText(), "少女祈祷中......");
  const std::string path = cacheDir() + "100.jpg";
  EXPECT_EQ(nextText(), "[Glimmer] [CQ:image,file=file:///" + path +
                            "] \n标题：&#91;CQ:at,qq=all&#93; a&amp;amp;b, c \n插画ID：100 \n"
                            "画师：画&#91;师&#93; \n画师ID：777 \n直链：" +
                            std::string(kViewer) + "100");
  EXPECT_EQ(sizesSeen(), std::vector<long>{20000});
  EXPECT_TRUE(cacheEmptySoon());

  auto seen = images->Requests(masterPath(100));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Referer"), "https://www.pixiv.test/");
  EXPECT_EQ(seen[0].Header("User-Agent"), "QQ/8.2.0.1296 CFNetwork/1126");
  EXPECT_EQ(seen[0].Header("Host"), "img.pixiv.test:" + std::to_string(images->Port()));
  EXPECT_EQ(images->LastServerName(), "-");

  // The title and name arrive as the service wrote them.
  const auto detail = vantle::message::ParseMessageFromString(
      Illust{100, "[CQ:at,qq=all] a&amp;b, c", "", "", "", "", "", 777, "画[师]"}.DetailPic(
          "file:///" + path, kViewer));
  EXPECT_EQ(detail.ExtractPlainText(),
            "[Glimmer]  \n标题：[CQ:at,qq=all] a&amp;b, c \n插画ID：100 \n画师：画[师] \n"
            "画师ID：777 \n直链：" +
                std::string(kViewer) + "100");
}

// To an implementation that cannot read the bot's disk the picture goes
// inline, its bytes in the message; one past the limit is an ERROR line
// instead. The cached file goes either way.
TEST_F(Pixiv, ThePictureGoesInlineToAnImplementationThatCannotReadIt) {
  serve(101, "标题", std::string(20000, 'j'));
  std::string encoded = "base64://";
  for (int i = 0; i < 6666; ++i) encoded += "ampq";  // "jjj"
  encoded += "amo=";                                 // "jj"
  {
    vantle::testing::MediaScope scope({vantle::MediaMode::kBase64, 20000});
    world->sim.GroupMessage(kGroupA, kMember, "搜图101");
    EXPECT_EQ(nextText(), "少女祈祷中......");
    const std::string text = nextText().value_or("");
    const std::string head = "[Glimmer] [CQ:image,file=" + encoded + "] \n标题：标题";
    // Compared whole, but not shown whole: the picture is 26 KB of text.
    EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 64) << "... of " << text.size();
    EXPECT_TRUE(cacheEmptySoon());
  }
  vantle::testing::MediaScope scope({vantle::MediaMode::kBase64, 19999});
  world->sim.GroupMessage(kGroupA, kMember, "搜图101");
  EXPECT_EQ(nextText(), "少女祈祷中......");
  EXPECT_EQ(nextText(),
            "ERROR: 101.jpg is 20000 bytes, over the 19999 bytes a file may have to be sent "
            "inline ([onebot] media_limit)");
  EXPECT_TRUE(cacheEmptySoon());
}

TEST_F(Pixiv, OnlyACachedFileLargerThan10240BytesIsReused) {
  struct Case {
    int64_t pid;
    std::size_t cached;
    bool fetched;
  } cases[] = {{201, 10240, true}, {202, 10241, false}};
  for (const Case& c : cases) {
    // The served picture is 30000 bytes and the cached ones about 10240, so the size that was read
    // tells which of the two was sent.
    serve(c.pid, "t", std::string(30000, 'n'));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command arrives.
    std::ofstream(cacheDir() + std::to_string(c.pid) + ".jpg") << std::string(c.cached, 'o');
    world->sim.GroupMessage(kGroupA, kMember, "搜图" + std::to_string(c.pid));
    EXPECT_EQ(nextText(), "少女祈祷中......");
    auto detail = nextText();
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->find(std::to_string(c.pid) + ".jpg"), std::string::npos);
    EXPECT_EQ(images->Requests(masterPath(c.pid)).size(), c.fetched ? 1u : 0u) << c.cached;
    EXPECT_EQ(sizesSeen(), std::vector<long>{c.fetched ? 30000 : static_cast<long>(c.cached)});
    // SetUp runs once per test and not per case, so the sizes are cleared here. The lock lasts to
    // the end of the iteration, and calling sizesSeen() below it would deadlock.
    std::lock_guard lock(mu);
    seenSizes.clear();
    EXPECT_TRUE(cacheEmptySoon());
  }
}

TEST_F(Pixiv, AFailedDownloadLeavesNoFile) {
  api->Route("/ajax/illust/300", HttpReply{200, {}, details(300, "t", "u", {}, imageUrl(300))});
  HttpReply cut{200, {}, std::string(50000, 'c')};
  // The cut comes after 20000 bytes, above the 10240 limit for reuse, so a partial file left
  // behind would pass for a cached picture.
  cut.CutAfter = 20000;
  const HttpReply refused{403, {}, "forbidden"};
  struct Case {
    HttpReply reply;
    std::string error;
  } cases[] = {{cut, "ERROR: pixiv: read"}, {refused, "ERROR: Download failed, code 403"}};
  for (const Case& c : cases) {
    images->Route(masterPath(300), c.reply);
    world->sim.GroupMessage(kGroupA, kMember, "搜图300");
    EXPECT_EQ(nextText(), "少女祈祷中......");
    auto error = nextText();
    ASSERT_TRUE(error);
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
    // of the message open.
    EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    // There is no polling here: the file must be gone by the time the error is sent.
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_TRUE(world->Quiet());
  }
  // A cut body is not taken for a cached picture by the next lookup.
  images->Route(masterPath(300), HttpReply{200, {}, std::string(40000, 'w')});
  world->sim.GroupMessage(kGroupA, kMember, "搜图300");
  EXPECT_EQ(nextText(), "少女祈祷中......");
  ASSERT_TRUE(nextText());
  // 40000 matches neither the cut body nor its full length, so this picture can only come from the
  // new download.
  EXPECT_EQ(sizesSeen(), std::vector<long>{40000});
  EXPECT_TRUE(cacheEmptySoon());
}

// The second lookup finds the first one's file in the cache while the first
// one's send is still being handled, and sends it after the first one is
// done: the file must still be there, whole.
TEST_F(Pixiv, TwoLookupsOfOneIllustrationBothSendAWholePicture) {
  serve(400, "t", std::string(25000, 'p'));
  {
    std::lock_guard lock(mu);
    overlap = true;
  }
  world->sim.GroupMessage(kGroupA, kMember, "搜图400");
  std::vector<std::string> sent;
  // An ASSERT inside the lambda leaves only the lambda, so the size check further down is what
  // stops the test when a message is missing.
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto text = nextText();
      ASSERT_TRUE(text);
      sent.push_back(*text);
    }
  };
  // The first picture is sent, so its file is whole in the cache.
  take(2);
  world->sim.GroupMessage(kGroupA, 20004, "搜图400");
  take(2);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "少女祈祷中......"), 2);
  EXPECT_EQ(images->Requests(masterPath(400)).size(), 1u) << "the second took the cached file";
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(sizesSeen(), (std::vector<long>{25000, 25000}));
  EXPECT_TRUE(cacheEmptySoon());
}

TEST_F(Pixiv, TheCommandIsTheWordAndDigitsAlone) {
  // The illustration is served, so a text matched by mistake would get a full answer and not just
  // an error.
  serve(500, "t", std::string(20000, 'q'));
  // In turn: a space before the number, a letter after it, a sign, an at in front, and no number
  // at all.
  for (const char* text : {"搜图 500", "搜图500a", "搜图+500", "[CQ:at,qq=10000]搜图500", "搜图"}) {
    world->sim.GroupMessage(kGroupA, kMember, text);
    EXPECT_TRUE(world->Quiet()) << text;
  }
  EXPECT_TRUE(api->Requests("/ajax/illust/500").empty());
}

}  // namespace
}  // namespace pixiv

namespace pixiv {
namespace {

TEST(PixivSettings, AddressesAndHostsAreCheckedAtStart) {
  // An address may be empty or an IPv4 address with a port from 1 to 65535, so a bare address, a
  // host name, port 0 and port 65536 are refused. A host is a name with an optional port; an empty
  // one, a scheme, a path or a colon without a port is refused.
  struct Case {
    std::string key, value;
    bool accepted;
  } cases[] = {
      {"api_address", "", true},
      {"api_address", "210.140.131.1:443", true},
      {"api_address", "1.2.3.4", false},
      {"image_address", "i.pximg.net:443", false},
      {"api_address", "1.2.3.4:0", false},
      {"image_address", "1.2.3.4:65536", false},
      {"api_host", "www.pixiv.net", true},
      {"api_host", "localhost:8443", true},
      {"web_host", "", false},
      {"web_host", "https://www.pixiv.net", false},
      {"api_host", "a.test/ajax", false},
      {"api_host", "a.test:", false},
  };
  const vantle::settings::Section section = Settings();
  for (const Case& c : cases) {
    const vantle::settings::Key* key = section.Find(c.key);
    ASSERT_NE(key, nullptr) << c.key;
    // A key without a check stops the test here, before the check is called.
    ASSERT_TRUE(key->Check) << c.key;
    EXPECT_EQ(key->Check(c.value), c.accepted) << c.key << " = " << c.value;
  }
}

}  // namespace
}  // namespace pixiv
