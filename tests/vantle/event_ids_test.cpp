// Events whose ids come as decimal strings, as some OneBot implementations
// send them, through the real client and the simulator: each is answered, and
// in the chat it came from.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/app.h"
#include "support/bot_world.h"
#include "support/log_capture.h"
#include "vantle/detail/decode.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::BotWorld;
using testing::LogCapture;

class EventIds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new BotWorld();
    app::RegisterHelp();
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() { delete world; }
  void SetUp() override { world->sim.ClearActions(); }

  static BotWorld* world;
};
BotWorld* EventIds::world = nullptr;

const std::string kSender = R"("sender":{"user_id":20003,"nickname":"m","role":"member"})";

TEST_F(EventIds, StringIdsAreReadWhereverTheyStand) {
  struct Case {
    std::string name;
    std::string frame;
    std::string action;  // where the answer must go
    std::string target, id;
  } cases[] = {
      {"self_id first",
       R"({"self_id":"10000","time":1700000000,"post_type":"message","message_type":"private",)"
       R"("sub_type":"friend","message_id":1,"user_id":20003,"raw_message":"help",)"
       R"("message":"help","font":0,)" +
           kSender + "}",
       "send_private_msg", "user_id", "20003"},
      {"message_id early",
       R"({"time":1700000000,"self_id":10000,"post_type":"message","message_id":"-2147483070",)"
       R"("message_type":"group","sub_type":"normal","user_id":20003,"group_id":100001,)"
       R"("raw_message":"棠棠 help","message":"棠棠 help","font":0,)" +
           kSender + "}",
       "send_group_msg", "group_id", "100001"},
      {"group_id last",
       R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
       R"("sub_type":"normal","message_id":7,"user_id":20003,"raw_message":"棠棠 help",)"
       R"("message":"棠棠 help","font":0,)" +
           kSender + R"(,"group_id":"66666"})",
       "send_group_msg", "group_id", "66666"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->sim.ClearActions();
    world->sim.PushText(c.frame);
    auto sent = world->NextSend();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Name, c.action);
    EXPECT_EQ(sent->Params[c.target].dump(), c.id);
    EXPECT_EQ(BotWorld::SentText(*sent), app::HelpText());
    EXPECT_TRUE(world->Quiet(200ms)) << "one answer, in that chat only";
  }
}

// A group message whose group id is of another wrong type is not answered at
// all: group 0 would answer it in private. One line names the member.
TEST_F(EventIds, AGroupIdThatCannotBeReadIsNotAnsweredInPrivate) {
  LogCapture log;
  world->sim.PushText(
      R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
      R"("sub_type":"normal","message_id":8,"user_id":20003,"raw_message":"棠棠 help",)"
      R"("message":"棠棠 help","font":0,)" +
      kSender + R"(,"group_id":"group66666"})");
  EXPECT_TRUE(log.WaitFor("group id cannot be read", 1, 3s));
  EXPECT_TRUE(world->Quiet(300ms));
  EXPECT_EQ(log.Matching("\"group_id\" of the wrong type (string)").size(), 1u);
}

// A private message whose user id is missing, null, 0 or unreadable is not
// answered: the answer would go to user 0. Read straight or by its tree.
TEST_F(EventIds, APrivateMessageWithoutAReadableUserIdIsNotAnswered) {
  const std::string head =
      R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
      R"("sub_type":"friend","message_id":9,"raw_message":"help","message":"help","font":0,)"
      R"("sender":{"nickname":"m"})";
  const std::string userIds[] = {"", R"(,"user_id":null)", R"(,"user_id":0)", R"(,"user_id":"0")",
                                 R"(,"user_id":"x1")"};
  // A member the straight decode leaves to the tree.
  const std::string byTree = R"(,"file":{"id":"f","size":3})";
  for (const std::string& id : userIds) {
    for (const std::string& tail : {std::string(), byTree}) {
      const std::string frame = head + id + tail + "}";
      SCOPED_TRACE(frame);
      if (!tail.empty()) ASSERT_EQ(detail::ReadFrame(frame).Decoded, nullptr);
      LogCapture log;
      world->sim.ClearActions();
      world->sim.PushText(frame);
      EXPECT_TRUE(log.WaitFor("user id cannot be read", 1, 3s));
      EXPECT_TRUE(world->Quiet(200ms));
      EXPECT_EQ(log.Matching("user id cannot be read").size(), 1u);
    }
  }
  // The same message with a sender is answered.
  world->sim.PushText(head + R"(,"user_id":20003})");
  auto sent = world->NextSend();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Params["user_id"], 20003);
}

}  // namespace
}  // namespace vantle
