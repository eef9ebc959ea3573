// The random image through the real client and the simulator: the post, the
// address command with its checks, and one post at a time while the OneBot
// side holds the answer of the first.
#include "plugins/randimg/randimg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_world.h"
#include "vantle/engine.h"

namespace randimg {
namespace {

using namespace std::chrono_literals;
using onebot_sim::Action;
using onebot_sim::Answer;
using vantle::testing::BotWorld;
using vantle::testing::kAdmin;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;

const std::string kConfigured = "http://pics.test/random";
constexpr const char* kUnclaimed = "unclaimed";

class RandomImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    Register(vantle::DefaultEngine(), {kConfigured});
    vantle::DefaultEngine().OnMessage()->SetBlock(true)->SetPriority(9999)->Handle(
        [](vantle::Ctx& ctx) -> vantle::Task<void> {
          co_await ctx.SendChain(vantle::message::Text(kUnclaimed));
        });
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() { delete world; }
  void SetUp() override {
    world->sim.SetScript(nullptr);
    world->sim.ClearActions();
  }
  void TearDown() override {
    world->sim.SetScript(nullptr);
    world->sim.ReleaseHeld();
    // Puts the address back for the next test.
    world->sim.GroupMessage(kGroupA, kSuperUser, "设置随机图片网址" + kConfigured);
    EXPECT_TRUE(world->Quiet());
    EXPECT_EQ(postsEventually(kConfigured), image(kConfigured));
  }

  // The answer: "image <file> cache=<cache>", "text <text>", or "" for
  // nothing sent.
  static std::string answer(std::chrono::milliseconds limit = 3s) {
    auto sent = world->NextSend(limit);
    if (!sent) return "";
    auto segments = BotWorld::SentMessage(*sent);
    if (segments.size() != 1) return "segments: " + std::to_string(segments.size());
    const auto& s = segments[0];
    if (s.Type == "image") {
      return "image " + s.Data.Value("file") + " cache=" + s.Data.Value("cache");
    }
    return s.Type + " " + s.Data.Value("text");
  }
  static std::string say(int64_t user, const std::string& message,
                         std::chrono::milliseconds limit = 3s) {
    world->sim.GroupMessage(kGroupA, user, message);
    return answer(limit);
  }
  static std::string image(const std::string& file) { return "image " + file + " cache=0"; }
  // A change sends nothing, so a post may be handled before it, and a post
  // may find the one before still waiting for its answer: posts until the
  // file is the one expected, or a few seconds have passed.
  static std::string postsEventually(const std::string& file) {
    std::string got;
    for (int i = 0; i < 50 && got != image(file); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      got = say(kMember, "随机图片");
    }
    return got;
  }

  static BotWorld* world;
};
BotWorld* RandomImage::world = nullptr;

TEST_F(RandomImage, PostsTheAddressUncachedOnTheWholeWordOnly) {
  EXPECT_EQ(postsEventually(kConfigured), image(kConfigured));
  EXPECT_EQ(say(kMember, "随机图片吧"), std::string("text ") + kUnclaimed);
}

TEST_F(RandomImage, SuperUsersChangeTheAddressWithoutConfirmation) {
  struct Step {
    int64_t user;
    std::string message;
    std::string reply;  // "" for nothing sent
    std::string posted;
  };
  const std::vector<Step> steps = {
      {kSuperUser, "设置随机图片网址ftp://x", "text URL非法!", kConfigured},
      {kSuperUser, "设置随机图片网址htt", "text URL非法!", kConfigured},
      {kSuperUser, "设置随机图片网址", "text URL非法!", kConfigured},
      {kSuperUser, "设置随机图片网址http", "", "http"},
      // The raw message is CQ text; the address is posted as written.
      {kSuperUser, "设置随机图片网址https://p.test/a?x=1&amp;y=2", "", "https://p.test/a?x=1&y=2"},
      {kAdmin, "设置随机图片网址http://admin.test/", std::string("text ") + kUnclaimed,
       "https://p.test/a?x=1&y=2"},
      {kMember, "设置随机图片网址http://member.test/", std::string("text ") + kUnclaimed,
       "https://p.test/a?x=1&y=2"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(say(s.user, s.message, s.reply.empty() ? 300ms : 3s), s.reply) << s.message;
    EXPECT_EQ(postsEventually(s.posted), image(s.posted)) << "after " << s.message;
  }
}

TEST_F(RandomImage, OnePostAtATimeWhileTheAnswerIsHeld) {
  world->sim.SetScript([](const Action& a) -> std::optional<Answer> {
    auto segments = BotWorld::SentMessage(a);
    if (a.Name.rfind("send_", 0) != 0 || segments.empty() || segments[0].Type != "image") {
      return std::nullopt;
    }
    Answer held;
    held.What = Answer::Kind::Hold;
    return held;
  });
  // The post before may still be waiting for its answer: refused, not held.
  EXPECT_EQ(postsEventually(kConfigured), image(kConfigured));
  EXPECT_EQ(say(kAdmin, "随机图片"), "text 请稍后再试哦");
  EXPECT_EQ(say(kSuperUser, "随机图片"), "text 请稍后再试哦");
  world->sim.SetScript(nullptr);
  EXPECT_EQ(world->sim.ReleaseHeld(), 1u);
  // The flag is cleared once the first post has its answer: soon, not at once.
  std::string got;
  for (int i = 0; i < 50 && got != image(kConfigured); ++i) {
    got = say(kMember, "随机图片");
    if (got != image(kConfigured)) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, image(kConfigured));
}

}  // namespace
}  // namespace randimg
