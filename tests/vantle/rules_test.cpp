#include "vantle/detail/matchers.h"
#include "vantle/rules.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine_fixture.h"

namespace vantle {
namespace {

using testing::GroupMessage;
using testing::kSelf;
using testing::PrivateMessage;
using testing::Sync;

// Runs one rule against a frame as the dispatcher prepares it, and keeps the
// context for inspection.
class RulesTest : public testing::EngineTest {
 protected:
  // A false result may also mean that the frame was neither a message nor a notice, since no probe
  // ran then. The handlers refer to locals and to the rule by reference, so this relies on the
  // dispatch having run them before it returns.
  bool Check(const Rule& rule, std::string_view frame) {
    std::shared_ptr<Event> event;
    auto probe = DefaultEngine().On("message")->Handle(Sync([&](Ctx& ctx) {
      // Clears what the preparation may have stored, so that the copied state holds just what this
      // rule wrote.
      ctx.State.clear();
      result = rule(ctx);
      state = ctx.State;
      event = ctx.Event;
    }));
    auto noticeProbe = DefaultEngine().On("notice")->Handle(Sync([&](Ctx& ctx) {
      result = rule(ctx);
      state = ctx.State;
    }));
    // Reset before the dispatch, or a frame that reaches no probe would report the previous
    // check's outcome.
    result = false;
    state = State();
    Dispatch(frame);
    // Removed right away, so later dispatches in the same test do not run the rule again and the
    // matcher list holds no leftovers.
    probe->Delete();
    noticeProbe->Delete();
    return result;
  }

  std::string Text(std::string_view key) const { return state.Text(key); }

  bool result = false;
  State state;
};

std::string atMe() { return "[CQ:at,qq=" + std::to_string(kSelf) + "]"; }

TEST_F(RulesTest, TypeComparesUpToThreeParts) {
  struct Case {
    std::string type, frame;
    bool accepts;
  } cases[] = {
      {"message", GroupMessage(1, 2, "x"), true},
      {"message", PrivateMessage(2, "x"), true},
      {"message/group", PrivateMessage(2, "x"), false},
      {"message/private/friend", PrivateMessage(2, "x"), true},
      {"notice/notify/poke", testing::PokeNotice(1, 2, 3), true},
      {"notice/notify/lucky_king", testing::PokeNotice(1, 2, 3), false},
      {"Message", GroupMessage(1, 2, "x"), false},
  };
  // A type with fewer parts accepts whatever stands in the rest: "message" takes group and private
  // frames alike. Given parts must match exactly, including upper and lower case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Check(Type(c.type), c.frame), c.accepts);
  }
  // message_sent is a post type of its own.
  std::vector<std::string> seen;
  // Dispatched without the helper, because a type that no probe listens for would look the same
  // there as a refusing rule.
  DefaultEngine().OnMessage()->Handle(Sync([&](Ctx& ctx) { seen.push_back(ctx.Event->PostType); }));
  Dispatch(R"({"post_type":"message_sent","message_type":"group","message":"x"})");
  EXPECT_TRUE(seen.empty());
}

TEST_F(RulesTest, PrefixSuffixAndCommand) {
  // The key names the state entry that holds the word that matched, and args is the text left
  // over. Refusing rows leave all three empty and they are not read.
  struct Case {
    const char* name;
    Rule rule;
    std::string cq;
    bool accepts;
    std::string key, value, args;
  } cases[] = {
      {"longer prefix first", PrefixRule({"ab", "a"}), "abc  d", true, "prefix", "ab", "c  d"},
      {"shorter prefix first", PrefixRule({"a", "ab"}), "abc", true, "prefix", "a", "bc"},
      {"picture adds no text", PrefixRule({"搜图"}), "搜图 word[CQ:image,file=x.jpg]", true,
       "prefix", "搜图", "word"},
      {"text after a code counts", PrefixRule({"p"}), "p a[CQ:face,id=1]b", true, "prefix", "p",
       "ab"},
      {"no prefix", PrefixRule({"x"}), "abc", false, "", "", ""},
      {"starts with a picture", PrefixRule({"a"}), "[CQ:image,file=x]a", false, "", "", ""},
      {"suffix", SuffixRule({"吗"}), "[CQ:face,id=1]在 吗", true, "suffix", "吗", "在"},
      {"suffix ends with a picture", SuffixRule({"a"}), "a[CQ:image,file=x]", false, "", "", ""},
      {"command with space", CommandRule({"点歌"}), "/点歌 晴天", true, "command", "点歌", "晴天"},
      {"command glued", CommandRule({"点歌"}), "/点歌晴天", true, "command", "点歌", "晴天"},
      {"command without prefix", CommandRule({"点歌"}), "点歌 晴天", false, "", "", ""},
      {"mention removed first", CommandRule({"help"}), atMe() + " /help me", true, "command",
       "help", "me"},
  };
  // The first fitting word in the rule's list wins, not the longest: for "abc", the list "a", "ab"
  // matches "a" and leaves "bc". The rest is joined from the text parts with codes left out, so "p
  // a", a face and "b" give "ab". Spaces at its edges go, while those inside stay, as in "c  d".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.rule, GroupMessage(1, 2, c.cq)), c.accepts);
    if (c.accepts) {
      EXPECT_EQ(Text(c.key), c.value);
      EXPECT_EQ(Text("args"), c.args);
    } else {
      // The helper empties the state before the rule runs, so anything found here was written by
      // the rule itself.
      EXPECT_EQ(state.size(), 0u) << "a rejecting rule writes nothing";
    }
  }
}

TEST_F(RulesTest, MessageWithoutSegmentsIsRejected) {
  // Even an empty word, which every text starts and ends with, needs a segment to be tested on. A
  // bare mention is removed during preparation and leaves none, just like an empty message.
  for (const Rule& rule : {PrefixRule({""}), SuffixRule({""}), CommandRule({""})}) {
    EXPECT_FALSE(Check(rule, GroupMessage(1, 2, atMe())));
    EXPECT_FALSE(Check(rule, GroupMessage(1, 2, "")));
  }
}

TEST_F(RulesTest, CommandUsesTheConfiguredPrefix) {
  Config c = testing::TestConfig();
  c.CommandPrefix = "";
  SetRunningConfig(c);
  // The same text was refused in the table above, where the configured prefix was a slash. With an
  // empty prefix the command word may open the message.
  EXPECT_TRUE(Check(CommandRule({"点歌"}), GroupMessage(1, 2, "点歌 x")));
  EXPECT_EQ(Text("args"), "x");
}

TEST_F(RulesTest, RegexTestsTheRawMessage) {
  // Entry 0 is the whole match and the groups follow in order. The pattern has no end anchor, so
  // the last character of the message is outside the match.
  EXPECT_TRUE(Check(RegexRule("^设置(\\d+)分钟"), GroupMessage(1, 2, "设置15分钟后")));
  EXPECT_EQ(*state.Get<std::vector<std::string>>("regex_matched"),
            (std::vector<std::string>{"设置15分钟", "15"}));

  EXPECT_FALSE(Check(RegexRule("^help"), GroupMessage(1, 2, atMe() + "help")))
      << "the mention is still in the raw message";

  // A group that took no part still has its entry, as an empty text, so the numbers of later
  // groups do not shift.
  EXPECT_TRUE(Check(RegexRule("a(x)?b"), GroupMessage(1, 2, "zab")));
  EXPECT_EQ(*state.Get<std::vector<std::string>>("regex_matched"),
            (std::vector<std::string>{"ab", ""}));

  // Each of these characters is three bytes in UTF-8, so a dot that stood for a byte would need
  // six to match.
  EXPECT_TRUE(Check(RegexRule("^.{2}$"), GroupMessage(1, 2, "你好"))) << "a dot is one character";
  EXPECT_FALSE(Check(RegexRule("a.b"), GroupMessage(1, 2, "a\nb"))) << "a dot is no line break";
  // Both alternatives fit at the same place, and the one written first is taken although the
  // second is longer.
  EXPECT_TRUE(Check(RegexRule("a|ab"), GroupMessage(1, 2, "xab")));
  EXPECT_EQ((*state.Get<std::vector<std::string>>("regex_matched"))[0], "a") << "leftmost-first";
}

TEST_F(RulesTest, RegexThatDoesNotCompileNamesThePattern) {
  try {
    OnRegex("(unclosed");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(unclosed"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(detail::ListedMatchers()->empty()) << "nothing half-registered";
}

TEST_F(RulesTest, KeywordAndFullMatchReadTheCQString) {
  // The first word is absent and the second is found, so the state names the word that was found
  // and not simply the head of the list.
  EXPECT_TRUE(Check(KeywordRule({"nothing", "image"}), GroupMessage(1, 2, "看[CQ:image,file=a]")));
  EXPECT_EQ(Text("keyword"), "image") << "found inside a code";
  // An empty keyword is contained in any text and so accepts this message.
  EXPECT_TRUE(Check(KeywordRule({""}), GroupMessage(1, 2, "x")));
  EXPECT_FALSE(Check(KeywordRule({"zzz"}), GroupMessage(1, 2, "x")));

  // The mention and the space behind it are gone before the comparison, which leaves exactly
  // "help".
  EXPECT_TRUE(Check(FullMatchRule({"help", "/help"}), GroupMessage(1, 2, atMe() + " help")));
  EXPECT_EQ(Text("matched"), "help");
  // Square brackets in plain text arrive as escapes. A rule written with real brackets therefore
  // does not match them, and the same text written with the escapes does.
  EXPECT_FALSE(Check(FullMatchRule({"a[b]"}), GroupMessage(1, 2, "a&#91;b&#93;")));
  EXPECT_TRUE(Check(FullMatchRule({"a&#91;b&#93;"}), GroupMessage(1, 2, "a&#91;b&#93;")))
      << "texts are compared in escaped form";
}

TEST_F(RulesTest, KeywordIsFoundWhereverItStands) {
  struct Case {
    const char* keyword;
    const char* text;
    bool found;
  };
  // The rows cover the places where a search can go wrong. In "abaab" the first "a" is a false
  // start and "aab" is found at index 2. In the row with the three-character keyword and the
  // two-character text, the text ends before the keyword does.
  const Case cases[] = {
      {"爱你", "爱你哦", true},          {"爱你", "我也爱你", true},
      {"爱你", "爱你", true},            {"爱你", "爱", false},
      {"爱你", "我爱了你", false},       {"爱你", "你爱我爱你", true},
      {"aab", "abaab", true},            {"aab", "abab", false},
      {"b", "b", true},                  {"ba", "ab", false},
      {"好吗", "好吧好吗", true},        {"高性能", "高性", false},
      {"fw", "f w fw", true},            {"草你妈", "草你", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " in " + c.text);
    // The first keyword occurs in none of the texts, so the search has to go on to the second, and
    // the state must name that one.
    EXPECT_EQ(Check(KeywordRule({"不在", c.keyword}), GroupMessage(1, 2, c.text)), c.found);
    if (c.found) EXPECT_EQ(Text("keyword"), c.keyword);
  }
}

TEST_F(RulesTest, AddressingAndPermissions) {
  // The test configuration has 123456 as super user. The number with one more digit must fail,
  // which a comparison by beginning would let through. A group notice is refused by the group rule
  // although it comes from a group. Private messages carry no group role, so the admin rule takes
  // them from super users alone.
  struct Case {
    const char* name;
    Rule rule;
    std::string frame;
    bool accepts;
  } cases[] = {
      {"to me by mention", OnlyToMe, GroupMessage(1, 2, atMe() + "hi"), true},
      {"not to me", OnlyToMe, GroupMessage(1, 2, "hi"), false},
      {"group only: group", OnlyGroup, GroupMessage(1, 2, "hi"), true},
      {"group only: private", OnlyGroup, PrivateMessage(2, "hi"), false},
      {"group only: group notice", OnlyGroup, testing::PokeNotice(1, 2, 3), false},
      {"super user", SuperUserPermission, GroupMessage(1, 123456, "hi"), true},
      {"longer number", SuperUserPermission, GroupMessage(1, 1234567, "hi"), false},
      {"plain user", SuperUserPermission, PrivateMessage(99, "hi"), false},
      {"owner", AdminPermission, GroupMessage(1, 5, "hi", "owner"), true},
      {"admin", AdminPermission, GroupMessage(1, 5, "hi", "admin"), true},
      {"member", AdminPermission, GroupMessage(1, 5, "hi", "member"), false},
      {"private non-super", AdminPermission, PrivateMessage(5, "hi"), false},
      {"private super", AdminPermission, PrivateMessage(123456, "hi"), true},
      {"listed user", CheckUser({4, 5}), GroupMessage(1, 5, "hi"), true},
      {"unlisted user", CheckUser({4}), GroupMessage(1, 5, "hi"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.rule, c.frame), c.accepts);
  }
}

TEST_F(RulesTest, SuperUsersAreComparedAsWholeTexts) {
  Config c = testing::TestConfig();
  // Entries are used as they stand, without trimming. The first has a space at its end and so
  // equals no user number, while the second shows that the list itself is in use.
  c.SuperUsers = {"123456 ", "42"};
  SetRunningConfig(c);
  EXPECT_FALSE(Check(SuperUserPermission, GroupMessage(1, 123456, "x"))) << "stray space";
  EXPECT_TRUE(Check(SuperUserPermission, GroupMessage(1, 42, "x")));
  // A default configuration lists nobody, which must mean that no one has the permission rather
  // than everyone.
  SetRunningConfig(Config{});
  EXPECT_FALSE(Check(SuperUserPermission, GroupMessage(1, 42, "x"))) << "no super users";
}

TEST_F(RulesTest, ConstructorsChainOwnRuleThenExtraRules) {
  std::vector<std::string> calls;
  // The extra rule accepts and notes that it was asked, which makes the order of the chain visible
  // from outside.
  auto m = DefaultEngine().OnPrefix("p", {[&](Ctx&) {
                                            calls.push_back("extra");
                                            return true;
                                          },
                                          OnlyToMe});
  // The constructor's own prefix rule and the two extra ones. The checks after it fix the defaults
  // of a new matcher, on which other registrations build.
  ASSERT_EQ(m->Rules.size(), 3u);
  EXPECT_EQ(m->Priority, 0);
  EXPECT_FALSE(m->Block);
  EXPECT_FALSE(m->Temp);
  EXPECT_EQ(m->Engine, &DefaultEngine());
  m->Handle(Sync([&](Ctx&) { calls.push_back("handler"); }));
  Dispatch(GroupMessage(1, 2, "x"));
  EXPECT_TRUE(calls.empty()) << "the own rule runs first and rejects";
  // The list of calls is not cleared between dispatches, so each expectation includes the entries
  // before it. Here the prefix fits and the extra rule is asked, but nothing addresses the bot.
  Dispatch(GroupMessage(1, 2, "p"));
  EXPECT_EQ(calls, (std::vector<std::string>{"extra"})) << "OnlyToMe rejects after it";
  // The leading nickname addresses the bot and is taken off before the rules run, so the prefix
  // still stands at the start and the whole chain accepts.
  Dispatch(GroupMessage(1, 2, "棠棠p"));
  EXPECT_EQ(calls, (std::vector<std::string>{"extra", "extra", "handler"}));
}

TEST_F(RulesTest, EveryConstructorMatchesItsKind) {
  std::vector<std::string> hits;
  // The name is copied into the handler, which outlives this call, while the list of hits is
  // shared by reference.
  auto record = [&](std::string name) { return Sync([&, name](Ctx&) { hits.push_back(name); }); };
  auto& e = DefaultEngine();
  e.OnMessage()->Handle(record("message"));
  e.OnNotice()->Handle(record("notice"));
  e.OnRequest()->Handle(record("request"));
  e.OnMetaEvent()->Handle(record("meta"));
  e.OnSuffix("尾")->Handle(record("suffix"));
  e.OnCommand("cmd")->Handle(record("command"));
  e.OnKeyword("关键")->Handle(record("keyword"));
  e.OnFullMatch("全文")->Handle(record("full"));
  // In each group the word that fits stands second, so a rule that tried just its first word would
  // fail here.
  e.OnPrefixGroup({"q", "前"})->Handle(record("prefix group"));
  e.OnSuffixGroup({"z", "尾"})->Handle(record("suffix group"));
  e.OnCommandGroup({"x", "cmd"})->Handle(record("command group"));
  e.OnKeywordGroup({"y", "关键"})->Handle(record("keyword group"));
  e.OnFullMatchGroup({"w", "全文"})->Handle(record("full group"));
  // Counts hits by name, so this test says nothing about the order in which the handlers run.
  auto count = [&](const std::string& name) { return std::count(hits.begin(), hits.end(), name); };

  // Built to hit several kinds at once: it fits both prefix and suffix words and holds the
  // keyword, yet it is neither a command nor equal to the full text.
  Dispatch(GroupMessage(1, 2, "前关键尾"));
  Dispatch(GroupMessage(1, 2, "/cmd"));
  Dispatch(GroupMessage(1, 2, "全文"));
  Dispatch(testing::PokeNotice(1, 2, 3));
  Dispatch(R"({"post_type":"request","request_type":"group"})");
  Dispatch(R"({"post_type":"meta_event","meta_event_type":"heartbeat"})");
  // Three of the six events are messages. The notice, the request and the meta event must not
  // reach the plain message matcher, and each has one of its own.
  EXPECT_EQ(count("message"), 3);
  EXPECT_EQ(count("notice"), 1);
  EXPECT_EQ(count("request"), 1);
  EXPECT_EQ(count("meta"), 1);
  EXPECT_EQ(count("suffix"), 1);
  EXPECT_EQ(count("suffix group"), 1);
  EXPECT_EQ(count("prefix group"), 1);
  EXPECT_EQ(count("keyword"), 1);
  EXPECT_EQ(count("keyword group"), 1);
  // An exact count also rules out strays: a second hit would mean that a rule took one of the
  // other messages too.
  EXPECT_EQ(count("command"), 1);
  EXPECT_EQ(count("command group"), 1);
  EXPECT_EQ(count("full"), 1);
  EXPECT_EQ(count("full group"), 1);
}

}  // namespace
}  // namespace vantle
