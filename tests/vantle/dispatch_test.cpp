#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/rules.h"

namespace vantle {
namespace {

using testing::GroupMessage;
using testing::kSelf;
using testing::PrivateMessage;
using testing::Sync;

// Holds what the handlers made by Recorder write down. Tests that use local variables instead
// capture them by reference, so those handlers must not run after the test body ends.
class DispatchTest : public testing::EngineTest {
 protected:
  // Registers a matcher on every message that records its name in `order`.
  MatcherPtr Recorder(std::string name, int priority, bool block = false,
                      std::vector<Rule> rules = {}) {
    // The list takes the matcher at OnMessage and the setters then change it in place, so a test
    // calls Recorder before it dispatches. The handler keeps a pointer to the fixture and must not
    // outlive it.
    return DefaultEngine()
        .OnMessage(std::move(rules))
        ->SetBlock(block)
        ->SetPriority(priority)
        ->Handle(Sync([this, name](Ctx& ctx) {
          std::lock_guard lock(mu);
          order.push_back(name);
          states.push_back(ctx.State.size());
          lastEvent = ctx.Event;
        }));
  }

  std::mutex mu;
  std::vector<std::string> order;
  // The number of state keys present when each handler ran, at the same index as its name in
  // order.
  std::vector<std::size_t> states;
  // Shares ownership, so the event can still be examined after its dispatch is over.
  std::shared_ptr<Event> lastEvent;
};

TEST_F(DispatchTest, WalksByAscendingPriority) {
  // Registered in an order that differs from the priorities, so the result cannot come from
  // registration order.
  Recorder("five", 5);
  Recorder("one", 1);
  Recorder("three", 3);
  Dispatch(GroupMessage(1, 2, "hello"));
  EXPECT_EQ(order, (std::vector<std::string>{"one", "three", "five"}));
}

TEST_F(DispatchTest, BlockingStopsOnlyAfterItsHandlerRan) {
  // This one would block, but its rule fails, so the walk goes on to the second blocker. That one
  // runs its handler and ends the walk before "after".
  Recorder("rejecting blocker", 1, true, {[](Ctx&) { return false; }});
  Recorder("blocker", 2, true);
  Recorder("after", 3);
  Dispatch(GroupMessage(1, 2, "hello"));
  EXPECT_EQ(order, (std::vector<std::string>{"blocker"}));
}

TEST_F(DispatchTest, NonBlockingMatchersEachSeeAnEmptiedState) {
  // Leaves a key behind without blocking. The next matcher has no rules that set keys, so its
  // count of 0 shows the state was emptied between the two.
  DefaultEngine().OnPrefix("he")->SetPriority(1)->Handle(Sync([](Ctx& ctx) { ctx.State.Set("extra", 1); }));
  Recorder("plain", 2);
  Dispatch(GroupMessage(1, 2, "hello"));
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(states[0], 0u) << "keys of the earlier matcher are gone";
}

TEST_F(DispatchTest, TemporaryMatcherHandlesOneEvent) {
  auto temp = Recorder("temp", 1);
  temp->Temp = true;
  Dispatch(GroupMessage(1, 2, "a"));
  Dispatch(GroupMessage(1, 2, "b"));
  EXPECT_EQ(order, (std::vector<std::string>{"temp"}));
  EXPECT_TRUE(detail::ListedMatchers()->empty());
}

TEST_F(DispatchTest, HandlerMayChangeItsOwnBlockingForThisEvent) {
  // The blocking flag is looked at after the handler returns, so a handler can decide while it
  // runs whether later matchers see the event.
  DefaultEngine().OnMessage()->SetPriority(1)->Handle(Sync([](Ctx& ctx) { ctx.GetMatcher()->SetBlock(true); }));
  Recorder("after", 2);
  Dispatch(GroupMessage(1, 2, "x"));
  EXPECT_TRUE(order.empty());
}

TEST_F(DispatchTest, EnginePreAndPostHandlersWrapItsMatchers) {
  Engine engine;
  std::vector<std::string> calls;
  // While this is false the pre-handler vetoes the event, and neither the handler nor the
  // post-handler runs. It is captured by reference so that the second dispatch sees the change.
  bool allow = false;
  engine.UsePreHandler({[&](Ctx&) {
    calls.push_back("pre");
    return allow;
  }});
  engine.UsePostHandler({Sync([&](Ctx&) { calls.push_back("post"); })});
  engine.OnMessage()->Handle(Sync([&](Ctx&) { calls.push_back("handler"); }));
  Dispatch(GroupMessage(1, 2, "x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"pre"}));
  allow = true;
  calls.clear();
  Dispatch(GroupMessage(1, 2, "x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"pre", "handler", "post"}));
}

// The matchers of a part that is off in the event's chat are passed over as
// if their rules failed, and later matchers still see the event; the owning
// engine's post-handlers wrap the part's matchers too.
TEST_F(DispatchTest, APartSwitchedOffInTheChatIsPassedOver) {
  Engine engine;
  Engine& songs = engine.Part("dispatch songs");
  EXPECT_EQ(&engine.Part("dispatch songs"), &songs);
  EXPECT_EQ(&songs.Part("dispatch other"), &engine.Part("dispatch other"));
  EXPECT_NE(songs.PartBit(), engine.Part("dispatch other").PartBit());
  EXPECT_EQ(engine.PartBit(), 0u);
  EXPECT_EQ(songs.Name(), "dispatch songs");
  std::vector<std::string> calls;
  engine.UsePostHandler({Sync([&](Ctx&) { calls.push_back("post"); })});
  songs.OnMessage()->SetPriority(1)->SetBlock(true)->Handle(Sync([&](Ctx&) { calls.push_back("song"); }));
  engine.OnMessage()->SetPriority(2)->Handle(Sync([&](Ctx&) { calls.push_back("later"); }));
  detail::SetPartsOff([bit = songs.PartBit()](const Event& e) { return e.GroupID == 7 ? bit : 0; });
  Dispatch(GroupMessage(7, 2, "x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"later", "post"}));
  calls.clear();
  Dispatch(GroupMessage(8, 2, "x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"song", "post"}));
  detail::SetPartsOff(nullptr);
}

// A part's pre- and post-handlers wrap its own matchers and the waits they
// make, and no other part's; the engine-wide ones wrap every part.
TEST_F(DispatchTest, APartsPreAndPostHandlersWrapOnlyItsOwnMatchersAndWaits) {
  Engine engine;
  Engine& a = engine.Part("dispatch part A");
  Engine& b = engine.Part("dispatch part B");
  std::vector<std::string> calls;
  a.UsePreHandler({[&](Ctx& ctx) {
    calls.push_back("A pre");
    return ctx.Event->Sender && ctx.Event->Sender->Role != "member";
  }});
  a.UsePostHandler({Sync([&](Ctx&) { calls.push_back("A post"); })});
  engine.UsePostHandler({Sync([&](Ctx&) { calls.push_back("engine post"); })});
  a.OnFullMatch("a")->Handle(Sync([&](Ctx&) { calls.push_back("A"); }));
  b.OnFullMatch("b")->Handle([&](Ctx& ctx) -> Task<void> {
    calls.push_back("B");
    std::string got = co_await ctx.Get("", std::chrono::seconds(5));
    calls.push_back("B got " + got);
  });
  Dispatch(GroupMessage(1, 2, "b"));       // a member: A's pre-handler would refuse
  Dispatch(GroupMessage(1, 2, "answer"));  // taken by B's wait
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       testing::OnLoop([&] { return calls.size(); }) < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // B goes on after the answer
  }
  Dispatch(GroupMessage(1, 2, "a", "admin"));
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "engine post", "B got answer", "engine post",
                                             "A pre", "A", "A post", "engine post", "A pre"}));
}

TEST_F(DispatchTest, FailingHandlerLogsOneLineAndEndsOnlyThatEvent) {
  testing::LogCapture log;
  DefaultEngine().OnFullMatch("boom")->SetPriority(1)->Handle(Sync([](Ctx&) { throw std::runtime_error("kaput"); }));
  Recorder("after", 2);
  Dispatch(GroupMessage(1, 2, "boom"));
  EXPECT_TRUE(order.empty()) << "no later matcher runs after a failure";
  auto lines = log.Matching("handle event err: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR]: handle event err: kaput\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dispatch_test.cpp:"), std::string::npos)
      << "names where the failing matcher was registered: " << lines[0];

  // The failure ended only its own event. This text does not match "boom", so the walk reaches the
  // second matcher.
  Dispatch(GroupMessage(1, 2, "fine"));
  EXPECT_EQ(order, (std::vector<std::string>{"after"}));
}

TEST_F(DispatchTest, MessageWithoutSenderIsAFailedEvent) {
  testing::LogCapture log;
  Recorder("any", 1);
  // The user_id alone is not enough. Without a sender object the event fails before any matcher
  // runs, and it is logged like a failing handler.
  Dispatch(
      R"({"post_type":"message","message_type":"group","group_id":1,"user_id":2,"message":"hi","raw_message":"hi"})");
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(log.Matching("handle event err: ").size(), 1u);
}

TEST_F(DispatchTest, BadFramesNeverStopDispatch) {
  testing::LogCapture log;
  Recorder("any", 1);
  std::string huge = std::string(1 << 20, 'x') + "[CQ:image,file=a";
  const std::string frames[] = {
      "not json at all",
      "[1,2,3]",
      "\"just a string\"",
      R"({"post_type":"message","message_type":"group","group_id":1,"sender":{"user_id":2},"user_id":"wrong"})",
      R"({"post_type":"message","message_type":"group","group_id":1,"message":"see [CQ:image,file=a","sender":{"user_id":2}})",
      "{\"post_type\":\"message\",\"message_type\":\"private\",\"user_id\":3,\"message\":"
      "\"\xff\xfe\",\"sender\":{}}",
      GroupMessage(1, 2, huge),
      "\x01\x02\x03",
  };
  for (const auto& frame : frames) Dispatch(frame);
  // The well-formed message events among them reach the matchers.
  EXPECT_EQ(order.size(), 4u);
  Dispatch(GroupMessage(1, 2, "still here"));
  ASSERT_TRUE(lastEvent);
  EXPECT_EQ(lastEvent->RawMessage, "still here");
  EXPECT_TRUE(log.Matching("handle event err").empty());
}

TEST_F(DispatchTest, UnterminatedCodeKeepsTheTextBeforeIt) {
  Recorder("any", 1);
  Dispatch(GroupMessage(1, 2, "see [CQ:image,file=a"));
  ASSERT_TRUE(lastEvent);
  // The unclosed code is dropped, not kept as text, and the space before it stays.
  ASSERT_EQ(lastEvent->Message.size(), 1u);
  EXPECT_EQ(lastEvent->Message[0].Data.Value("text"), "see ");
}

// A frame with the expected verdict and the first segment that remains once the mention or
// nickname has been removed. The text is compared only when that segment is a text.
struct AddressCase {
  const char* name;
  std::string frame;
  bool toMe;
  std::string firstType;
  std::string firstText;
};

TEST_F(DispatchTest, DecidesWhetherTheBotIsAddressed) {
  const std::string at = "[CQ:at,qq=" + std::to_string(kSelf) + "]";
  // A nickname counts only at the start of a leading text, after optional spaces, and needs no
  // space behind it. At the end of the text or behind a picture it is ordinary content and stays
  // in the message. A private message is addressed to the bot without any mention.
  const AddressCase cases[] = {
      {"mention then spaced text", GroupMessage(1, 2, at + "  help"), true, "text", "help"},
      {"nickname, space, question", GroupMessage(1, 2, "棠棠 在吗"), true, "text", "在吗"},
      {"nickname glued to question", GroupMessage(1, 2, "MEPO在吗"), true, "text", "在吗"},
      {"leading spaces before nickname", GroupMessage(1, 2, "  棠棠 hi"), true, "text", "hi"},
      {"nickname at the end", GroupMessage(1, 2, "你好棠棠"), false, "text", "你好棠棠"},
      {"picture before nickname", GroupMessage(1, 2, "[CQ:image,file=a.jpg]棠棠 hi"), false,
       "image", ""},
      {"mention of someone else", GroupMessage(1, 2, "[CQ:at,qq=555] hi"), false, "at", ""},
      {"mention of everyone", GroupMessage(1, 2, "[CQ:at,qq=all] hi"), false, "at", ""},
      {"private message", PrivateMessage(2, " hi"), true, "text", "hi"},
  };
  Recorder("any", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a frame that reaches no matcher fails here and is not judged by the event of
    // the case before.
    lastEvent.reset();
    Dispatch(c.frame);
    ASSERT_TRUE(lastEvent);
    EXPECT_EQ(lastEvent->IsToMe, c.toMe);
    ASSERT_FALSE(lastEvent->Message.empty());
    EXPECT_EQ(lastEvent->Message[0].Type, c.firstType);
    if (c.firstType == "text") {
      EXPECT_EQ(lastEvent->Message[0].Data.Value("text"), c.firstText);
    }
  }
}

TEST_F(DispatchTest, OnlyTheMentionOfTheBotIsRemoved) {
  Recorder("any", 1);
  // Three segments come in and two remain: the other user's mention and the text. The text is not
  // first, so its space is kept.
  Dispatch(GroupMessage(1, 2, "[CQ:at,qq=555][CQ:at,qq=" + std::to_string(kSelf) + "] hi"));
  ASSERT_TRUE(lastEvent);
  EXPECT_TRUE(lastEvent->IsToMe);
  ASSERT_EQ(lastEvent->Message.size(), 2u);
  EXPECT_EQ(lastEvent->Message[0].Data.Value("qq"), "555");
  EXPECT_EQ(lastEvent->Message[1].Data.Value("text"), " hi") << "only a leading text is trimmed";
}

TEST_F(DispatchTest, SegmentArrayMessagesAreParsedToo) {
  Recorder("any", 1);
  // The qq value is a number here, not a string, and must still be recognised as the bot's.
  // Removing that mention makes the text the first segment, so its leading space is trimmed.
  Dispatch(R"({"post_type":"message","message_type":"group","self_id":10000,"group_id":1,
    "user_id":2,"sender":{"user_id":2},"raw_message":"x",
    "message":[{"type":"at","data":{"qq":10000}},{"type":"text","data":{"text":" help"}}]})");
  ASSERT_TRUE(lastEvent);
  EXPECT_TRUE(lastEvent->IsToMe);
  ASSERT_EQ(lastEvent->Message.size(), 1u);
  EXPECT_EQ(lastEvent->Message[0].Data.Value("text"), "help");
}

TEST_F(DispatchTest, ClassifiesEveryPostType) {
  std::vector<std::shared_ptr<Event>> seen;
  // Each event fits exactly one of these types, so the seven dispatches give seven entries and the
  // index in seen follows the order of the calls below.
  for (const char* type : {"message", "message_sent", "notice", "request", "meta_event"}) {
    DefaultEngine().On(type)->Handle(Sync([&](Ctx& ctx) { seen.push_back(ctx.Event); }));
  }
  Dispatch(GroupMessage(1, 2, "hi"));
  Dispatch(
      R"({"post_type":"message_sent","message_type":"group","message":"hi","self_id":1,"user_id":1})");
  Dispatch(R"({"post_type":"request","request_type":"friend","user_id":3})");
  Dispatch(
      R"({"post_type":"notice","notice_type":"group_increase","user_id":10000,"self_id":10000})");
  // The last argument is who gets poked. Only the first of these two pokes is aimed at the bot, so
  // only that one is marked as addressed to it.
  Dispatch(testing::PokeNotice(1, 2, kSelf));
  Dispatch(testing::PokeNotice(1, 2, 999));
  Dispatch(R"({"post_type":"meta_event","meta_event_type":"heartbeat"})");
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0]->DetailType, "group");
  EXPECT_EQ(seen[1]->DetailType, "group");
  EXPECT_TRUE(seen[1]->Message.empty()) << "sent messages are not parsed";
  EXPECT_FALSE(seen[1]->IsToMe);
  EXPECT_EQ(seen[2]->DetailType, "friend");
  EXPECT_FALSE(seen[2]->IsToMe);
  EXPECT_EQ(seen[3]->DetailType, "group_increase");
  EXPECT_TRUE(seen[3]->IsToMe) << "a notice about the bot itself";
  EXPECT_EQ(seen[4]->DetailType, "notify");
  EXPECT_TRUE(seen[4]->IsToMe);
  EXPECT_FALSE(seen[5]->IsToMe);
  // A meta event keeps an empty detail type although its frame carries a meta_event_type.
  EXPECT_TRUE(seen[6]->DetailType.empty());
}

TEST_F(DispatchTest, LogsEveryReceivedMessage) {
  testing::LogCapture log;
  // No matcher is registered, so the lines come from receiving the event and not from handling it.
  // The group line shows the card as the sender's name.
  Dispatch(GroupMessage(42, 2, "hello", "admin", "Card"));
  Dispatch(PrivateMessage(3, "psst"));
  auto group = log.Matching("收到群(42)消息 Card : hello");
  auto priv = log.Matching("收到私聊消息 friend : psst");
  ASSERT_EQ(group.size(), 1u);
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_TRUE(group[0].starts_with("[vantle][")) << group[0];
  // The space before the newline is part of the expected line.
  EXPECT_TRUE(group[0].ends_with("][INFO]: 收到群(42)消息 Card : hello \n")) << group[0];
}

TEST_F(DispatchTest, HandlersMayRegisterAndDeleteMatchersWhileWalking) {
  MatcherPtr second;
  // The new matcher goes in front of the one that is running. During "a" it is not seen. During
  // "b" it runs first, and then this handler registers another one that is again too late, so the
  // name is recorded once. After that, second points to the later registration.
  DefaultEngine().OnMessage()->SetPriority(1)->Handle(Sync([&](Ctx&) { second = Recorder("registered during a walk", 0); }));
  Dispatch(GroupMessage(1, 2, "a"));
  EXPECT_TRUE(order.empty()) << "a matcher stored during a walk is first seen by later events";
  Dispatch(GroupMessage(1, 2, "b"));
  EXPECT_EQ(order, (std::vector<std::string>{"registered during a walk"}));
  second->Delete();
  second->Delete();  // deleting twice is harmless
}

TEST_F(DispatchTest, ConcurrentEventsAndRegistrations) {
  std::atomic<int> handled{0};
  DefaultEngine().OnMessage()->Handle(Sync([&](Ctx&) { handled++; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Dispatch(GroupMessage(1, t, "x"));
        auto m = DefaultEngine().OnKeyword("never")->SetPriority(i % 7);
        m->Delete();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(handled.load(), 800);
  EXPECT_EQ(detail::ListedMatchers()->size(), 1u);
}

TEST_F(DispatchTest, MatcherRegisteredWhileEventsFlowIsWholeWhenReached) {
  // As the help menu is registered after the connection opened.
  std::atomic<bool> stop{false};
  std::atomic<int> dispatched{0};
  std::vector<std::thread> flow;
  for (int t = 0; t < 3; ++t) {
    flow.emplace_back([&] {
      while (!stop) {
        // The mention marks the event as addressed to the bot and is then removed, which leaves
        // "help" for the full match below.
        Dispatch(GroupMessage(1, 2, "[CQ:at,qq=10000] help"));
        dispatched++;
      }
    });
  }
  while (dispatched < 50) std::this_thread::yield();
  std::atomic<int> answered{0};
  // The matcher is completed step by step while three threads dispatch, so an event may arrive
  // between two of these calls and must not run into a half-built matcher.
  DefaultEngine()
      .OnFullMatchGroup({"help", "菜单"}, {OnlyToMe})
      ->SetBlock(true)
      ->SetPriority(999)
      ->Handle(Sync([&](Ctx&) { answered++; }));
  // Bounded to ten seconds, so a matcher that is not reached fails the check at the end instead of
  // hanging the test.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       answered < 50 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  // Must come before the joins, because the threads loop until they see it.
  stop = true;
  for (auto& th : flow) th.join();
  EXPECT_GE(answered.load(), 50);
}

TEST_F(DispatchTest, KeywordRuleSeesTheMessageAsAnEarlierHandlerLeftIt) {
  std::vector<std::string> seen;
  // Reads the CQ string first, so it is cached before the change.
  DefaultEngine().OnKeyword("hello")->SetPriority(0)->Handle(Sync([&](Ctx& ctx) {
    seen.push_back("hello");
    // The rule of this matcher has already read the message as a string. Later rules must see the
    // new text: "secret" matches, and the full match on the old text does not.
    ctx.Event->Message.front().Data.Set("text", "secret word");
  }));
  DefaultEngine().OnKeyword("secret")->SetPriority(1)->Handle(Sync([&](Ctx&) { seen.push_back("secret"); }));
  DefaultEngine().OnFullMatch("hello there")->SetPriority(2)->Handle(Sync([&](Ctx&) {
    seen.push_back("stale full match");
  }));
  Dispatch(GroupMessage(1, 2, "hello there"));
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "secret"}));

  // A whole new message is seen as well.
  seen.clear();
  // Priority -1 puts this ahead of the other three matchers, and it replaces the whole message.
  // The "hello" and full-match rules then fail on "a secret", which leaves one entry.
  DefaultEngine().OnKeyword("swap")->SetPriority(-1)->Handle(Sync([&](Ctx& ctx) { ctx.Event->Message = message::Message{message::Text("a secret")}; }));
  Dispatch(GroupMessage(1, 2, "swap"));
  EXPECT_EQ(seen, (std::vector<std::string>{"secret"}));
}

}  // namespace

// Plain rules and the first handler run as the event arrives; a rule that
// calls the API waits for its answer without the walk running anything twice.
TEST_F(DispatchTest, PlainRulesRunOnceAndWaitingRulesWaitForTheirAnswer) {
  std::vector<std::string> ran;
  int firstRuleRuns = 0;
  DefaultEngine()
      .OnFullMatch("taken", {[](Ctx& ctx) {
                     // What a rule stores in the state is there for the handler of the same
                     // matcher.
                     ctx.State.Set("found", std::string("by the rule"));
                     return true;
                   }})
      ->SetPriority(1)
      ->Handle(Sync([&](Ctx& ctx) { ran.push_back("taken: " + ctx.State.Text("found")); }));
  // Stands before the rule that waits. A walk that started over after the answer would count
  // twice.
  Rule counts = [&](Ctx&) {
    ++firstRuleRuns;
    return true;
  };
  // Suspends the walk until the API answers. The handler and the matchers of lower rank wait with
  // it.
  Rule asks = [](Ctx& ctx) -> Task<bool> {
    auto info = co_await ctx.GetGroupMemberInfo(ctx.Event->GroupID, ctx.Event->UserID, false);
    co_return !info.is_null();
  };
  DefaultEngine()
      .OnKeyword("card", {counts, asks})
      ->SetPriority(2)
      ->Handle(Sync([&](Ctx&) { ran.push_back("card"); }));
  Recorder("after", 3, false, {KeywordRule({"taken", "card"})});

  // Neither the full match nor a keyword fits, so no handler runs and the added rules are not
  // reached.
  Dispatch(GroupMessage(1, 2, "nobody's"));
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(ran.empty());

  Dispatch(GroupMessage(1, 2, "taken"));
  EXPECT_EQ(ran, (std::vector<std::string>{"taken: by the rule"}));
  EXPECT_EQ(order, (std::vector<std::string>{"after"}));

  ran.clear();
  order.clear();
  Dispatch(GroupMessage(1, 2, "card please"));
  // Only the third message contains "card". For the first two the keyword rule failed first, so
  // the counting rule was skipped.
  EXPECT_EQ(firstRuleRuns, 1);
  ASSERT_EQ(caller->Requests().size(), 1u);
  EXPECT_EQ(caller->Requests()[0].Action, "get_group_member_info");
  EXPECT_EQ(ran, (std::vector<std::string>{"card"}));
  // The last matcher still ran after the wait, once, so the walk went on from where it had
  // stopped.
  EXPECT_EQ(order, (std::vector<std::string>{"after"}));
}

}  // namespace vantle
