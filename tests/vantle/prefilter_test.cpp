#include "vantle/detail/prefilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"
#include "vantle/rules.h"

namespace vantle {
namespace {

using testing::GroupMessage;
using testing::kSelf;
using testing::PrivateMessage;
using testing::Sync;

// A mention of the bot's own number, which makes a group message count as addressed to it.
std::string atMe() { return "[CQ:at,qq=" + std::to_string(kSelf) + "]"; }

// Matchers of every filtered kind, made but not listed: the prefilter is
// built over them directly and compared with running their rules.
std::vector<MatcherPtr> makeMatchers() {
  // The position in this list is the matcher's identity in the tests: it is the index asked of the
  // filter and it decides the priority later. New entries may go anywhere, since no index is
  // written out by hand.
  Engine& e = DefaultEngine();
  return {
      e.OnRegex("^hello$"),
      e.OnRegex("(?i)hello"),
      e.OnRegex("^(.{0,2})点歌(.{1,25})$"),
      e.OnRegex("^。{1,6}$"),
      e.OnRegex(R"(^搜图(\d+)$)"),
      e.OnRegex(R"(\[CQ:face,id=\d+\])"),
      e.OnRegex("^$"),
      e.OnRegex(R"((.{1,2})问(.*)你答\s?\s?([\s\S]*))"),
      e.OnRegex("哈$", {OnlyToMe}),
      e.OnKeyword("早安"),
      e.OnKeywordGroup({"喜欢", "fw", "[CQ:face,id=14]"}),
      e.OnKeyword(""),
      e.OnKeyword("\xe6\x97"),  // half a character: found byte for byte
      e.OnKeyword("Hello"),
      e.OnFullMatch(""),
      e.OnFullMatch("", {OnlyToMe}),
      e.OnFullMatch("早安"),
      e.OnFullMatchGroup({"hello", "HELLO", "[CQ:image,file=a.jpg]哈哈"}),
      e.OnPrefix("hel"),
      e.OnPrefixGroup({"早", "搜图"}),
      e.OnSuffix("world"),
      e.OnSuffix("哈哈"),
      e.OnCommand("help"),
      e.OnCommandGroup({"早", "点歌"}),
      e.OnMessage({RegexRule("hello"), KeywordRule({"world"})}),
      e.OnMessage({OnlyToMe}),
      e.On("notice", {KeywordRule({""})}),
  };
}

// A frame with bytes that JSON text cannot hold, as a broken sender sends it.
std::string withBytes(std::string frame, std::string_view mark, std::string_view bytes) {
  // Each search starts again from the front, so the replacement must not contain the mark, or the
  // loop would not end. The bytes go into the finished frame, after the JSON text has been made.
  for (std::size_t at; (at = frame.find(mark)) != std::string::npos;)
    frame.replace(at, mark.size(), bytes);
  return frame;
}

class PrefilterTest : public testing::EngineTest {};

TEST_F(PrefilterTest, PassesOverExactlyTheMatchersWhoseFilteredRulesRefuse) {
  const std::vector<MatcherPtr> matchers = makeMatchers();
  auto filter = detail::Prefilter::Build(matchers, nullptr);
  const std::string frames[] = {
      GroupMessage(1, 2, ""),
      GroupMessage(1, 2, "hello"),
      GroupMessage(1, 2, "HELLO"),
      GroupMessage(1, 2, "Hello world"),
      GroupMessage(1, 2, "  hello world"),
      GroupMessage(1, 2, "棠棠早安"),
      GroupMessage(1, 2, "棠棠"),
      GroupMessage(1, 2, atMe()),
      GroupMessage(1, 2, atMe() + " 早安"),
      GroupMessage(1, 2, "早安" + atMe()),
      GroupMessage(1, 2, "[CQ:image,file=a.jpg]哈哈"),
      GroupMessage(1, 2, "明天见[CQ:face,id=14]"),
      GroupMessage(1, 2, "我点歌晴天"),
      GroupMessage(1, 2, "abc点歌晴天"),
      GroupMessage(1, 2, "。。。"),
      GroupMessage(1, 2, "。。。。。。。"),
      GroupMessage(1, 2, "搜图12"),
      GroupMessage(1, 2, "搜图12 "),
      GroupMessage(1, 2, "/help me"),
      GroupMessage(1, 2, "/点歌 x"),
      GroupMessage(1, 2, "help"),
      GroupMessage(1, 2, "你问我你答\n多行\n文本"),
      withBytes(GroupMessage(1, 2, "今天天气不错@@"), "@@", "\xff\xfe"),
      GroupMessage(1, 2, "喜欢哈"),
      GroupMessage(1, 2, "棠棠喜欢哈"),
      GroupMessage(1, 2, "&#91;CQ:face,id=14&#93;"),
      PrivateMessage(2, ""),
      PrivateMessage(2, "hello world"),
      PrivateMessage(2, "哈"),
      testing::PokeNotice(1, 2, kSelf),
  };
  int passedOver = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    bool seen = false;
    auto check = [&](Ctx& ctx) {
      seen = true;
      detail::Candidates may;
      filter->Mark(ctx, may);
      for (std::size_t i = 0; i < matchers.size(); ++i) {
        const Matcher& m = *matchers[i];
        SCOPED_TRACE("matcher " + std::to_string(i));
        bool filteredAccept = true;  // what the filtered rules alone say
        bool accepts = m.Type(ctx);  // what the whole walk says
        for (const Rule& rule : m.Rules) {
          ctx.State.clear();
          const bool verdict = rule(ctx);
          if (detail::RuleFilterAccess::Of(rule)) filteredAccept = filteredAccept && verdict;
          accepts = accepts && verdict;
        }
        EXPECT_EQ(may.May(i), filteredAccept);
        if (accepts) {
          EXPECT_TRUE(may.May(i)) << "a matcher that takes the event was passed over";
        }
        if (!may.May(i)) ++passedOver;
      }
    };
    auto probe = DefaultEngine().On("message")->Handle(Sync(check));
    auto noticeProbe = DefaultEngine().On("notice")->Handle(Sync(check));
    Dispatch(frame);
    probe->Delete();
    noticeProbe->Delete();
    EXPECT_TRUE(seen);
  }
  EXPECT_GT(passedOver, 0);
}

// What the dispatcher runs, filtered, against what the same matchers take
// when each one tests its own rules: the same handlers in the same order.
TEST_F(PrefilterTest, DispatchRunsTheSameHandlersAsTheRulesAlone) {
  std::vector<MatcherPtr> matchers = makeMatchers();
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    // Spreads the priorities so that running order differs from list order: matchers 0, 3 and 6
    // come before 1, 4 and 7.
    matchers[i]->SetPriority(static_cast<int>(i % 3));
  }
  const std::string frames[] = {GroupMessage(1, 2, "hello world"),
                                GroupMessage(1, 2, "棠棠早安"),
                                GroupMessage(1, 2, "abc"),
                                PrivateMessage(2, ""),
                                GroupMessage(1, 2, "明天见[CQ:face,id=14]"),
                                testing::PokeNotice(1, 2, kSelf)};
  // First the rules alone, in the walk's order: by priority, then by listing.
  std::vector<std::vector<int>> expected;
  // Runs while the matchers have no handlers yet, so just the probe sees the event and the
  // reference is worked out without them.
  auto check = [&](Ctx& ctx) {
    std::vector<int> takes;
    for (int p = 0; p < 3; ++p) {
      for (std::size_t i = 0; i < matchers.size(); ++i) {
        if (static_cast<int>(i % 3) != p) continue;
        const Matcher& m = *matchers[i];
        bool accepts = m.Type(ctx);
        for (const Rule& rule : m.Rules) accepts = accepts && rule(ctx);
        if (accepts) takes.push_back(static_cast<int>(i));
      }
    }
    expected.push_back(std::move(takes));
  };
  auto probe = DefaultEngine().On("message")->Handle(Sync(check));
  auto noticeProbe = DefaultEngine().On("notice")->Handle(Sync(check));
  for (const auto& frame : frames) Dispatch(frame);
  probe->Delete();
  noticeProbe->Delete();
  // The lists are matched to the frames by index, so a frame that reached no probe would shift all
  // that follow.
  ASSERT_EQ(expected.size(), std::size(frames));

  std::vector<int> ran;
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    // Handlers are attached in list order, which gives matchers of equal priority the order the
    // reference assumes. None of them blocks, so one event may run several.
    matchers[i]->Handle(Sync([&ran, i](Ctx&) { ran.push_back(static_cast<int>(i)); }));
  }
  for (std::size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(frames[f]);
    ran.clear();
    Dispatch(frames[f]);
    EXPECT_EQ(ran, expected[f]);
  }
}

TEST_F(PrefilterTest, AHandlerThatChangesTheMessageReachesLaterMatchersUnfiltered) {
  // The first handler rewrites the message; the later matchers' rules must
  // be asked about the new one, not the message the filter saw.
  std::vector<std::string> ran;
  DefaultEngine().OnFullMatch("before")->SetPriority(0)->Handle(Sync([&](Ctx& ctx) {
    // Both forms are replaced because the later rules read different ones: the regex tests the raw
    // text, the full match the parsed message.
    ctx.Event->RawMessage = "after";
    ctx.Event->Message = message::ParseMessageFromString("after");
    ran.push_back("first");
  }));
  DefaultEngine().OnFullMatch("after")->SetPriority(1)->Handle(
      Sync([&](Ctx&) { ran.push_back("full"); }));
  DefaultEngine().OnRegex("^aft")->SetPriority(1)->Handle(
      Sync([&](Ctx&) { ran.push_back("regex"); }));
  Dispatch(GroupMessage(1, 2, "before"));
  // Marks made for "before" would have ruled out both later matchers. Those two share a priority,
  // so they run in the order they were added.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "full", "regex"}));
}

TEST_F(PrefilterTest, FollowsTheListAsMatchersComeAndGo) {
  std::vector<std::string> ran;
  auto a = DefaultEngine().OnRegex("^one$")->Handle(Sync([&](Ctx&) { ran.push_back("one"); }));
  Dispatch(GroupMessage(1, 2, "two"));
  EXPECT_TRUE(ran.empty());
  // A wait comes and goes, a matcher is added, one is deleted and one
  // changes its place: each list gets its own filter.
  auto wait = DefaultEngine().OnMessage({CheckUser({2})})->Handle(Sync([](Ctx&) {}));
  auto b = DefaultEngine().OnRegex("^two$")->Handle(Sync([&](Ctx&) { ran.push_back("two"); }));
  wait->Delete();
  Dispatch(GroupMessage(1, 2, "two"));
  EXPECT_EQ(ran, std::vector<std::string>{"two"});
  // Moving a listed matcher changes positions in the list, so marks from a filter built for the
  // old order would point at the wrong matchers.
  a->SetPriority(5);
  Dispatch(GroupMessage(1, 2, "one"));
  b->Delete();
  Dispatch(GroupMessage(1, 2, "two"));
  auto k = DefaultEngine().OnKeyword("three")->Handle(Sync([&](Ctx&) { ran.push_back("three"); }));
  // The regex for "one" is anchored at both ends and refuses this text, so the newly added keyword
  // is the single one to run.
  Dispatch(GroupMessage(1, 2, "one two three"));
  EXPECT_EQ(ran, (std::vector<std::string>{"two", "one", "three"}));
}

}  // namespace
}  // namespace vantle
