// The console's learned replies: the chat plugin's real stores in a
// temporary directory, a change answered in the simulated chat at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "console/pages.h"
#include "plugins/chat/chat.h"
#include "support/bot_world.h"
#include "support/file_limit.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "vantle/engine.h"

namespace vantle::console {
namespace {

using namespace std::chrono_literals;
using testing::BotWorld;
using testing::kGroupA;
using testing::kGroupB;
using testing::kMember;
using testing::TempDir;

// Calls the learned-reply handlers directly, with no HTTP server between, and checks each change
// in the reply, in a fresh listing and, in some tests, in the simulated chat or the file on disk.
// The helper builds a request and returns the finished reply, so the tests read as plain calls.
// The suite shares one temporary directory and one simulated world, and saved pairs outlive the
// test that made them. Tests therefore keep apart by kind and owner, or delete what they added; a
// new test has to do the same.
ApiReply call(Task<ApiReply> (*handler)(ApiRequest), std::string method, nlohmann::json body,
              std::map<std::string, std::string, std::less<>> query = {}) {
  ApiRequest r;
  r.Method = std::move(method);
  r.Path = "/api/learned";
  r.Body = std::move(body);
  r.Query = std::move(query);
  return testing::RunTask<ApiReply>([&] { return handler(r); });
}

// Reads in binary so that two readings can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory and the world are static because GoogleTest builds a new fixture object for each
// test, while the plugin is registered with the default engine once for the suite.
class LearnedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made first, since the plugin's path below points into it; the tests later read the stores
    // under data/chat there.
    dir = new TempDir();
    world = new BotWorld();
    chat::Options options;
    options.BotPath = dir->Path().string() + "/";
    chat::RegisterLearn(DefaultEngine(), options);
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    // The world goes while the directory the stores live in still exists.
    delete world;
    delete dir;
  }
  // Drops the actions an earlier test left behind, so that a wait for a send or for silence speaks
  // of this test's messages.
  void SetUp() override { world->sim.ClearActions(); }

  // The owner goes as text, as in a query string, and an empty owner or search text is still sent.
  // A wrong status fails the test but does not stop it, as ASSERT cannot be used in a function
  // that returns a value.
  static nlohmann::json list(const std::string& kind, const std::string& owner,
                             const std::string& q = "") {
    ApiReply r = call(GetLearned, "GET", nullptr, {{"kind", kind}, {"owner", owner}, {"q", q}});
    EXPECT_EQ(r.Status, 200) << r.Body.dump();
    return r.Body["pairs"];
  }
  static std::string answerIn(int64_t group, const std::string& text) {
    world->sim.GroupMessage(group, kMember, text);
    // Waits at most three seconds. Silence becomes a marker text, so a failed comparison shows it
    // and no empty optional is read.
    auto sent = world->NextSend(3s);
    return sent ? BotWorld::SentText(*sent) : std::string("(no answer)");
  }

  static TempDir* dir;
  static BotWorld* world;
};
TempDir* LearnedRoutes::dir = nullptr;
BotWorld* LearnedRoutes::world = nullptr;

TEST_F(LearnedRoutes, AddedPairAnswersInChatAtOnceAndDeletedOneNoLonger) {
  // The add and the listing give the owner as text, the delete gives it as a number: the handlers
  // have to take both.
  const std::string group = std::to_string(kGroupA);
  ApiReply added =
      call(AddLearned, "POST",
           {{"kind", "group"}, {"owner", group}, {"question", "早安"}, {"answer", "早上好"}});
  ASSERT_EQ(added.Status, 200) << added.Body.dump();
  // Nothing is reloaded between the add and this message, so the answer shows that the running
  // plugin uses the store the route changed.
  EXPECT_EQ(answerIn(kGroupA, "早安"), "早上好");

  nlohmann::json pairs = list("group", group);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["question"], "早安");
  EXPECT_EQ(pairs[0]["answer"], "早上好");
  // The owner comes back as a number although it was posted as text.
  EXPECT_EQ(pairs[0]["owner"], kGroupA);

  ApiReply gone =
      call(DeleteLearned, "DELETE", {{"kind", "group"}, {"owner", kGroupA}, {"question", "早安"}});
  ASSERT_EQ(gone.Status, 200) << gone.Body.dump();
  EXPECT_EQ(gone.Body["answer"], "早上好");
  // Sent by hand and not through answerIn, because here silence is the right result.
  world->sim.GroupMessage(kGroupA, kMember, "早安");
  EXPECT_TRUE(world->Quiet());
  EXPECT_TRUE(list("group", group).empty());

  // The same delete a second time finds no pair. That is 404, apart from the 400 of a malformed
  // request, and the error quotes the question.
  ApiReply again =
      call(DeleteLearned, "DELETE", {{"kind", "group"}, {"owner", kGroupA}, {"question", "早安"}});
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Body["error"], "啊咧[早安]是什么？");
}

TEST_F(LearnedRoutes, QuestionAndAnswerAreEscapedAsTheTeachCommandDoes) {
  // The question is read as message text: escaped brackets come back as
  // pattern syntax, a code's brackets become literal; a super user's
  // escapes in the answer are taken as typed; markup is data.
  ApiReply added = call(AddLearned, "POST",
                        {{"kind", "user"},
                         {"owner", 555},
                         {"question", "问&#91;1&#93;[CQ:face,id=1]"},
                         {"answer", "<img src=x onerror=alert(1)>&#91;x&#93;"}});
  ASSERT_EQ(added.Status, 200) << added.Body.dump();
  // The posted &#91;1&#93; becomes [1], a character class that matches the digit 1, while the face
  // code gets a backslash before each bracket and so matches itself. The doubled backslashes are
  // C++ escapes for single ones.
  EXPECT_EQ(added.Body["question"], "问[1]\\[CQ:face,id=1\\]");
  EXPECT_EQ(added.Body["answer"], "<img src=x onerror=alert(1)>[x]");
  nlohmann::json pairs = list("user", "555");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["question"], "问[1]\\[CQ:face,id=1\\]");
  EXPECT_EQ(pairs[0]["answer"], "<img src=x onerror=alert(1)>[x]");
  // On disk as the store writes it: markup escaped inside the JSON text.
  EXPECT_NE(fileText(dir->Path() / "data/chat/user.json").find("\\u003cimg"), std::string::npos);

  // The key as listed deletes the pair as it is.
  ApiReply gone =
      call(DeleteLearned, "DELETE",
           {{"kind", "user"}, {"owner", "555"}, {"question", "问[1]\\[CQ:face,id=1\\]"}});
  EXPECT_EQ(gone.Status, 200) << gone.Body.dump();
  EXPECT_TRUE(list("user", "555").empty());
}

TEST_F(LearnedRoutes, SearchBrowsesOwnersAndMatchesQuestionOrAnswer) {
  // The word 苹果 is the question of one pair of owner 1 and part of the answer of the other, and
  // owner 2 has it nowhere, so the searches below tell a question match, an answer match and the
  // owner filter apart.
  for (auto [owner, q, a] : {std::tuple{1, "苹果", "红色"}, std::tuple{1, "香蕉", "黄色的苹果"},
                             std::tuple{2, "葡萄", "紫色"}}) {
    ASSERT_EQ(call(AddLearned, "POST",
                   {{"kind", "character"}, {"owner", owner}, {"question", q}, {"answer", a}})
                  .Status,
              200);
  }
  ApiReply all = call(GetLearned, "GET", nullptr, {{"kind", "character"}});
  ASSERT_EQ(all.Status, 200);
  // Owner 1 has two pairs but is listed once.
  EXPECT_EQ(all.Body["owners"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(all.Body["pairs"].size(), 3u);
  EXPECT_EQ(list("character", "1", "苹果").size(), 2u);  // a question and an answer
  // An empty owner searches across owners: 紫 is found inside 紫色, the answer kept for owner 2.
  EXPECT_EQ(list("character", "", "紫").size(), 1u);
  EXPECT_TRUE(list("character", "2", "苹果").empty());
}

TEST_F(LearnedRoutes, BadRequestsAreRefusedWithTheirReason) {
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  };
  // Each body but the last breaks a single rule, so the error can be pinned exactly. The null body
  // lacks every field and is told about the kind, the first one checked.
  const Case cases[] = {
      {{{"kind", "nobody"}, {"owner", 1}, {"question", "a"}, {"answer", "b"}},
       400,
       "kind: one of user, group, character"},
      {{{"kind", "user"}, {"owner", "x1"}, {"question", "a"}, {"answer", "b"}},
       400,
       "owner: a number"},
      {{{"kind", "user"}, {"owner", 1}, {"question", ""}, {"answer", "b"}},
       400,
       "question: a text"},
      {{{"kind", "user"}, {"owner", 1}, {"question", "a"}}, 400, "answer: a text"},
      {nullptr, 400, "kind: one of user, group, character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ApiReply r = call(AddLearned, "POST", c.body);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body["error"], c.error);
  }
  // A question that is no pattern is told as the teach command tells it.
  ApiReply bad = call(AddLearned, "POST",
                      {{"kind", "user"}, {"owner", 1}, {"question", "a("}, {"answer", "b"}});
  EXPECT_EQ(bad.Status, 400);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the prefix is left open.
  EXPECT_EQ(bad.Body["error"].get<std::string>().rfind("ERROR: missing )", 0), 0u)
      << bad.Body.dump();
  // The refused adds for this owner left no pair. The pairs the search test keeps for owner 1 are
  // of another kind and do not show here.
  EXPECT_TRUE(list("user", "1").empty());
  EXPECT_EQ(call(GetLearned, "GET", nullptr, {{"kind", "user"}, {"owner", "x"}}).Status, 400);
}

TEST_F(LearnedRoutes, SaveThatFailsIsToldAndChangesNothing) {
  // Saved before the limit is set, so that the file exists and the delete below has a real pair to
  // fail on.
  ASSERT_EQ(call(AddLearned, "POST",
                 {{"kind", "group"}, {"owner", kGroupB}, {"question", "留"}, {"answer", "在"}})
                .Status,
            200);
  const std::string before = fileText(dir->Path() / "data/chat/group.json");
  {
    // Saves fail while this object lives. The closing brace ends the limit before the checks that
    // follow.
    testing::FileSizeLimit full;
    ApiReply added =
        call(AddLearned, "POST",
             {{"kind", "group"}, {"owner", kGroupB}, {"question", "新"}, {"answer", "x"}});
    EXPECT_EQ(added.Status, 500);
    EXPECT_EQ(added.Body["error"], "保存失败: " + testing::FileSizeLimit::Reason());
    ApiReply gone =
        call(DeleteLearned, "DELETE", {{"kind", "group"}, {"owner", kGroupB}, {"question", "留"}});
    EXPECT_EQ(gone.Status, 500);
    EXPECT_EQ(gone.Body["error"], "保存失败: " + testing::FileSizeLimit::Reason());
  }
  // The failure is checked in three places: the listing, the bytes on disk and the chat. A store
  // that changed its memory before a failed save would show 新 here, or lack 留.
  nlohmann::json pairs = list("group", std::to_string(kGroupB));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["question"], "留");
  EXPECT_EQ(fileText(dir->Path() / "data/chat/group.json"), before);
  EXPECT_EQ(answerIn(kGroupB, "留"), "在");
}

}  // namespace
}  // namespace vantle::console
