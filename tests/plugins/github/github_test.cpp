// The repository card through the real client and the simulator, against a
// search fixture on loopback.
#include "plugins/github/github.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "vantle/api.h"
#include "vantle/engine.h"
#include "vantle/log.h"

namespace github {
namespace {

using namespace std::chrono_literals;
using vantle::Json;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpSeen;
using vantle::testing::HttpServer;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::LogCapture;

// Chat messages go into a simulated group, pass through the real client and the registered
// handlers, and come back as one reply that is compared as flat text. The search behind them is a
// loopback HTTP server whose answer depends only on the query string. Bot world and server are
// shared by the suite. The server also records each request, so a test can check what was asked as
// well as what was answered.
const std::string kPreview = "http://preview.test";
constexpr const char* kUnclaimed = "unclaimed";
constexpr const char* kSearch = "/search/repositories";

// The merge is shallow: a given key replaces the whole value, so a license of only a key loses the
// default name. A call with {} passes null, which update would reject with an exception, hence the
// is_object check.
Json repository(Json item) {
  Json base = {{"full_name", "nlohmann/json"},
               {"description", "JSON for Modern C++"},
               {"watchers", 12},
               {"forks", 3},
               {"open_issues", 4},
               {"language", "C++"},
               {"license", {{"key", "mit"}, {"name", "MIT License"}}},
               {"pushed_at", "2026-12-20T08:15:00Z"},
               {"html_url", "https://github.test/nlohmann/json"}};
  if (item.is_object()) base.update(item);
  return base;
}

// The count follows the list, so hits({}) is a well-formed answer with total_count 0 and an empty
// array.
HttpReply hits(std::vector<Json> items) {
  Json body = {{"total_count", items.size()}, {"items", items}};
  return {200, {{"Content-Type", "application/json"}}, body.dump()};
}

// Answers by the query: a few fixed searches, 403 for "limited", 422 (as the
// API does) for an empty one.
HttpReply search(const HttpSeen& seen) {
  // The query is compared still encoded, so a blank in the words shows as a plus. Without a
  // question mark find gives npos, npos + 1 wraps to 0, and the whole target is compared and
  // matches no case.
  const std::string query = seen.Target.substr(seen.Target.find('?') + 1);
  if (query == "q=json" || query == "q=-verylongoption+x") return hits({repository({})});
  if (query == "q=bare") {
    return hits({repository({{"description", nullptr},
                             {"language", nullptr},
                             {"license", nullptr},
                             {"full_name", "someone/bare"}})});
  }
  // Empty strings where "bare" has nulls; the card has to print None for both.
  if (query == "q=blank") {
    return hits({repository(
        {{"language", ""}, {"license", {{"key", ""}}}, {"full_name", "someone/blank"}})});
  }
  if (query == "q=limited") return {403, {}, R"({"message":"API rate limit exceeded"})"};
  if (query == "q=") return {422, {}, R"({"message":"Validation Failed"})"};
  // A count without items: the expected answer is "not found", so the count alone must not lead to
  // reading a first item.
  if (query == "q=counted") return {200, {}, R"({"total_count":3,"items":[]})"};
  if (query == "q=garbled") return {200, {}, "<html>not json</html>"};
  // 1,048,576 characters stay below the client's 4,194,304-byte limit, so this answer is parsed
  // and the cutting happens in the reply.
  if (query == "q=long") {
    return hits({repository({{"description", std::string(1u << 20, 'd')}})});
  }
  if (query == "q=huge") {
    // 20 MB of hits, written as text: a tree of them is slow to build.
    static const std::string huge = [] {
      // Built on the first request and kept for later ones. Items are appended until the text
      // reaches 20,971,520 bytes, five times the client's limit.
      const std::string item = repository({}).dump();
      std::string out = R"({"total_count":60000,"items":[)" + item;
      while (out.size() < (20u << 20)) out += "," + item;
      return out + "]}";
    }();
    return {200, {{"Content-Type", "application/json"}}, huge};
  }
  // Any other query, such as q=nothing, is a successful search without hits.
  return hits({});
}

class GithubCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    api = new HttpServer();
    api->Route(kSearch, search);
    Options options;
    // The base is the server's own address without a path, so the path in a recorded target is
    // what the plugin appended.
    options.ApiBase = api->Url("");
    options.PreviewBase = kPreview;
    Register(vantle::DefaultEngine(), options);
    // Messages the card does not take end up here. An explicit answer lets say() return at once,
    // where silence would cost its full 5 s and look the same as a lost reply.
    vantle::DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(9999)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    // The bot goes before the server it sends its searches to.
    delete world;
    delete api;
  }
  // A reply left over from an earlier test would otherwise be taken for the answer to this one's
  // first message.
  void SetUp() override { world->sim.ClearActions(); }

  // "text ..." or "image <file> cache=<cache>".
  static std::string say(const std::string& message) {
    // Sends the message and flattens the reply into one string. No reply within 5 s gives an empty
    // string, and a reply of several segments gives their number, which equals no expected answer.
    world->sim.GroupMessage(kGroupA, kMember, message);
    auto sent = world->NextSend(5s);
    if (!sent) return "";
    auto segments = BotWorld::SentMessage(*sent);
    if (segments.size() != 1) return "segments: " + std::to_string(segments.size());
    const auto& s = segments[0];
    if (s.Type == "image") {
      return "image " + s.Data.Value("file") + " cache=" + s.Data.Value("cache");
    }
    return s.Type + " " + s.Data.Value("text");
  }

  static BotWorld* world;
  static HttpServer* api;
};
BotWorld* GithubCard::world = nullptr;
HttpServer* GithubCard::api = nullptr;

// The leading "text " is the segment type that say() puts in front. The license line is the key
// "mit" in capitals, not the name "MIT License", and the push time is passed on unchanged.
const std::string kJsonCard =
    "text nlohmann/json\n"
    "Description: JSON for Modern C++\n"
    "Star/Fork/Issue: 12/3/4\n"
    "Language: C++\n"
    "License: MIT\n"
    "Last pushed: 2026-12-20T08:15:00Z\n"
    "Jump: https://github.test/nlohmann/json\n";

// Getting the json card also proves the query, since only q=json and the long-option query return
// this repository. So "-x" must have been dropped from the words, while "-verylongoption" must
// have stayed in them.
TEST_F(GithubCard, AnswersEachMessageAsItsOptionAndWordsSay) {
  struct Case {
    std::string message;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {">github json", kJsonCard},
      {">github\tjson", kJsonCard},
      {">github -p json", "image " + kPreview + "/0/nlohmann/json cache=0"},
      {">github -x json", kJsonCard},
      // Longer than ten characters, the option is part of the words.
      {">github -verylongoption x", kJsonCard},
      {">github bare",
       "text someone/bare\nDescription: \nStar/Fork/Issue: 12/3/4\nLanguage: None\n"
       "License: None\nLast pushed: 2026-12-20T08:15:00Z\n"
       "Jump: https://github.test/nlohmann/json\n"},
      {">github blank",
       "text someone/blank\nDescription: JSON for Modern C++\nStar/Fork/Issue: 12/3/4\n"
       "Language: None\nLicense: None\nLast pushed: 2026-12-20T08:15:00Z\n"
       "Jump: https://github.test/nlohmann/json\n"},
      {">github nothing", "text ERROR: 没有找到这样的仓库"},
      {">github -p nothing", "text ERROR: 没有找到这样的仓库"},
      {">github counted", "text ERROR: 没有找到这样的仓库"},
      {">github garbled", "text ERROR: 没有找到这样的仓库"},
      {">github limited", "text ERROR: code 403"},
      {">github ", "text ERROR: code 422"},
      {">github", std::string("text ") + kUnclaimed},
      {">githubjson", std::string("text ") + kUnclaimed},
      {">github json\nsecond line", std::string("text ") + kUnclaimed},
      {"see >github json", std::string("text ") + kUnclaimed},
  };
  for (const Case& c : cases) EXPECT_EQ(say(c.message), c.answer) << c.message;
}

TEST_F(GithubCard, SearchesTheWordsFormEncodedWithTheBrowserAgent) {
  struct Case {
    std::string message;
    std::string target;
  };
  // In "-p  two words" the first blank ends the option and the second belongs to the words, hence
  // the leading plus. "&amp;" is first turned back into "&" and then encoded as %26, the Chinese
  // character becomes its three UTF-8 bytes, and "~" stays as it is.
  const std::vector<Case> cases = {
      {">github json", "/search/repositories?q=json"},
      {">github -verylongoption x", "/search/repositories?q=-verylongoption+x"},
      {">github -p  two words", "/search/repositories?q=+two+words"},
      // The raw message is CQ text; the words are searched as written.
      {">github a b&amp;c/中~", "/search/repositories?q=a+b%26c%2F%E4%B8%AD~"},
      {">github ", "/search/repositories?q="},
  };
  for (const Case& c : cases) {
    // Requests pile up over the cases, so the count is taken before each message and must grow by
    // exactly one.
    const size_t before = api->Requests(kSearch).size();
    // Waiting for the reply makes sure the search has already reached the server when the list is
    // read.
    EXPECT_NE(say(c.message), "") << c.message;
    auto seen = api->Requests(kSearch);
    ASSERT_EQ(seen.size(), before + 1) << c.message;
    EXPECT_EQ(seen.back().Method, "GET");
    EXPECT_EQ(seen.back().Target, c.target) << c.message;
    EXPECT_EQ(seen.back().Header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
              "Gecko) Chrome/88.0.4324.182 Safari/537.36");
  }
}

// An answer over the web client's limit is an error, not a card; a long
// description goes cut, and no log line carries it whole.
TEST_F(GithubCard, LargeAnswersAreBounded) {
  LogCapture log;
  EXPECT_EQ(say(">github huge"), "text ERROR: http: the body exceeds 2097152 bytes");

  const std::string card = say(">github long");
  const std::string head = "text nlohmann/json\nDescription: ";
  ASSERT_EQ(card.rfind(head, 0), 0u) << card.substr(0, 100);
  const std::size_t kept = vantle::kMaxReplyText - (head.size() - 5);
  EXPECT_EQ(card.substr(head.size()), std::string(kept, 'd') + vantle::kCutMark);
  for (const std::string& line : log.Lines()) {
    EXPECT_LT(line.size(), vantle::log::kMaxMessage + 100) << line.substr(0, 100);
  }
  EXPECT_EQ(log.Matching("…(truncated, ").size(), 0u) << "the reply itself is short now";
}

}  // namespace
}  // namespace github
