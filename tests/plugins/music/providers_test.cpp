// The four searches against loopback fixtures standing in for each host:
// the exact requests, and the card read from answers of the services' shape.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "plugins/music/music.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "support/test_ca.h"
#include "support/wall_clock.h"
#include "vantle/net/http.h"

namespace music {
namespace {

using vantle::message::MessageSegment;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::LogCapture;
using vantle::testing::ManualWallClock;
using vantle::testing::TestCa;

// Expected on all requests but two of qqmusic's: the play key is asked for as a phone, the song
// page with no agent set.
constexpr char kDesktop[] =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:84.0) Gecko/20100101 Firefox/84.0";
constexpr char kMobile[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X) AppleWebKit/601.1.46 (KHTML, like "
    "Gecko) Version/9.0 Mobile/13B143 Safari/601.1";
// Holds both characters outside ASCII and a space, so the escaped form below shows percent escapes
// as well as the "+". The kugou signature is made from this unescaped form.
const std::string kKeyword = "晴天 Live";
const std::string kEncoded = "%E6%99%B4%E5%A4%A9+Live";
// The wall time in milliseconds at which the fixture's clock stands; kugou sends it as clienttime,
// mid and uuid.
constexpr int64_t kMillis = 1609459200123;

// Expected back whole in the Cookie header. Its kw_token has the same value as the csrf header the
// fixture sets.
const std::string kKuwoCookie =
    "Hm_lvt_x=1620000000; _ga=GA1.2.1; _gid=GA1.2.2; Hm_lpvt_x=1620000001; "
    "kw_token=ABCDEFGH123; _gat=1";
const std::string kKugouCookie = "kg_mid=0123abcd; kg_dfid=4567efgh; kg_dfid_collect=d41d8cd9";
const std::string kKugouKey = "SigningKey0123456789abcdefghijkl";

// Host and port without a scheme, the form the host options take; the searches put http or https
// in front.
std::string host(const HttpServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

// Computed with OpenSSL directly and not with the plugin's md5str, so that a fault there cannot
// hide in both sides of a comparison.
std::string md5Upper(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  // EVP_Digest sets the size, 16 bytes for MD5, which makes 32 digits.
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    out += hex;
  }
  return out;
}

// Written out by hand rather than through the plugin's Card, so the expected segment does not
// depend on the code under test.
MessageSegment card(std::string url, std::string audio, std::string title, std::string content,
                    std::string image) {
  return MessageSegment("music", {{"type", "custom"},
                                  {"url", std::move(url)},
                                  {"audio", std::move(audio)},
                                  {"title", std::move(title)},
                                  {"content", std::move(content)},
                                  {"image", std::move(image)}});
}

using Search = vantle::Task<Found> (*)(Options, std::string);

// A search run on the loop to its end.
Found ask(Search search, const Options& o, const std::string& keyword) {
  // The search gets copies of the options and the keyword, but a copied Options still shares its
  // Clock: moving the clock between two runs reaches the next one.
  return vantle::testing::RunTask<Found>([=] { return search(o, keyword); });
}

// The card a search found; an empty segment when it found none.
MessageSegment song(const Found& found) { return found.Song.value_or(MessageSegment()); }

// A port that refuses connections: a request there gets no response.
std::string deadHost() {
  HttpServer gone;
  // The port has to be read while the server still runs; stopping it afterwards frees a port that
  // was just in use.
  const std::string h = host(gone);
  gone.Stop();
  return h;
}

// Each test gets new servers, so the request lists start empty and routes do not carry over. Only
// the certificate authority is shared. It is made before the first fixture, whose constructor
// issues certificates from it.
class Providers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCa();
    // The client has to accept this authority before the first https request, or the searches
    // could not reach the servers that hold its certificates.
    vantle::net::Configure({.CaFile = ca->CaFile()});
  }
  static void TearDownTestSuite() {
    // Puts the network settings back to their defaults before the authority they refer to is
    // deleted.
    vantle::net::Configure({});
    delete ca;
  }

  Providers()
      : kuwoWeb(ca->Issue()),
        kugouSearch(ca->Issue()),
        kugouPlay(ca->Issue()),
        qqSearch(ca->Issue()),
        qqRequest(ca->Issue()),
        qqWeb(ca->Issue()) {
    // Hosts that are asked point to the servers below. The names ending in .test are never
    // contacted: they appear only in the links of a card, which makes them easy to tell apart in
    // the expected values.
    o.KuwoHost = host(kuwoWeb);
    o.KuwoPlayHost = host(kuwoPlay);
    o.KuwoCookie = kKuwoCookie;
    o.KuwoCsrf = "ABCDEFGH123";
    o.KugouSearchHost = host(kugouSearch);
    o.KugouPlayHost = host(kugouPlay);
    o.KugouWebHost = "kugou.web.test";
    o.KugouCookie = kKugouCookie;
    o.KugouKey = kKugouKey;
    o.NeteaseHost = host(netease);
    o.NeteaseMobileHost = "netease.mobile.test";
    o.QqmusicSearchHost = host(qqSearch);
    o.QqmusicRequestHost = host(qqRequest);
    o.QqmusicWebHost = host(qqWeb);
    o.QqmusicStreamHost = "qq.stream.test";
    o.QqmusicPictureHost = "qq.pic.test";
    // A clock that stands still makes the kugou signature predictable.
    o.Clock =
        std::make_shared<ManualWallClock>(utils::WallTime(std::chrono::milliseconds(kMillis)));
  }

  HttpServer kuwoWeb;
  HttpServer kuwoPlay;  // plain http
  HttpServer kugouSearch;
  HttpServer kugouPlay;
  HttpServer netease;  // plain http
  HttpServer qqSearch;
  HttpServer qqRequest;
  HttpServer qqWeb;
  Options o;
  static TestCa* ca;
};
TestCa* Providers::ca = nullptr;

// The first answer gives the rid, name, artist and picture, and the rid is then used to ask a
// second host for the audio address. The second song in the list is there to show that only the
// first is used.
TEST_F(Providers, KuwoSearchesThenLooksUpThePlayAddress) {
  kuwoWeb.Route("/api/www/search/searchMusicBykeyWord",
                HttpReply{200,
                          {},
                          R"({"data":{"list":[{"rid":"228908","name":"晴天","artist":"周杰伦",)"
                          R"("pic":"https://img.test/p.jpg"},{"rid":1,"name":"other"}]}})"});
  kuwoPlay.Route("/url", HttpReply{200, {}, R"({"code":200,"url":"https://audio.test/a.mp3"})"});

  EXPECT_EQ(song(ask(kuwo, o, kKeyword)),
            card("https://" + host(kuwoWeb) + "/play_detail/228908", "https://audio.test/a.mp3",
                 "晴天", "周杰伦", "https://img.test/p.jpg"));

  auto search = kuwoWeb.Requests();
  auto play = kuwoPlay.Requests();
  ASSERT_EQ(search.size(), 1u);
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(search[0].Method, "GET");
  // The parameters stand in the byte order that Encode produces, so a new one belongs in its
  // sorted place.
  EXPECT_EQ(search[0].Target,
            "/api/www/search/searchMusicBykeyWord?httpsStatus=1&key=" + kEncoded + "&pn=1&rn=1");
  EXPECT_EQ(play[0].Method, "GET");
  EXPECT_EQ(play[0].Target,
            "/url?br=128kmp3&format=mp3&from=web&httpsStatus=1&response=url&rid=228908"
            "&type=convert_url3");
  // Both requests carry the same headers, even though the second goes to another host over plain
  // http.
  for (const auto& r : {search[0], play[0]}) {
    EXPECT_EQ(r.Header("Cookie"), kKuwoCookie);
    EXPECT_EQ(r.Header("csrf"), "ABCDEFGH123");
    EXPECT_EQ(r.Header("User-Agent"), kDesktop);
    EXPECT_EQ(r.Header("Referer"), "https://" + host(kuwoWeb) + "/search/list?key=");
  }
}

// The search gives the hash and album of the first song, with which a second host is asked for the
// play data the card is made from.
TEST_F(Providers, KugouSignsTheParametersAsTyped) {
  // The JSON comes wrapped as a callback: 12 bytes in front and a closing bracket with a line
  // break behind, which have to be cut off before parsing.
  kugouSearch.Route("/v2/search/song",
                    HttpReply{200,
                              {},
                              "callback123("
                              R"({"data":{"lists":[{"FileHash":"5EB3C2D81A0F","AlbumID":"960399"},)"
                              R"({"FileHash":"other"}]}})"
                              ")\n"});
  // In the raw string each slash of the audio address follows two backslashes. Parsing the JSON
  // leaves one of them, and the search has to remove it, as the expected card shows.
  kugouPlay.Route("/yy/index.php",
                  HttpReply{200,
                            {},
                            R"({"data":{"hash":"5EB3C2D81A0F","album_id":"960399",)"
                            R"("play_backup_url":"https:\\/\\/fs.test\\/a.mp3",)"
                            R"("audio_name":"周杰伦 - 晴天","author_name":"周杰伦",)"
                            R"("img":"http://img.test/k.jpg"}})"});

  EXPECT_EQ(song(ask(kugou, o, kKeyword)),
            card("https://kugou.web.test/song/#hash=5EB3C2D81A0F&album_id=960399",
                 "https://fs.test/a.mp3", "周杰伦 - 晴天", "周杰伦", "http://img.test/k.jpg"));

  const std::string now = std::to_string(kMillis);
  // The signed text is the sorted name=value pairs with no separator between them, with the key
  // both in front and behind. The keyword goes in unescaped, while the address below carries it
  // escaped; signing the escaped form would give another digest.
  const std::string signature = md5Upper(
      kKugouKey + "bitrate=0callback=callback123clienttime=" + now +
      "clientver=2000dfid=-inputtype=0iscorrection=1isfuzzy=0keyword=" + kKeyword + "mid=" + now +
      "page=1pagesize=30platform=WebFilterprivilege_filter=0srcappid=2919tag=em"
      "userid=-1uuid=" +
      now + kKugouKey);
  auto search = kugouSearch.Requests();
  ASSERT_EQ(search.size(), 1u);
  // The signature is sorted in among the other parameters, between privilege_filter and srcappid,
  // but is not part of the text it signs.
  EXPECT_EQ(search[0].Target,
            "/v2/search/song?bitrate=0&callback=callback123&clienttime=" + now +
                "&clientver=2000&dfid=-&inputtype=0&iscorrection=1&isfuzzy=0&keyword=" + kEncoded +
                "&mid=" + now +
                "&page=1&pagesize=30&platform=WebFilter&privilege_filter=0&signature=" + signature +
                "&srcappid=2919&tag=em&userid=-1&uuid=" + now);
  EXPECT_EQ(search[0].Header("User-Agent"), kDesktop);
  // The cookie goes only to the play host.
  EXPECT_EQ(search[0].Header("Cookie"), std::nullopt);

  auto play = kugouPlay.Requests();
  ASSERT_EQ(play.size(), 1u);
  // The order r, hash, album_id is not sorted, so this query cannot come from Encode.
  EXPECT_EQ(play[0].Target, "/yy/index.php?r=play%2Fgetdata&hash=5EB3C2D81A0F&album_id=960399");
  EXPECT_EQ(play[0].Header("Cookie"), kKugouCookie);
  EXPECT_EQ(play[0].Header("Host"), host(kugouPlay));
  EXPECT_EQ(play[0].Header("TE"), "Trailers");
  EXPECT_EQ(play[0].Header("User-Agent"), kDesktop);
}

TEST_F(Providers, KugouSignatureFollowsTheClock) {
  // The wrapped empty object holds no songs, so each run ends after its search request. Only those
  // requests matter here.
  kugouSearch.Route("/v2/search/song", HttpReply{200, {}, "callback123({})\n"});
  auto clock =
      std::make_shared<ManualWallClock>(utils::WallTime(std::chrono::milliseconds(kMillis)));
  o.Clock = clock;
  ask(kugou, o, kKeyword);
  // One millisecond is the smallest step that shows in the signed values.
  clock->Advance(std::chrono::milliseconds(1));
  ask(kugou, o, kKeyword);
  auto search = kugouSearch.Requests();
  ASSERT_EQ(search.size(), 2u);
  auto signature = [](const std::string& target) {
    // Ten is the length of "signature="; the value runs to the next "&", which is there because
    // srcappid follows.
    auto at = target.find("signature=") + 10;
    return target.substr(at, target.find('&', at) - at);
  };
  // Thirty-two hex digits, the length of an MD5 digest.
  EXPECT_EQ(signature(search[0].Target).size(), 32u);
  EXPECT_NE(signature(search[0].Target), signature(search[1].Target));
  EXPECT_NE(search[1].Target.find("uuid=" + std::to_string(kMillis + 1)), std::string::npos);
}

// One request is enough: the song page and the audio address are both built from the id, and
// neither is fetched.
TEST_F(Providers, NeteasePostsTheFormAndLinksById) {
  netease.Route(
      "/api/search/pc",
      HttpReply{200,
                {},
                R"({"result":{"songs":[{"id":186016,"name":"晴天",)"
                R"("artists":[{"name":"周杰伦"}],"album":{"blurPicUrl":"http://p.test/b.jpg"}},)"
                R"({"id":1}]}})"});

  EXPECT_EQ(song(ask(cloud163, o, kKeyword)),
            card("http://netease.mobile.test/m/song?id=186016",
                 "http://" + host(netease) + "/song/media/outer/url?id=186016.mp3", "晴天",
                 "周杰伦", "http://p.test/b.jpg"));

  auto seen = netease.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/api/search/pc");
  // The same sorted and escaped form as a query, but sent as the body, with the content type to
  // match.
  EXPECT_EQ(seen[0].Body, "limit=9&offset=0&s=" + kEncoded + "&total=true&type=1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("User-Agent"), kDesktop);
}

// Compared after escaping, byte for byte, so the spaces after colons and commas and the order of
// the keys are part of the expectation. The songmid is the one the search answer gives.
const std::string kPlayKey =
    R"({"req": {"module": "CDN.SrfCdnDispatchServer", "method": "GetCdnDispatch", "param": )"
    R"({"guid": "1620234772", "calltype": 0, "userip": ""}}, "req_0": {"module": )"
    R"("vkey.GetVkeyServer", "method": "CgiGetVkey", "param": {"guid": "1620234772", )"
    R"("songmid": ["0039MnYb0qxYhV"], "songtype": [0], "uin": "0", "loginflag": 1, )"
    R"("platform": "20"}}, "comm": {"uin": 0, "format": "json", "ct": 24, "cv": 0}})";

// Three hosts take part after one another: the search gives the songmid, the second answer the
// purl that completes the audio address, and the song page the picture.
TEST_F(Providers, QqmusicFindsThePlayKeyAndThePicture) {
  qqSearch.Route("/soso/fcgi-bin/client_search_cp",
                 HttpReply{200,
                           {},
                           "callback("
                           R"({"data":{"song":{"list":[{"songmid":"0039MnYb0qxYhV",)"
                           R"("songname":"晴天","singer":[{"name":"周杰伦"}]},{"songmid":"x"}]}}})"
                           ")"});
  qqRequest.Route(
      "/cgi-bin/musicu.fcg",
      HttpReply{
          200, {}, R"({"req_0":{"data":{"midurlinfo":[{"purl":"C400x.m4a?guid=1&vkey=V"}]}}})"});
  // The first image lies on another host and also ends in ?max_age. It must be passed over: the
  // cut starts after the picture host's photo_new and ends at the next ?max_age behind it.
  qqWeb.Route("/n/yqq/song/0039MnYb0qxYhV.html",
              HttpReply{200,
                        {},
                        R"(<html><img src="//y.other.test/music/photo_new/T001.jpg?max_age=1">)"
                        R"(<img src="//qq.pic.test/music/photo_new/T002R300x300M000abc.jpg)"
                        R"(?max_age=2592000"></html>)"});

  EXPECT_EQ(song(ask(qqmusic, o, kKeyword)),
            card("https://" + host(qqWeb) + "/n/yqq/song/0039MnYb0qxYhV.html",
                 "https://qq.stream.test/C400x.m4a?guid=1&vkey=V", "晴天", "周杰伦",
                 "https://qq.pic.test/music/photo_new/T002R300x300M000abc.jpg"));

  auto search = qqSearch.Requests();
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].Target, "/soso/fcgi-bin/client_search_cp?w=" + kEncoded);
  EXPECT_EQ(search[0].Header("User-Agent"), kDesktop);

  auto key = qqRequest.Requests();
  ASSERT_EQ(key.size(), 1u);
  // The whole JSON travels as one escaped parameter.
  EXPECT_EQ(key[0].Target, "/cgi-bin/musicu.fcg?data=" + vantle::net::QueryEscape(kPlayKey));
  EXPECT_EQ(key[0].Header("User-Agent"), kMobile);
  // The referer names the web host with http, although the page itself is fetched over https.
  EXPECT_EQ(key[0].Header("referer"), "http://" + host(qqWeb));

  auto page = qqWeb.Requests();
  ASSERT_EQ(page.size(), 1u);
  // The page is asked for without the headers the other two requests carry.
  EXPECT_EQ(page[0].Header("User-Agent"), std::nullopt);
  EXPECT_EQ(page[0].Header("Referer"), std::nullopt);
  EXPECT_EQ(page[0].Header("Cookie"), std::nullopt);
}

TEST_F(Providers, QqmusicPageWithoutTheMarkerGivesItsStart) {
  // A hit with nothing but its songmid is enough for the search to go on to the page.
  qqSearch.Route("/soso/fcgi-bin/client_search_cp",
                 HttpReply{200, {}, R"(callback({"data":{"song":{"list":[{"songmid":"m1"}]}}}))"});
  qqWeb.Route("/n/yqq/song/m1.html", HttpReply{200, {}, "head?max_age=1 tail"});
  // With no start marker the cut begins at the top of the page, giving "head", which is joined
  // straight onto the fixed front part of the picture address.
  EXPECT_EQ(song(ask(qqmusic, o, "x")).Data.Value("image"),
            "https://qq.pic.test/music/photo_newhead");
}

// A songmid of an unusual shape stays one value: a JSON string in the play
// key, one path segment in the page address.
TEST_F(Providers, QqmusicKeepsAStrangeSongmidInItsPlace) {
  // Once parsed, the songmid is a"b/../c?d: its quote could end a JSON string, its slashes and
  // question mark could change a path.
  qqSearch.Route(
      "/soso/fcgi-bin/client_search_cp",
      HttpReply{200, {}, R"(callback({"data":{"song":{"list":[{"songmid":"a\"b/../c?d"}]}}}))"});
  ask(qqmusic, o, "x");
  auto key = qqRequest.Requests();
  ASSERT_EQ(key.size(), 1u);
  // The quote is escaped twice, first with a backslash for JSON and then, with everything else,
  // for the query.
  EXPECT_NE(key[0].Target.find(vantle::net::QueryEscape(R"("songmid": ["a\"b/../c?d"])")),
            std::string::npos);
  auto page = qqWeb.Requests();
  ASSERT_EQ(page.size(), 1u);
  // With the slashes escaped the two dots are no path step of their own, and the escaped question
  // mark starts no query.
  EXPECT_EQ(page[0].Target, "/n/yqq/song/a%22b%2F..%2Fc%3Fd.html");
}

// Both wrapped answers are cut by fixed counts; one byte less than the
// smallest wrapping is no answer at all, and the search fails there.
TEST_F(Providers, WrappedAnswersTooShortToUnwrapFailTheSearch) {
  // For kugou the wrapping takes 12 bytes in front and 2 behind, so 14 is the least; for qqmusic 9
  // and 1, so 10. The failure text names the length received.
  kugouSearch.Route("/v2/search/song", HttpReply{200, {}, std::string(13, 'x')});
  qqSearch.Route("/soso/fcgi-bin/client_search_cp", HttpReply{200, {}, std::string(9, 'x')});
  Found k = ask(kugou, o, kKeyword);
  EXPECT_FALSE(k.Song);
  EXPECT_EQ(k.Failure, "kugou: an answer of 13 bytes cannot be unwrapped");
  Found q = ask(qqmusic, o, kKeyword);
  EXPECT_FALSE(q.Song);
  EXPECT_EQ(q.Failure, "qqmusic: an answer of 9 bytes cannot be unwrapped");

  // Long enough to unwrap, but not JSON: no answer to read either.
  kugouSearch.Route("/v2/search/song", HttpReply{200, {}, std::string(14, 'x')});
  // These lengths are the wrapping and nothing more, so the cut leaves an empty text, which does
  // not parse as JSON.
  qqSearch.Route("/soso/fcgi-bin/client_search_cp", HttpReply{200, {}, std::string(10, 'x')});
  EXPECT_EQ(ask(kugou, o, kKeyword).Failure, "the answer is not JSON");
  EXPECT_EQ(ask(qqmusic, o, kKeyword).Failure, "the answer is not JSON");
  // None of the four runs got as far as a second request.
  EXPECT_TRUE(kugouPlay.Requests().empty());
  EXPECT_TRUE(qqRequest.Requests().empty());
  EXPECT_TRUE(qqWeb.Requests().empty());
}

// Each service's search that fails, and that finds nothing: no card, and
// no further request. A failure says why; finding nothing is no failure.
TEST_F(Providers, AFailedOrEmptySearchGivesNoCard) {
  const std::string kuwoPath = "/api/www/search/searchMusicBykeyWord";
  const std::string kugouPath = "/v2/search/song";
  const std::string neteasePath = "/api/search/pc";
  const std::string qqPath = "/soso/fcgi-bin/client_search_cp";
  struct Service {
    std::string name;
    // Points to a server of the fixture, which owns it.
    HttpServer* search;
    std::string path;
    Search run;
    std::string empty;  // the service's answer without a hit
    // Has a song in the list but lacks the field that names it, such as rid or FileHash. This
    // counts as nothing found and not as a failure.
    std::string hitWithoutId;
  };
  // The empty netease answer has no list of songs at all, only a songCount of 0, and must still
  // count as nothing found. The line breaks stand outside the raw strings, where \n would be two
  // plain characters.
  const std::vector<Service> services = {
      {"kuwo", &kuwoWeb, kuwoPath, kuwo, R"({"code":200,"data":{"total":"0","list":[]}})",
       R"({"data":{"list":[{"name":"n"}]}})"},
      {"kugou", &kugouSearch, kugouPath, kugou,
       R"(callback123({"status":1,"data":{"lists":[],"total":0}}))"
       "\n",
       R"(callback123({"data":{"lists":[{"SongName":"n"}]}}))"
       "\n"},
      {"netease", &netease, neteasePath, cloud163, R"({"result":{"songCount":0},"code":200})",
       R"({"result":{"songs":[{"name":"n"}]}})"},
      {"qqmusic", &qqSearch, qqPath, qqmusic,
       R"(callback({"code":0,"data":{"song":{"list":[],"totalnum":0}}}))",
       R"(callback({"data":{"song":{"list":[{"songname":"n"}]}}}))"},
  };
  // Counts what reached the hosts that are asked only after a search. Netease has no such host.
  auto further = [&] {
    return kuwoPlay.Requests().size() + kugouPlay.Requests().size() + qqRequest.Requests().size() +
           qqWeb.Requests().size();
  };
  const std::string dead = deadHost();
  for (const Service& s : services) {
    SCOPED_TRACE(s.name);
    struct Case {
      std::string what;
      std::optional<HttpReply> reply;  // none: no response at all
      std::string failure;             // "" for nothing found; "*" for any
    };
    // Status and content are weighed together: without a hit an error status is the failure, even
    // when the body is not JSON or is a proper empty answer. The busy page is wrapped the same way
    // for kugou and qqmusic; qqmusic cuts 9 bytes and 1, leaving "23(<html>busy</html>)", which is
    // no JSON either.
    const std::vector<Case> cases = {
        {"no response", std::nullopt, "*"},
        {"error status", HttpReply{502, {}, "<html>Bad Gateway</html>"}, "code 502"},
        {"error page",
         HttpReply{200,
                   {},
                   s.name == "kugou" || s.name == "qqmusic" ? "callback123(<html>busy</html>)\n"
                                                            : "<html>busy</html>"},
         "the answer is not JSON"},
        {"refusal",
         HttpReply{200,
                   {},
                   s.name == "kugou"     ? "callback123({\"error\":1})\n"
                   : s.name == "qqmusic" ? "callback({\"code\":-1})"
                                         : R"({"success":false,"message":"x"})"},
         "the answer holds no list of songs"},
        {"no hit", HttpReply{200, {}, s.empty}, ""},
        {"no hit, error status", HttpReply{404, {}, s.empty}, "code 404"},
        {"a hit without its id", HttpReply{200, {}, s.hitWithoutId}, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Works on a copy, so the dead hosts of one case do not reach the next.
      Options d = o;
      if (c.reply) {
        s.search->Route(s.path, *c.reply);
      } else {
        // Replaces the search host of every service, since the loop does not know which option
        // belongs to the current one; the others are not used in this run.
        d.KuwoHost = d.NeteaseHost = d.KugouSearchHost = d.QqmusicSearchHost = dead;
      }
      const std::size_t before = further();
      const Found found = ask(s.run, d, kKeyword);
      EXPECT_FALSE(found.Song);
      if (c.failure == "*") {
        // Only the front of the text is fixed, as the rest depends on how the connection failed.
        // No question mark may appear, because it would mean the query had been copied into the
        // failure.
        EXPECT_EQ(found.Failure.rfind("http: ", 0), 0u) << found.Failure;
        EXPECT_EQ(found.Failure.find('?'), std::string::npos) << found.Failure;
      } else {
        EXPECT_EQ(found.Failure, c.failure);
      }
      // The count is compared with the one before the search, so the check concerns this case
      // alone.
      EXPECT_EQ(further(), before);
    }
  }
}

// Failures are logged, but never with the query (signed values, the
// keyword) nor a header (the cookies).
TEST_F(Providers, AFailedRequestIsLoggedWithoutItsQueryOrHeaders) {
  // Has to exist before the searches run in order to catch their lines.
  LogCapture log;
  const std::string dead = deadHost();
  Options d = o;
  d.KuwoHost = d.NeteaseHost = d.KugouSearchHost = d.QqmusicSearchHost = dead;
  for (Search run : {kuwo, cloud163, kugou, qqmusic}) EXPECT_FALSE(ask(run, d, kKeyword).Song);
  auto lines = log.Matching("点歌");
  // Each of the four searches stops at its first failed request and logs it once.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    // A question mark would show that a query was logged. The next two look for a part of the Kuwo
    // cookie and for the kugou signing key.
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
    EXPECT_EQ(line.find("kw_token"), std::string::npos) << line;
    EXPECT_EQ(line.find(kKugouKey), std::string::npos) << line;
  }
}

TEST_F(Providers, ALaterFailureLeavesOnlyItsValuesEmpty) {
  // Here the rid is a number, while the test above has it as a string; both have to end up the
  // same way in the page address.
  kuwoWeb.Route(
      "/api/www/search/searchMusicBykeyWord",
      HttpReply{200, {}, R"({"data":{"list":[{"rid":7,"name":"n","artist":"a","pic":"p"}]}})"});
  Options d = o;
  // Only the play host is dead, so the search itself succeeds and the second request fails.
  d.KuwoPlayHost = deadHost();
  // The audio stays empty while the values of the search answer are kept, and a card still comes
  // out.
  EXPECT_EQ(song(ask(kuwo, d, "x")),
            card("https://" + host(kuwoWeb) + "/play_detail/7", "", "n", "a", "p"));
}

// An error status with a hit is an answer like any other.
TEST_F(Providers, AnErrorStatusWithAHitIsReadAsAnAnswer) {
  // The counterpart of the 404 without a hit above: the status makes a search fail only when no
  // song can be read. The artists and the album are left out, and the title is still given.
  netease.Route("/api/search/pc",
                HttpReply{503, {}, R"({"result":{"songs":[{"id":5,"name":"busy"}]}})"});
  EXPECT_EQ(song(ask(cloud163, o, "x")).Data.Value("title"), "busy");
}

}  // namespace
}  // namespace music
