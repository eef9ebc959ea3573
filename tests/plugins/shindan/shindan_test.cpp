// The fortune through the real client and the simulator, against a diagnosis
// fixture on loopback, on 2 May 2021 (the date "202152"). 棠棠 is registered
// too, as in the program, and asleep unless a test wakes it.
#include "plugins/shindan/shindan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/tangtang/tangtang.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wall_clock.h"
#include "vantle/api.h"
#include "vantle/engine.h"
#include "vantle/net/http.h"

namespace shindan {
namespace {

using namespace std::chrono_literals;
using onebot_sim::Action;
using onebot_sim::Answer;
using vantle::Json;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpSeen;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::LogCapture;
using vantle::testing::ManualClock;
using vantle::testing::ManualWallClock;
using vantle::testing::ScriptedRandom;

// say() takes it in place of a group id to choose a private chat, which works because 0 is not a
// real group here.
constexpr int64_t kPrivate = 0;
constexpr const char* kUnclaimed = "unclaimed";
const std::string kDate = "202152";
const std::string kToken = "Tk0123456789abcdefghijABCDEFGHIJ01234567";
const std::string kCookie = "_session=c00k1e-v4lue; XSRF-TOKEN=x5rf";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a multipart/form-data body, in order.
Fields formFields(const HttpSeen& seen) {
  Fields out;
  const std::string type = seen.Header("Content-Type").value_or("");
  const std::string marker = "boundary=";
  const size_t at = type.find(marker);
  if (at == std::string::npos) return out;
  // The header gives the boundary bare, while in the body two dashes come before it: boundary=abc
  // is searched for as "--abc".
  const std::string boundary = "--" + type.substr(at + marker.size());
  const std::string& body = seen.Body;
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    size_t start = pos + boundary.size();
    if (body.compare(start, 2, "--") == 0) break;
    size_t next = body.find(boundary, start);
    if (next == std::string::npos) break;
    // With the delimiter ending at 10 and the next one at 50, the part starts at 12 and has 36
    // characters, which stops it at 48, ahead of the CRLF that belongs to the next delimiter.
    std::string part = body.substr(start + 2, next - start - 4);  // without the CRLFs
    size_t split = part.find("\r\n\r\n");
    std::string head = part.substr(0, split);
    std::string name;
    if (size_t n = head.find("name=\""); n != std::string::npos) {
      name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
    }
    // The blank line between head and value is four characters long. A part without one is kept
    // with an empty value, so it still shows in a comparison.
    out.emplace_back(name, split == std::string::npos ? "" : part.substr(split + 4));
    pos = next;
  }
  return out;
}

// The whole field name is compared, so hiddenName is not taken for it. An absent field and an
// empty one both give "".
std::string nameSent(const HttpSeen& seen) {
  for (const auto& [k, v] : formFields(seen)) {
    if (k == "name") return v;
  }
  return "";
}

// The title, the heading and the footer stand outside the result element, and the footer carries
// the date as well, so a reply built from more than that element would not match the expected
// text.
std::string page(const std::string& result) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>診断</title></head><body>"
         "<h1>結果</h1>" +
         result + "<footer>202152</footer></body></html>";
}

// The page for the name sent: a few fixed ones, else the name itself as the
// result.
HttpReply diagnosis(const HttpSeen& seen) {
  // The date is cut off only to pick a case, and only when it is kDate. Under another date the
  // name keeps its digits and falls through to the last return.
  const std::string sent = nameSent(seen);
  const std::string name =
      sent.ends_with(kDate) ? sent.substr(0, sent.size() - kDate.size()) : sent;
  // Taking 202152 out of 12021522 leaves 1 and 2, so the reply must end in 12.
  if (name == "数字")
    return {200, {}, page("<div id=\"shindanResult\">数字202152的幸运数字是12021522</div>")};
  if (name == "换行") {
    // Both spellings of br are expected as line breaks, the filled b as plain text joined to what
    // follows, and the empty i as one more line break.
    return {200,
            {},
            page("<span id=\"shindanResult\">第一行<br>第二行<br/><b>粗</b>体<i></i>尾</span>")};
  }
  if (name == "两个") {
    return {200, {}, page("<p id=\"shindanResult\">前</p><p id=\"shindanResult\">后</p>")};
  }
  if (name == "分块") {
    HttpReply r{200, {}, page("<div id=\"shindanResult\">分块的结果</div>")};
    r.Chunked = true;
    return r;
  }
  if (name == "空白") return {200, {}, ""};
  if (name == "巨大") {
    // Built by the first request and kept, since the text is 20 MiB. The result element stands at
    // the front, so the page fails for its size and not for want of a result.
    static const std::string huge = [] {
      std::string filler;
      while (filler.size() < (20u << 20)) filler += "<p>filler filler filler filler</p>";
      return page("<div id=\"shindanResult\">巨大的结果</div>" + filler);
    }();
    return {200, {}, huge};
  }
  if (name == "长") {
    return {200, {}, page("<div id=\"shindanResult\">" + std::string(1u << 20, 'r') + "</div>")};
  }
  if (name == "无元素") return {200, {}, page("<div id=\"result\">别处</div>")};
  if (name == "五百") return {500, {}, page("<div id=\"shindanResult\">状态不看</div>")};
  if (name == "断线") return {200, {}, "", true};
  // The result repeats the name with its date, so a test that expects the bare name also shows
  // that the plugin took the date out again.
  return {200, {}, page("<div id=\"shindanResult\">" + sent + "</div>")};
}

// The members are static because the plugins are registered once, on the default engine, for the
// whole suite. A changed date, an awake persona or other network settings would reach the next
// test, so the tests that change these put them back.
class Fortune : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the world's loop logs: the C library's time zone set-up is not
    // guarded against a first use on two threads at once.
    wall = std::make_shared<ManualWallClock>(utils::FromLocal(2021, 5, 2, 23, 59));
    world = new BotWorld();
    site = new HttpServer();
    for (const char* id : {"/587874", "/360578", "/162207"}) site->Route(id, diagnosis);
    limiterClock = new ManualClock();
    random = std::make_shared<ScriptedRandom>();
    tangtang::Register(vantle::DefaultEngine(), {random});
    Options options;
    options.BaseUrl = site->Url("/");
    options.Token = kToken;
    options.Cookie = kCookie;
    options.Clock = wall;
    // The limiter has a clock of its own. If it shared the wall clock, the hour added before each
    // test would carry 23:59 on 2 May into 3 May, and the names sent would no longer end in kDate.
    options.Now = limiterClock->Func();
    Register(vantle::DefaultEngine(), options);
    // Coming after the plugins, this answers what none of them took, so a test for an unclaimed
    // message gets a reply to compare and need not wait for a timeout.
    vantle::DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(9999)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    ASSERT_TRUE(world->WaitReady());
    // 棠棠 answers a private 卖萌 itself when its chance comes up; a super
    // user's word puts it to sleep in every chat.
    EXPECT_EQ(say(kPrivate, kSuperUser, "棠棠睡吧"), "text 那晚安咯……");
  }
  static void TearDownTestSuite() {
    delete world;
    delete site;
    delete limiterClock;
  }
  void SetUp() override {
    // A script left by one test would answer the member lookups of the next, and a leftover send
    // could be taken by say() for the answer to a new message.
    world->sim.SetScript(nullptr);
    world->sim.ClearActions();
    // Every limiter full again.
    limiterClock->Advance(1h);
  }

  // "text ...", or "" when nothing was sent.
  static std::string say(int64_t group, int64_t user, const std::string& message,
                         std::chrono::milliseconds limit = 5s) {
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, message);
    } else {
      world->sim.GroupMessage(group, user, message);
    }
    auto sent =
        world->sim.NextAction(group == kPrivate ? "send_private_msg" : "send_group_msg", limit);
    if (!sent) return "";
    auto segments = BotWorld::SentMessage(*sent);
    // A reply of several segments comes back as a count, which no expected text equals. A single
    // empty text gives "text " with its trailing space and so differs from nothing sent.
    if (segments.size() != 1) return "segments: " + std::to_string(segments.size());
    return segments[0].Type + " " + segments[0].Data.Value("text");
  }
  static size_t requests() { return site->Requests().size(); }

  static BotWorld* world;
  static HttpServer* site;
  static std::shared_ptr<ManualWallClock> wall;
  static ManualClock* limiterClock;
  static std::shared_ptr<ScriptedRandom> random;
};
BotWorld* Fortune::world = nullptr;
HttpServer* Fortune::site = nullptr;
std::shared_ptr<ManualWallClock> Fortune::wall;
ManualClock* Fortune::limiterClock = nullptr;
std::shared_ptr<ScriptedRandom> Fortune::random;

TEST_F(Fortune, PostsTheFormInOrderWithTheCookieToTheKeywordsDiagnosis) {
  LogCapture log;
  struct Case {
    std::string message;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"卖萌", "/360578"}, {"异世界转生", "/587874"}, {"今天是什么少女", "/162207"}};
  for (const Case& c : cases) {
    world->sim.ClearActions();
    EXPECT_EQ(say(kGroupA, kMember, c.message), "text 小明") << c.message;
    auto lookup = world->sim.NextAction("get_group_member_info", 1s);
    ASSERT_TRUE(lookup) << c.message;
    EXPECT_EQ(lookup->Params,
              (Json{{"group_id", kGroupA}, {"user_id", kMember}, {"no_cache", true}}));
    // The site keeps its requests across tests, so exactly one per path holds only while this test
    // runs before the others that ask these diagnoses.
    auto seen = site->Requests(c.path);
    ASSERT_EQ(seen.size(), 1u) << c.message;
    EXPECT_EQ(seen[0].Method, "POST");
    EXPECT_EQ(seen[0].Header("Cookie"), kCookie);
    EXPECT_EQ(
        seen[0].Header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(formFields(seen[0]),
              (Fields{{"_token", kToken}, {"name", "小明" + kDate}, {"hiddenName", "名無しのV"}}));
  }
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("c00k1e"), std::string::npos) << line;
  }
}

TEST_F(Fortune, TheDateIsWrittenWithoutLeadingZeros) {
  wall->Set(utils::FromLocal(2026, 11, 30, 8, 0));
  EXPECT_EQ(say(kPrivate, kMember, "卖萌x"), "text x");
  EXPECT_EQ(nameSent(site->Requests().back()), "x20261130");
  // diagnosis() and the other tests count on the date in kDate.
  wall->Set(utils::FromLocal(2021, 5, 2, 23, 59));
}

TEST_F(Fortune, NamesTheSenderTheMemberMentionedOrTheTextAfterTheKeyword) {
  // Members whose nickname (then card) is empty.
  world->sim.SetScript([](const Action& a) -> std::optional<Answer> {
    if (a.Name != "get_group_member_info") return std::nullopt;
    Answer answer;
    if (a.Params["user_id"] == 20005) {
      answer.Data =
          Json{{"user_id", 20005}, {"nickname", ""}, {"card", "隔壁老王"}, {"title", "王者"}};
    } else if (a.Params["user_id"] == 20006) {
      // With neither nickname nor card the title is used, and a null nickname counts as an empty
      // one.
      answer.Data =
          Json{{"user_id", 20006}, {"nickname", nullptr}, {"card", ""}, {"title", "汤姆"}};
    } else {
      return std::nullopt;
    }
    return answer;
  });
  struct Case {
    int64_t group;
    int64_t user;
    std::string message;
    std::string name;  // as sent, without the date
  };
  // The two long texts have 25 characters and are cut to 20, counted as characters and not as
  // bytes: 20 of the Chinese ones take 60 bytes in UTF-8. An at wins over the text after it, and
  // spaces are kept.
  const std::vector<Case> cases = {
      {kGroupA, kMember, "卖萌", "小明"},
      {kGroupA, kSuperUser, "卖萌", "阿青"},
      {kGroupA, kMember, "卖萌[CQ:at,qq=20004]", "莉莉"},
      {kGroupA, kMember, "卖萌[CQ:at,qq=20004] 夸夸她", "莉莉"},
      {kGroupA, kMember, "卖萌[CQ:at,qq=20005]", "隔壁老王"},
      {kGroupA, kMember, "卖萌[CQ:at,qq=20006]", "汤姆"},
      // No member 0: the text after the keyword.
      {kGroupA, kMember, "卖萌小明", "小明"},
      {kGroupA, kMember, "卖萌 小明 ", " 小明 "},
      {kGroupA, kMember, "卖萌A&amp;B", "A&B"},
      {kGroupA, kMember, "卖萌一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾甲乙丙丁戊",
       "一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾"},
      {kGroupA, kMember, "卖萌abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      // No group in a private chat: the date alone, or the text.
      {kPrivate, kMember, "卖萌", ""},
      {kPrivate, kMember, "卖萌阿青", "阿青"},
  };
  for (const Case& c : cases) {
    // There are more cases than the five requests a user has at once, so the limiter must give one
    // back each time.
    limiterClock->Advance(5min);
    const size_t before = requests();
    say(c.group, c.user, c.message);
    ASSERT_EQ(requests(), before + 1) << c.message;
    EXPECT_EQ(nameSent(site->Requests().back()), c.name + kDate) << c.message;
  }
}

TEST_F(Fortune, FiresOnlyOnAKeywordAtTheVeryStart) {
  for (const std::string message : {"我要卖萌", " 卖萌", "卖", "[CQ:at,qq=10000]卖萌"}) {
    const size_t before = requests();
    EXPECT_EQ(say(kGroupA, kMember, message), std::string("text ") + kUnclaimed) << message;
    EXPECT_EQ(requests(), before) << message;
  }
}

TEST_F(Fortune, TheSixthRequestOfOneUserWaitsWhileOthersAreServed) {
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(say(kGroupA, kMember, "卖萌第" + std::to_string(i)), "text 第" + std::to_string(i));
  }
  const size_t before = requests();
  EXPECT_EQ(say(kGroupA, kMember, "卖萌第6"), "text 请稍后重试0x0...");
  EXPECT_EQ(say(kGroupA, kAdmin, "卖萌别人"), "text 别人");
  // The limit belongs to the user and not to the chat, so the requests made in the group count
  // here too. A refused message never reaches the site.
  EXPECT_EQ(say(kPrivate, kMember, "卖萌私聊"), "text 请稍后重试0x0...");
  EXPECT_EQ(requests(), before + 1);
  // Five minutes give back a single request: the seventh message is served and the eighth is
  // refused.
  limiterClock->Advance(5min);
  EXPECT_EQ(say(kGroupA, kMember, "卖萌第7"), "text 第7");
  EXPECT_EQ(say(kGroupA, kMember, "卖萌第8"), "text 请稍后重试0x0...");
}

TEST_F(Fortune, ReadsTheResultElementOfThePage) {
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // Every occurrence of the date goes, the result's own digits too.
      {"数字", "数字的幸运数字是12"},
      {"换行", "第一行\n第二行\n粗体\n尾"},
      {"两个", "前"},
      {"五百", "状态不看"},
      // Chunked, without a Content-Length: the result element decides.
      {"分块", "分块的结果"},
      {"空白", "出错啦"},
      {"无元素", "出错啦"},
  };
  for (const Case& c : cases) {
    limiterClock->Advance(5min);
    EXPECT_EQ(say(kGroupA, kMember, "卖萌" + c.name), "text " + c.reply) << c.name;
  }
}

// A page over the web client's limit is an error; a long result goes cut.
TEST_F(Fortune, LargePagesAreBounded) {
  EXPECT_EQ(say(kGroupA, kMember, "卖萌巨大"), "text ERROR: http: the body exceeds 2097152 bytes");
  EXPECT_EQ(say(kGroupA, kMember, "卖萌长"),
            "text " + std::string(vantle::kMaxReplyText, 'r') + vantle::kCutMark);
}

TEST_F(Fortune, ANetworkFailureIsReportedAsAnError) {
  // A timeout of one second lets the failure arrive within the five that say() waits. The defaults
  // are set again before the checks.
  vantle::net::Configure({.Timeout = 1s, .CaFile = {}});
  const std::string reply = say(kGroupA, kMember, "卖萌断线");
  vantle::net::Configure({});
  EXPECT_EQ(reply.rfind("text ERROR: ", 0), 0u) << reply;
  EXPECT_GT(reply.size(), std::string("text ERROR: ").size()) << reply;
}

// The persona runs first: with 棠棠 awake, a private 卖萌 reaches the fortune
// only when the persona's chance fails.
TEST_F(Fortune, APrivateMaiMengIsThePersonasWhenItsChanceComesUp) {
  EXPECT_EQ(say(kPrivate, kSuperUser, "棠棠醒醒"), "text 啊……好困啊……");
  random->Push(0);
  EXPECT_EQ(say(kPrivate, kMember, "卖萌"), "text (´ฅω•ฅ｀)ﾁﾗｯ");
  random->Push(80);
  const size_t before = requests();
  // The draw of 80 fails the persona's chance. The fortune then sends the date alone, the page
  // repeats "202152", and with the date removed an empty text is left.
  EXPECT_EQ(say(kPrivate, kMember, "卖萌"), "text ");
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(say(kPrivate, kSuperUser, "棠棠睡吧"), "text 那晚安咯……");
}

}  // namespace
}  // namespace shindan
