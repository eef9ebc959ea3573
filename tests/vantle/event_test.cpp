#include <gtest/gtest.h>

#include <thread>

#include "support/engine_fixture.h"
#include "support/event_text.h"
#include "support/log_capture.h"
#include "vantle/context.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/driver.h"
#include "vantle/types.h"

namespace vantle {
namespace {

using namespace std::string_literals;

using vantle::testing::LogCapture;

TEST(DecodeEvent, ReadsEveryMemberWithItsField) {
  auto e = detail::DecodeEvent(R"({"time":1700000000,"self_id":10000,"post_type":"message",
    "message_type":"group","sub_type":"normal","message_id":-5,"group_id":42,"user_id":7,
    "raw_message":"hi","anonymous":{"id":1,"name":"anon"},"notice_type":"x","operator_id":3,
    "file":{"id":"f","name":"a.txt","size":12,"busid":102},"flag":"fl","comment":"c",
    "sender":{"user_id":7,"nickname":"n","age":20,"role":"owner","title":"t"},
    "message":"hi","unknown":[1,2,3]})");
  EXPECT_EQ(e->Time, 1700000000);
  EXPECT_EQ(e->SelfID, 10000);
  EXPECT_EQ(e->PostType, "message");
  EXPECT_EQ(e->MessageType, "group");
  EXPECT_EQ(e->MessageID, -5);
  EXPECT_EQ(e->GroupID, 42);
  EXPECT_EQ(e->UserID, 7);
  EXPECT_EQ(e->OperatorID, 3);
  EXPECT_EQ(e->Anonymous["name"], "anon");
  ASSERT_TRUE(e->File);
  EXPECT_EQ(e->File->Name, "a.txt");
  EXPECT_EQ(e->File->BusID, 102);
  ASSERT_TRUE(e->Sender);
  EXPECT_EQ(e->Sender->Age, 20);
  EXPECT_EQ(e->Sender->Role, "owner");
  EXPECT_EQ(e->Flag, "fl");
  EXPECT_EQ(e->NativeMessage, "\"hi\"");
  EXPECT_TRUE(e->DetailType.empty()) << "set by the processor, not decoded";
  EXPECT_EQ(json::GetInt(e->RawEvent, "unknown.2"), 3);
}

TEST(DecodeEvent, MatchesMemberNamesRegardlessOfCase) {
  auto e = detail::DecodeEvent(R"({"Post_Type":"notice","USER_ID":5,"Sender":{"NickName":"x"}})");
  EXPECT_EQ(e->PostType, "notice");
  EXPECT_EQ(e->UserID, 5);
  ASSERT_TRUE(e->Sender);
  EXPECT_EQ(e->Sender->NickName, "x");
}

TEST(DecodeEvent, KeepsTheMessageMemberByteForByte) {
  std::string native =
      R"([ {"type":"text", "data":{"text":"\u4f60\u597d"}} ,{"type":"at","data":{"qq":1}}])";
  auto e = detail::DecodeEvent(R"({"post_type":"message", "message" : )" + native + R"( ,"user_id":1})");
  EXPECT_EQ(e->NativeMessage, native);
  EXPECT_EQ(e->UserID, 1);
}

// Members are taken in the frame's order wherever that order shows: names
// that fill one field, nested or not, and a wrong type after what was read.
TEST(DecodeEvent, TheFramesOrderDecidesBetweenMembersOfOneField) {
  struct Case {
    const char* frame;
    int64_t user;
    std::string nickname, message;
  } cases[] = {
      {R"({"user_id":1,"USER_ID":2})", 2, "", ""},
      {R"({"USER_ID":2,"user_id":1})", 1, "", ""},
      {R"({"sender":{"nickname":"b","NickName":"a"},"user_id":3})", 3, "a", ""},
      {R"({"sender":{"NickName":"a","nickname":"b"}})", 0, "b", ""},
      {R"({"message":"one","user_id":4,"message":"two"})", 4, "", "\"two\""},
      {R"({"message":"one","user_id":4,"sender":{"a":1,"a":2},"message":"two"})", 4, "", "\"two\""},
      {R"({"user\u005fid":5,"message":[ ]})", 5, "", "[ ]"},
      {R"({"user_id":6,"sender":{"nickname":"n","age":[]},"group_id":7})", 6, "n", ""},
      {R"({"sender":{"nickname":"n"},"Message":"m","user_id":"x"})", 0, "n", "\"m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto e = detail::DecodeEvent(c.frame);
    EXPECT_EQ(e->UserID, c.user);
    EXPECT_EQ(e->Sender ? e->Sender->NickName : "", c.nickname);
    EXPECT_EQ(e->NativeMessage, c.message);
    EXPECT_EQ(e->GroupID, 0) << "nothing after a wrongly typed member";
  }
}

// Some implementations send ids as decimal strings: read as the numbers
// they are, wherever they stand.
TEST(DecodeEvent, ReadsIntegersGivenAsDecimalStrings) {
  LogCapture log;
  auto e = detail::DecodeEvent(R"({"self_id":"12345","time":"1700000000","post_type":"message",
    "message_id":"-2147483070","user_id":"20003","message_type":"group","group_id":"66666",
    "sender":{"user_id":"20003","age":"18"},"message":"x"})");
  EXPECT_EQ(e->SelfID, 12345);
  EXPECT_EQ(e->Time, 1700000000);
  EXPECT_EQ(e->MessageID, -2147483070);
  EXPECT_EQ(e->UserID, 20003);
  EXPECT_EQ(e->GroupID, 66666);
  ASSERT_TRUE(e->Sender);
  EXPECT_EQ(e->Sender->ID, 20003);
  EXPECT_EQ(e->Sender->Age, 18);
  EXPECT_EQ(e->NativeMessage, "\"x\"");
  EXPECT_FALSE(detail::GroupIDUnread(*e));
  EXPECT_TRUE(log.Matching("wrong type").empty());
}

TEST(DecodeEvent, StopsAtAWronglyTypedMemberNamesItAndKeepsWhatItHad) {
  LogCapture log;
  auto e = detail::DecodeEvent(R"({"post_type":"message","user_id":"7x","group_id":9,"message":"x"})");
  EXPECT_EQ(e->PostType, "message");
  EXPECT_EQ(e->UserID, 0);
  EXPECT_EQ(e->GroupID, 0) << "members after the bad one are not decoded";
  EXPECT_TRUE(e->NativeMessage.empty());
  EXPECT_EQ(json::GetText(e->RawEvent, "message"), "x") << "the raw view still has everything";
  EXPECT_TRUE(detail::GroupIDUnread(*e)) << "its group id was never read";

  auto nested = detail::DecodeEvent(R"({"sender":{"nickname":"n","age":"old","card":"c"},"user_id":3})");
  ASSERT_TRUE(nested->Sender);
  EXPECT_EQ(nested->Sender->NickName, "n");
  EXPECT_TRUE(nested->Sender->Card.empty());
  EXPECT_EQ(nested->UserID, 0);

  // One line per event, naming the member.
  const auto lines = log.Matching("of the wrong type");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"user_id\" of the wrong type (string)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"sender.age\" of the wrong type (string)"), std::string::npos)
      << lines[1];
}

// A group id that cannot be read must not turn a group message into a
// private one.
TEST(DecodeEvent, TellsAMessageEventWhoseGroupIDCannotBeRead) {
  struct Case {
    const char* frame;
    bool unread;
  } cases[] = {
      {R"({"post_type":"message","message_type":"group","group_id":"6x"})", true},
      {R"({"post_type":"message","message_type":"private","group_id":true})", true},
      {R"({"post_type":"message","message_type":"group","group_id":99999999999999999999})", true},
      {R"({"post_type":"message","message_type":"group"})", true},
      {R"({"post_type":"message","time":"soon","group_id":5})", true},
      {R"({"post_type":"message","message_type":"group","group_id":"5"})", false},
      {R"({"post_type":"message","message_type":"private","user_id":1})", false},
      {R"({"post_type":"message","message_type":"private","group_id":null})", false},
      {R"({"post_type":"notice","group_id":"6x"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::GroupIDUnread(*detail::DecodeEvent(c.frame)), c.unread) << c.frame;
  }
}

TEST(DecodeEvent, BadFramesGiveAnEmptyEvent) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"not json", "hello {"},
      {"array", "[1,2,3]"},
      {"string", "\"text\""},
      {"empty", ""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"float id", R"({"user_id":1.5,"post_type":"message"})"},
      {"too big id", R"({"user_id":18446744073709551615})"},
      {"too big id text", R"({"user_id":"9223372036854775808","post_type":"message"})"},
      {"blank id text", R"({"user_id":"","post_type":"message"})"},
      {"id text with a sign", R"({"user_id":"+5","post_type":"message"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = detail::DecodeEvent(c.frame);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->UserID, 0);
    EXPECT_TRUE(e->PostType.empty());
  }
}

TEST(DecodeEvent, ReadsInvalidUtf8AsReplacementCharacters) {
  std::string frame =
      "{\"post_type\":\"message\",\"raw_message\":\"a\xff\xfe"
      "b\",\"user_id\":1}";
  auto e = detail::DecodeEvent(frame);
  EXPECT_EQ(e->RawMessage,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(e->UserID, 1);

  auto surrogate = detail::DecodeEvent(R"({"raw_message":"x\ud800y","user_id":2})");
  EXPECT_EQ(surrogate->RawMessage, "x\xEF\xBF\xBDy");
  EXPECT_EQ(surrogate->UserID, 2);

  auto pair = detail::DecodeEvent(R"({"raw_message":"\ud83d\ude00"})");
  EXPECT_EQ(pair->RawMessage, "\xF0\x9F\x98\x80");
}

// A websocket text frame is known to be UTF-8 and is read in one pass when
// it needs no cleaning; what it gives must be what the cleaning path gives.
TEST(ParseFrame, AKnownUtf8FrameReadsAsACleanedOne) {
  auto nested = [](int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  const std::string cases[] = {
      R"({"post_type":"message","message":"[CQ:face,id=14]hi","user_id":1,"sender":{"user_id":1}})",
      R"({"raw_message":"x\ud800y","user_id":2})",       // lone high surrogate
      R"({"raw_message":"x\udc00y","user_id":2})",       // lone low surrogate
      R"({"raw\udc00":1,"raw_message":"\ud83d\ude00"})",  // one in a name, a pair
      R"({"a":1,"a":2,"A":3})",
      R"({"user_id":1e999,"n":18446744073709551616})",
      nested(64), nested(65), nested(64) + "x",
      "{\"raw_message\":\"\xE4\xB8\xAD\"}",
      "not json", "", "{\"a\":1}\0"s + "x",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const detail::Frame cleaned = detail::ParseFrame(text);
    const detail::Frame plain = detail::ParseFrame(text, /*utf8=*/true);
    EXPECT_EQ(plain.Text, cleaned.Text);
    EXPECT_EQ(plain.Value, cleaned.Value);
    EXPECT_EQ(plain.Value.dump(), cleaned.Value.dump());
    EXPECT_EQ(plain.NamesUnique, cleaned.NamesUnique);
  }
}

// An event in the usual form is decoded straight from its text; what it
// gives must be what decoding its tree gives, and any other frame must go
// the tree's way.
TEST(ReadFrame, AnEventReadStraightIsTheEventItsTreeGives) {
  const std::string chat =
      R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
      R"("sub_type":"normal","message_id":7,"group_id":30001,"user_id":20001,"anonymous":null,)"
      R"("message":"[CQ:face,id=14]hi","raw_message":"[CQ:face,id=14]hi","font":0,)"
      R"("sender":{"user_id":20001,"nickname":"alice","card":"","sex":"unknown","age":0,)"
      R"("area":"","level":"1","role":"member","title":""}})";
  auto with = [&](std::string_view members) {
    return R"({"post_type":"message","message_type":"group","group_id":5,)" +
           std::string(members) + "}";
  };
  std::string many = "[";
  for (std::size_t i = 0; i <= json::kMaxSegments; ++i) many += i == 0 ? "1" : ",1";
  many += "]";
  struct Case {
    std::string text;
    bool straight;
  };
  const Case cases[] = {
      {chat, true},
      {with(R"("message":[{"type":"text","data":{"text":"hi"}},{"type":"at","data":{"qq":"1"}}])"),
       true},
      {with(R"("user_id":"123","sender":{"user_id":"9","age":"20"},"message":5)"), true},
      {with(R"("message":{"a":[1,2]},"sender":null,"file":null)"), true},
      {with(R"("message":null,"message_id":-5,"self_id":9223372036854775807)"), true},
      {with(R"("us\u0065r_id":5,"m\u0065ssage":"x\"y")"), true},
      {R"({ "message" : "x" , "user_id" : 1 ,"sender" : { "user_id" : 1 } })", true},
      {with(R"("sender":{"user_id":1,"x":{"user_id":"a","message":[]}},"unknown":[[{}]])"), true},
      {R"({"post_type":"message","message_type":"group","group_id":null,"message":"a"})", true},
      {"{}", true},
      // wrong types: decoding stops where the tree's does
      {with(R"("user_id":true,"message":"x")"), false},
      {with(R"("message":"x","user_id":1.5)"), false},
      {with(R"("user_id":18446744073709551615)"), false},
      {with(R"("sender":{"user_id":18446744073709551615},"user_id":3)"), false},
      {with(R"("sender":{"age":3000000000,"user_id":1})"), false},
      {with(R"("sender":"alice")"), false},
      {with(R"("raw_message":7)"), false},
      // the same field twice, or a name in other case: the tree's own rules
      {with(R"("user_id":1,"user_id":null)"), false},
      {with(R"("sender":{"user_id":1,"user_id":"x"})"), false},
      {with(R"("User_ID":5,"message":"x")"), false},
      {with(R"("Font":0)"), false},
      // not an event's usual form
      {R"({"status":"ok","retcode":0,"data":{"message_id":1},"echo":3})", false},
      {R"({"post_type":"meta_event","meta_event_type":"heartbeat","time":1})", false},
      {with(R"("anonymous":{"id":1,"name":"a"})"), false},
      {with(R"("file":{"id":"f","size":3})"), false},
      {with(R"("message":)" + many), false},
      {with(R"("x":{"content":)" + many + "}"), false},
      {with(R"("x":)" + std::string(64, '[') + std::string(64, ']')), false},
      {"[1]", false}, {"5", false}, {"not json", false}, {chat + "x", false},
      {with(R"("raw_message":"a\udc00")"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 300 ? c.text.substr(0, 300) : c.text);
    detail::Frame read = detail::ReadFrame(c.text);
    EXPECT_EQ(read.Decoded != nullptr, c.straight);
    EXPECT_EQ(read.Text, detail::ParseFrame(c.text, /*utf8=*/true).Text);
    const std::shared_ptr<Event> straight = detail::DecodeEvent(std::move(read));
    const std::shared_ptr<Event> tree = detail::DecodeEvent(detail::ParseFrame(c.text, /*utf8=*/true));
    EXPECT_EQ(testing::EventText(*straight), testing::EventText(*tree));
    EXPECT_EQ(detail::GroupIDUnread(*straight), detail::GroupIDUnread(*tree));
    EXPECT_EQ(detail::SenderUnread(*straight), detail::SenderUnread(*tree));
  }
}

// The view of an event read straight is parsed once, by whichever thread
// looks first.
TEST(ReadFrame, TheRawViewIsParsedOnceForThreadsThatLookTogether) {
  std::shared_ptr<Event> e = detail::DecodeEvent(
      detail::ReadFrame(R"({"post_type":"notice","user_id":7,"extra":{"deep":[1,2,3]}})"));
  std::vector<std::thread> lookers;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    lookers.emplace_back([&] {
      if (json::GetInt(e->RawEvent, "extra.deep.2") == 3) right.fetch_add(1);
    });
  }
  for (auto& t : lookers) t.join();
  EXPECT_EQ(right.load(), 4);
  EXPECT_EQ(e->RawEvent.MessageMember(), nullptr);
}

TEST(DecodeEvent, ReadsEachKindOfByteSequenceOfText) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;  // the raw_message member's bytes, between the quotes
    std::string read;
  };
  const Case cases[] = {
      {"CJK kept", "\xE4\xBB\x8A\xE5\xA4\xA9", "\xE4\xBB\x8A\xE5\xA4\xA9"},
      {"lead byte E0 and ED in range", "\xE0\xA4\x80\xED\x9F\xBF", "\xE0\xA4\x80\xED\x9F\xBF"},
      {"E0 overlong", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"ED encoding a surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"three-byte lead cut by the quote", "a\xE4\xBB", "a" + kFFFD + kFFFD},
      {"continuation missing", "\xE4\x41\x42", kFFFD + "AB"},
      {"two and four bytes", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"escaped quote and brackets", R"(a\"{[b]}\\)", "a\"{[b]}\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = detail::DecodeEvent("{\"raw_message\":\"" + c.text + "\",\"user_id\":7}");
    EXPECT_EQ(e->RawMessage, c.read);
    EXPECT_EQ(e->UserID, 7);
  }
}

TEST(DecodeEvent, MissingSenderLeavesNoReferent) {
  auto e = detail::DecodeEvent(R"({"post_type":"message","message_type":"group","sender":null})");
  EXPECT_FALSE(e->Sender);
  EXPECT_FALSE(detail::DecodeEvent(R"({"post_type":"message"})")->Sender);
}

TEST(User, NameAndString) {
  auto user = [](std::string nick, std::string card, std::string title, std::string anon) {
    User u;
    u.ID = 12345;
    u.NickName = std::move(nick);
    u.Card = std::move(card);
    u.Title = std::move(title);
    u.AnonymousName = std::move(anon);
    return u;
  };
  // The name is the first non-empty one of anonymous name, card and nickname, with the decimal id
  // as the last resort. The string form puts the title in brackets before it: card C with title T
  // gives [T]C.
  struct Case {
    User user;
    std::string name, string;
  } cases[] = {
      {user("", "", "", ""), "12345", "12345"},
      {user("nick", "card", "", ""), "card", "card"},
      {user("nick", "", "", ""), "nick", "nick"},
      {user("nick", "card", "", "anon"), "anon", "anon"},
      {user("", "C", "T", ""), "C", "[T]C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.user.Name(), c.name);
    EXPECT_EQ(c.user.String(), c.string);
  }
}

// A record Parse can fill: each entry of kStateFields ties a state key to a member and its type,
// and the entries' order is the order of filling. The members have to be declared before the tuple
// that points to them.
struct CommandArgs {
  std::string Command;
  std::string Args;
  std::vector<std::string> Matched;
  static constexpr auto kStateFields = std::tuple{
      StateField<CommandArgs, std::string>{"command", &CommandArgs::Command},
      StateField<CommandArgs, std::string>{"args", &CommandArgs::Args},
      StateField<CommandArgs, std::vector<std::string>>{"regex_matched", &CommandArgs::Matched}};
};

TEST(CtxParse, FillsMarkedFieldsInOrder) {
  Ctx ctx;
  ctx.State.Set("command", std::string("点歌"));
  ctx.State.Set("args", std::string("song"));
  ctx.State.Set("regex_matched", std::vector<std::string>{"a", "b"});
  CommandArgs out;
  // A false result means no error; on failure the returned error carries a text.
  EXPECT_FALSE(ctx.Parse(&out));
  EXPECT_EQ(out.Command, "点歌");
  EXPECT_EQ(out.Args, "song");
  EXPECT_EQ(out.Matched, (std::vector<std::string>{"a", "b"}));
}

TEST(CtxParse, ReportsMissingKeysWrongTypesAndNoRecord) {
  Ctx ctx;
  ctx.State.Set("command", std::string("c"));
  CommandArgs out;
  auto err = ctx.Parse(&out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text.starts_with("parse state error: ")) << err->Text;
  EXPECT_NE(err->Text.find("args"), std::string::npos);
  // Filling is not undone on failure: a caller that gets an error may hold a partly filled record.
  EXPECT_EQ(out.Command, "c") << "fields before the failing one keep their values";

  // Now the key exists but holds an int where the field wants a string.
  ctx.State.Set("args", 5);
  err = ctx.Parse(&out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text.starts_with("parse state error: ")) << err->Text;

  // The record type has to be spelled out, as it cannot be deduced from nullptr.
  err = ctx.Parse<CommandArgs>(nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text.starts_with("parse state error: "));
}

TEST(CtxCheckSession, AcceptsOnlyTheSameUserInTheSameChat) {
  auto privateEvent = detail::DecodeEvent(testing::PrivateMessage(7, "hi"));
  Ctx ctx(privateEvent, nullptr);
  Rule same = ctx.CheckSession();

  Ctx again(detail::DecodeEvent(testing::PrivateMessage(7, "again")), nullptr);
  Ctx inGroup(detail::DecodeEvent(testing::GroupMessage(100, 7, "hi")), nullptr);
  Ctx other(detail::DecodeEvent(testing::PrivateMessage(8, "hi")), nullptr);
  EXPECT_TRUE(same(again));
  EXPECT_FALSE(same(inGroup));
  EXPECT_FALSE(same(other));
}

TEST(APIRequest, SerialisesActionParamsEchoInOrder) {
  // Unpacks the text and fails the test if serialising reports an error, so the comparisons below
  // deal with text alone.
  auto frame = [](APIRequest r) {
    auto [text, err] = SerializeRequest(r);
    EXPECT_FALSE(err);
    return text;
  };
  EXPECT_EQ(frame({"send_group_msg", Json{{"group_id", 1}}, 3}),
            R"({"action":"send_group_msg","params":{"group_id":1},"echo":3})");
  // Null params are written as null, not left out and not turned into an empty object.
  EXPECT_EQ(frame({"get_login_info", nullptr, 1}),
            R"({"action":"get_login_info","params":null,"echo":1})");
  // The echo covers the whole unsigned 64-bit range; its largest value must come out unsigned and
  // exact.
  EXPECT_EQ(frame({"x", Json::object(), 18446744073709551615u}),
            R"({"action":"x","params":{},"echo":18446744073709551615})");
  EXPECT_NE(frame({"x", Json{{"message", "<a&b>"}}, 2}).find("<a&b>"), std::string::npos)
      << "no HTML escaping";
  EXPECT_NE(frame({"x", Json{{"message", "棠棠"}}, 2}).find("棠棠"), std::string::npos)
      << "UTF-8 is written as it is";

  // A Latin-1 byte from a page: the call still goes, the byte as U+FFFD.
  auto [text, err] = SerializeRequest({"x", Json{{"message", "caf\xe9 \xff"}}, 2});
  EXPECT_FALSE(err);
  EXPECT_EQ(text,
            "{\"action\":\"x\",\"params\":{\"message\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"},"
            "\"echo\":2}");

  // Texts longer than any buffer of the writer, escapes spread over them:
  // nothing written after the params may overtake what the writer holds.
  std::string longText;
  // Every seventh round adds a quote and a newline, which both need escaping, and the others add
  // four bytes. That makes 11142 bytes, or 12000 once escaped.
  for (int i = 0; i < 3000; ++i) longText += (i % 7 == 0) ? "\"\n" : "棠b";
  Json params{{"message", longText}, {"group_id", 5}};
  // The params must read exactly as the library's own dump, with the echo after their end.
  EXPECT_EQ(frame({"send_group_msg", params, 9}),
            R"({"action":"send_group_msg","params":)" + params.dump() + R"(,"echo":9})");
}

}  // namespace
}  // namespace vantle
