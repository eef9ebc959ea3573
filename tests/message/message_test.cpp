/*
 * Pins down how messages move between CQ code text, JSON and a list of typed segments. The parsers
 * lead from text or JSON to segments, while CQString, CQCode and the JSON conversion lead back, so
 * several tests compare a round trip, or two routes to the same result. Escaping is tested first
 * because both directions rest on it. The tables are shared: trickyTexts feeds the escaping and
 * round-trip tests, and parseCases feeds the plain parser and the JSON string route, so a new row
 * is checked in several places.
 */
#include "vantle/message/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace vantle::message {

// Failure lines show segments as their JSON form rather than as raw bytes.
void PrintTo(const MessageSegment& segment, std::ostream* os) {
  // Some cases hold invalid UTF-8, on which dump would throw by default; the replace handler lets
  // the failure still be printed. The function stays outside the unnamed namespace because
  // argument-dependent lookup from gtest would not find it there.
  Json j = segment;
  *os << j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

MessageSegment T(std::string text) { return MessageSegment("text", {{"text", std::move(text)}}); }

// Texts that stress the escaping rules: entities written literally, entities
// of the other rule set, half entities and the reserved characters together.
std::vector<std::string> trickyTexts() {
  std::vector<std::string> texts = {
      "",
      "plain",
      "&",
      "[]",
      ",",
      "&amp;",
      "&amp;amp;",
      "&#91;",
      "&#93;",
      "&#44;",
      "&&#91;;",
      "&#9&#93;1;",
      "[CQ:at,qq=1]",
      "a,b[c]d&e",
      "&#",
      "&amp",
      "]]][[[&&&,,,",
      "中文[表情]&",
      std::string("\xff\xfe[\x80]", 5),
  };
  // Random strings over the reserved characters and the letters of the
  // entities, where a rule applied in the wrong order shows up quickly.
  std::mt19937 rng(12345);
  // These characters can spell all four entities, "&amp;", "&#91;", "&#93;" and "&#44;", as well
  // as broken ones. The fixed seed repeats the same texts on each run with the same standard
  // library, so a failure can be reproduced.
  const std::string alphabet = "&[],#9134;amp x";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int i = 0; i < 500; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s.push_back(alphabet[pick(rng)]);
    texts.push_back(s);
  }
  return texts;
}

TEST(CQEscape, AnyTextSurvivesEscapingAndUnescaping) {
  for (const auto& text : trickyTexts()) {
    SCOPED_TRACE(text);
    std::string escaped = EscapeCQText(text);
    // A bracket left in escaped text could be read as the start or end of a code. A comma is
    // harmless in plain text and must vanish only inside a code, where it separates entries.
    EXPECT_EQ(escaped.find_first_of("[]"), std::string::npos);
    EXPECT_EQ(UnescapeCQText(escaped), text);

    std::string codeEscaped = EscapeCQCodeText(text);
    EXPECT_EQ(codeEscaped.find_first_of("[],"), std::string::npos);
    EXPECT_EQ(UnescapeCQCodeText(codeEscaped), text);
  }
}

TEST(CQEscape, RulesApplyInOrder) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* name;
    std::string in, out;
  } cases[] = {
      // "&" first: the "&" of a new entity is never escaped again.
      {EscapeCQText, "EscapeCQText", "[&]", "&#91;&amp;&#93;"},
      {EscapeCQText, "EscapeCQText", ",", ","},
      {EscapeCQText, "EscapeCQText", "&#91;", "&amp;#91;"},
      {EscapeCQCodeText, "EscapeCQCodeText", "a,[&]", "a&#44;&#91;&amp;&#93;"},
      // "&amp;" last: an escaped entity comes back as the entity's text.
      {UnescapeCQText, "UnescapeCQText", "&amp;#91;", "&#91;"},
      {UnescapeCQText, "UnescapeCQText", "&amp;#93;&amp;amp;", "&#93;&amp;"},
      {UnescapeCQText, "UnescapeCQText", "&#91;&#93;&amp;", "[]&"},
      {UnescapeCQText, "UnescapeCQText", "&#44;", "&#44;"},
      {UnescapeCQCodeText, "UnescapeCQCodeText", "&amp;#44;", "&#44;"},
      {UnescapeCQCodeText, "UnescapeCQCodeText", "x&#44;y&#91;&#93;&amp;", "x,y[]&"},
      // Each rule runs once over the whole text: what one rule produces is
      // only seen by the rules after it.
      {UnescapeCQText, "UnescapeCQText", "&#91;#93;", "[#93;"},
      {UnescapeCQText, "UnescapeCQText", "&&#93;#91;", "&]#91;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + c.in + ")");
    EXPECT_EQ(c.fn(c.in), c.out);
  }
}

// The escaping functions are defined as whole-text replacements applied one
// after the other; the implementation does it in one pass. Both must agree on
// every text.
std::string replaceEach(std::string s,
                        std::initializer_list<std::pair<std::string, std::string>> rules) {
  // Each rule works on the full output of the rule before it, so the order of the list decides the
  // result.
  for (const auto& [from, to] : rules) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      // After a match, i moves past the matched bytes and the replacement goes to out, so a rule
      // never sees its own output; otherwise "&" to "&amp;" would not end. An empty from would
      // leave i in place and loop for ever.
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    s = out;
  }
  return s;
}

TEST(CQEscape, OnePassAgreesWithRuleByRuleReplacement) {
  for (const auto& text : trickyTexts()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EscapeCQText(text),
              replaceEach(text, {{"&", "&amp;"}, {"[", "&#91;"}, {"]", "&#93;"}}));
    EXPECT_EQ(EscapeCQCodeText(text),
              replaceEach(text, {{"&", "&amp;"}, {"[", "&#91;"}, {"]", "&#93;"}, {",", "&#44;"}}));
    // "&amp;" has to come last. If it came first, "&amp;#91;" would turn into "&#91;" and then
    // into "[", and an entity meant literally would be lost.
    EXPECT_EQ(UnescapeCQText(text),
              replaceEach(text, {{"&#93;", "]"}, {"&#91;", "["}, {"&amp;", "&"}}));
    EXPECT_EQ(UnescapeCQCodeText(text),
              replaceEach(text, {{"&#44;", ","}, {"&#93;", "]"}, {"&#91;", "["}, {"&amp;", "&"}}));
  }
}

struct ParseCase {
  // Besides labelling failures, the name is compared in the JSON string test to skip the row with
  // invalid UTF-8, so renaming that row brings it back into that test.
  std::string name;
  std::string in;
  Message want;
};

// The rows follow one reading order: text up to "[CQ:", the type up to "," or "]", a key up to
// "=", and a value up to "," or "]". A "]" does not end a key, so "[CQ:x,a]b=c]" has the key
// "a]b". A "[CQ:" at the very end stays text, but once a type has begun, a missing end drops the
// code and the rest.
std::vector<ParseCase> parseCases() {
  return {
      {"empty", "", {}},
      {"entity in text", "a&amp;b", {T("a&b")}},
      {"code then text", "[CQ:at,qq=123456] hi", {{"at", {{"qq", "123456"}}}, T(" hi")}},
      {"value shorter than key", "[CQ:face,id=1]", {{"face", {{"id", "1"}}}}},
      {"escaped comma in value",
       "[CQ:image,file=a.jpg,url=x&#44;y]",
       {{"image", {{"file", "a.jpg"}, {"url", "x,y"}}}}},
      {"code without entries", "[CQ:image]", {{"image", {}}}},
      {"unterminated value", "see [CQ:image,file=a", {T("see ")}},
      {"nothing after the colon", "abc[CQ:", {T("abc[CQ:")}},
      {"bracket that is no code", "a[b]c [CQ x] [cq:at]", {T("a[b]c [CQ x] [cq:at]")}},
      {"escaped brackets in text", "&#91;CQ:at,qq=1&#93;", {T("[CQ:at,qq=1]")}},
      {"two codes in a row",
       "[CQ:face,id=1][CQ:face,id=2]",
       {{"face", {{"id", "1"}}}, {"face", {{"id", "2"}}}}},
      {"text between codes",
       "a[CQ:face,id=1]b[CQ:image]c",
       {T("a"), {"face", {{"id", "1"}}}, T("b"), {"image", {}}, T("c")}},
      {"repeated key overwrites", "[CQ:at,qq=1,qq=2]", {{"at", {{"qq", "2"}}}}},
      {"empty key", "[CQ:x,=v]", {{"x", {{"", "v"}}}}},
      {"empty value", "[CQ:x,k=]", {{"x", {{"k", ""}}}}},
      {"empty type", "[CQ:]", {{"", {}}}},
      {"equals sign in value", "[CQ:x,k=a=b]", {{"x", {{"k", "a=b"}}}}},
      {"key runs up to the equals sign", "[CQ:x,a]b=c]", {{"x", {{"a]b", "c"}}}}},
      {"code unescapes its value", "[CQ:x,k=&amp;#44;&#91;&#93;]", {{"x", {{"k", "&#44;[]"}}}}},
      {"entity spelled in a type is kept", "[CQ:a&amp;b]", {{"a&amp;b", {}}}},
      // An unterminated code drops itself and all that follows.
      {"cut in the type", "x[CQ:ima", {T("x")}},
      {"cut after the type comma", "x[CQ:image,", {T("x")}},
      {"cut in a key", "x[CQ:image,fi", {T("x")}},
      {"cut after the equals sign", "x[CQ:image,file=", {T("x")}},
      {"cut after a complete pair", "x[CQ:image,file=a,", {T("x")}},
      {"comma with no key", "x[CQ:image,]y", {T("x")}},
      {"cut in a second code", "[CQ:face,id=1]x[CQ:at,qq=5", {{"face", {{"id", "1"}}}, T("x")}},
      // The key runs up to the first "=", even across what looks like a code.
      {"key swallows a later code",
       "a[CQ:at,qq[CQ:face,id=1]b",
       {T("a"), {"at", {{"qq[CQ:face,id", "1"}}}, T("b")}},
      {"invalid UTF-8 passes through",
       "\xff\xc3[CQ:x,k=\x80\xfe]\xc0",
       {T("\xff\xc3"), {"x", {{"k", "\x80\xfe"}}}, T("\xc0")}},
  };
}

TEST(ParseMessageFromString, Cases) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name + ": " + c.in);
    EXPECT_EQ(ParseMessageFromString(c.in), c.want);
  }
}

TEST(ParseMessageFromString, NeverYieldsEmptyOrNeighbouringTextSegments) {
  // Checks the same rows against a rule instead of fixed results: the text between two codes is
  // one segment, and where nothing stands between them, as in "[CQ:face,id=1][CQ:face,id=2]", no
  // empty segment is made.
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name + ": " + c.in);
    Message msg = ParseMessageFromString(c.in);
    for (std::size_t i = 0; i < msg.size(); ++i) {
      if (msg[i].Type != "text") continue;
      EXPECT_FALSE(msg[i].Data.Value("text").empty()) << "segment " << i;
      if (i + 1 < msg.size()) {
        EXPECT_NE(msg[i + 1].Type, "text") << "segment " << i;
      }
    }
  }
}

TEST(ParseMessageFromString, LargeTextWithCodes) {
  // 1 MiB and more of text runs and codes, read back whole.
  Message want;
  std::string text;
  const std::string chunk(1000, 'x');
  // A round adds 1000 bytes of text, 5 for "&amp;" and 14 to 17 for the code, so passing 1 MiB
  // takes just over a thousand rounds and gives two segments for each.
  for (int i = 0; text.size() < (1u << 20); ++i) {
    want.push_back(T(chunk + "&"));
    want.push_back(MessageSegment("face", {{"id", std::to_string(i)}}));
    text += chunk + "&amp;[CQ:face,id=" + std::to_string(i) + "]";
  }
  Message got = ParseMessageFromString(text);
  ASSERT_EQ(got.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing more than a megabyte of segments
  // twice.
  EXPECT_TRUE(got == want);
  EXPECT_EQ(got.CQString(), text);
}

TEST(ParseMessageFromString, ReadsWhatCQStringWrites) {
  for (const auto& text : trickyTexts()) {
    // The parser makes no segment for empty text, so a message holding one could not come back
    // equal.
    if (text.empty()) continue;
    SCOPED_TRACE(text);
    // The code in the middle keeps the two texts from being joined. The same text is also sent
    // through a code's value, where commas are escaped as well.
    Message msg = {T(text), MessageSegment("x", {{"k", text}, {"j", "1"}}), T(text)};
    EXPECT_EQ(ParseMessageFromString(msg.CQString()), msg);
  }
}

TEST(ParseMessage, ArrayForm) {
  Message got = ParseMessage(R"([
    {"type": "at", "data": {"qq": 10001}},
    {"type": "text", "data": {"text": "hi [CQ:face,id=1] &amp;"}},
    {"type": "x", "data": {"n": -1.5, "t": true, "f": false, "z": null, "o": {"a": [1, 2]}}}
  ])");
  // Values that are not strings are stored as compact JSON text, so the object loses its spaces,
  // while null becomes an empty value.
  Message want = {
      {"at", {{"qq", "10001"}}},
      // Array form carries text as it is: no codes, no entities.
      T("hi [CQ:face,id=1] &amp;"),
      {"x", {{"n", "-1.5"}, {"t", "true"}, {"f", "false"}, {"z", ""}, {"o", R"({"a":[1,2]})"}}},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseMessage, JsonStringIsReadAsCQText) {
  for (const auto& c : parseCases()) {
    // Invalid UTF-8 cannot be a JSON string.
    if (c.name == "invalid UTF-8 passes through") continue;
    SCOPED_TRACE(c.name + ": " + c.in);
    // dump() adds the quotes and backslashes of a JSON string. ParseMessage must take that layer
    // off before it looks for codes, and then agree with the plain parser.
    EXPECT_EQ(ParseMessage(Json(c.in).dump()), ParseMessageFromString(c.in));
  }
  EXPECT_EQ(ParseMessage(R"("[CQ:at,qq=1]\u0020\"hi\"")"),
            (Message{{"at", {{"qq", "1"}}}, T(" \"hi\"")}));
}

// The source spelling is kept: "-1.50e3" loses the blanks around it but is not rewritten as a
// number, and an object keeps its inner spaces. That text is then read for codes, so an object
// with a code inside splits into three segments.
TEST(ParseMessage, OtherValuesAreReadAsTheirText) {
  struct Case {
    std::string in;
    Message want;
  } cases[] = {
      {"10001", {T("10001")}},
      {" -1.50e3\n", {T("-1.50e3")}},
      {"true", {T("true")}},
      {"false", {T("false")}},
      {"null", {}},
      {"", {}},
      {" \t\r\n", {}},
      {R"({"a": 1, "b": [2]})", {T(R"({"a": 1, "b": [2]})")}},
      {R"({"m": "[CQ:face,id=3]"})", {T(R"({"m": ")"), {"face", {{"id", "3"}}}, T(R"("})")}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseMessage(c.in), c.want);
  }
}

// The whole input has to be one valid JSON value. "[CQ:face,id=1]" opens like an array but is not
// one, and "12abc" and "1 2" begin with a good number but have more behind it.
TEST(ParseMessage, InputThatIsNotJsonIsEmpty) {
  const char* inputs[] = {
      "hello", "[CQ:face,id=1]", "nul",        "True", "12abc",       "{",
      "[1,",   R"("open)",       R"("a" "b")", "1 2",  "{\"a\":1} x", "'a'",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(ParseMessage(in).empty());
  }
}

// Each element gives one segment, even an empty object, so positions match the array. A missing
// type becomes "", the number 7 becomes "7", and data that is not an object counts as no entries.
TEST(ParseMessageFromArray, MissingOrOddMembers) {
  Json array = Json::parse(R"([
    {"data": {"qq": "1"}},
    {"type": "image"},
    {"type": "image", "data": "file=a.jpg"},
    {"type": "image", "data": ["a.jpg"]},
    {"type": "image", "data": null},
    {"type": "image", "data": {}},
    {"type": 7, "data": {"k": "v"}},
    {}
  ])");
  Message want = {
      {"", {{"qq", "1"}}}, {"image", {}}, {"image", {}},       {"image", {}},
      {"image", {}},       {"image", {}}, {"7", {{"k", "v"}}}, {"", {}},
  };
  EXPECT_EQ(ParseMessageFromArray(array), want);
}

TEST(CQCode, Forms) {
  EXPECT_EQ(MessageSegment("image", {}).CQCode(), "[CQ:image]");
  EXPECT_EQ(MessageSegment("face", {{"id", "1"}}).CQCode(), "[CQ:face,id=1]");
  // A text segment rendered directly is a code like any other.
  EXPECT_EQ(T("a,b[c]&").CQCode(), "[CQ:text,text=a&#44;b&#91;c&#93;&amp;]");
  // Keys are written as they are.
  EXPECT_EQ(MessageSegment("x", {{"a&b", "1"}}).CQCode(), "[CQ:x,a&b=1]");
}

TEST(CQCode, TwoEntriesInEitherOrder) {
  // The order in which entries are written is left open, so both are accepted; only the escaping
  // and the separators are fixed.
  for (auto data : {SegmentData{{"file", "a.jpg"}, {"url", "x,y"}},
                    SegmentData{{"url", "x,y"}, {"file", "a.jpg"}}}) {
    std::string code = MessageSegment("image", data).CQCode();
    EXPECT_TRUE(code == "[CQ:image,file=a.jpg,url=x&#44;y]" ||
                code == "[CQ:image,url=x&#44;y,file=a.jpg]")
        << code;
  }
}

TEST(CQString, TextEscapedAndOtherSegmentsAsCodes) {
  // The comma in the text stays as it is, while the one in the image's file becomes "&#44;". The
  // empty text segment at the end writes nothing.
  Message msg = {T("a,[b]&"), At(123), T("c"), Image("f,1"), MessageSegment("text", {})};
  EXPECT_EQ(msg.CQString(), "a,&#91;b&#93;&amp;[CQ:at,qq=123]c[CQ:image,file=f&#44;1]");
  EXPECT_EQ(Message().CQString(), "");
}

TEST(ExtractPlainText, OnlyTextSegmentsUnescaped) {
  // The type decides, not the key: the "at" segment also has a "text" entry, and its "no" must not
  // appear. "&amp;[b]" comes out just as it is held, neither escaped nor unescaped.
  Message msg = {T("a"), Image("x.jpg"), T("&amp;[b]"),
                 MessageSegment("at", {{"text", "no"}, {"qq", "1"}})};
  EXPECT_EQ(msg.ExtractPlainText(), "a&amp;[b]");
  EXPECT_EQ(Message().ExtractPlainText(), "");
}

TEST(SegmentAdd, SetsDefaultTextFormAndReturnsTheSegment) {
  MessageSegment seg("music", {});
  // Add returns a reference to seg itself; if it returned a copy, the later calls in the chain
  // would be lost. The lowest int64_t is written as a subtraction because 9223372036854775808 does
  // not fit the signed type.
  MessageSegment& same = seg.Add("type", "custom")
                             .Add("title", std::string("t"))
                             .Add("id", int64_t{-9223372036854775807 - 1})
                             .Add("big", std::numeric_limits<uint64_t>::max())
                             .Add("n", 42)
                             .Add("on", true)
                             .Add("off", false);
  EXPECT_EQ(&same, &seg);
  EXPECT_EQ(seg.Data, (SegmentData{{"type", "custom"},
                                   {"title", "t"},
                                   {"id", "-9223372036854775808"},
                                   {"big", "18446744073709551615"},
                                   {"n", "42"},
                                   {"on", "true"},
                                   {"off", "false"}}));
  // Adding a known key replaces its value, so the count stays at 7.
  seg.Add("n", 7);
  EXPECT_EQ(seg.Data.Value("n"), "7");
  EXPECT_EQ(seg.Data.size(), 7u);
}

// In Sprint("a", 1, 2, "b") only 1 and 2 are neighbours without a text among them, which gives "a1
// 2b". An empty string still counts as text, so Sprint(1, "", 2) gives "12" with no space.
TEST(Sprint, SpaceOnlyBetweenTwoNonTexts) {
  std::string s = "s";
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprint("a"), "a"},
      {Sprint(1), "1"},
      {Sprint("a", "b"), "ab"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", 1), "a1"},
      {Sprint(1, "a"), "1a"},
      {Sprint(1, "a", 2), "1a2"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {Sprint(true, false, 3), "true false 3"},
      {Sprint(s, -4, std::string_view("v"), int64_t{5}), "s-4v5"},
      {Sprint(1, "", 2), "12"},
      {Sprint(uint64_t{18446744073709551615u}, 0), "18446744073709551615 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(Text("第", 3, 4, "名"), T("第3 4名"));
  EXPECT_EQ(Text(12, true), T("12 true"));
}

TEST(MessageJson, SegmentsAndMessages) {
  Message msg = {T("hi"), At(10001), MessageSegment("image", {})};
  Json j = msg;
  EXPECT_EQ(j, Json::parse(R"([
    {"type": "text", "data": {"text": "hi"}},
    {"type": "at", "data": {"qq": "10001"}},
    {"type": "image", "data": {}}
  ])"));
  // A segment without entries must be written as {} and not as null, which is what an unset Json
  // value holds.
  EXPECT_TRUE(j[2]["data"].is_object());
  EXPECT_EQ(ParseMessageFromArray(j), msg);
  EXPECT_EQ(Json(Message()), Json::array());
}

TEST(ParseMessage, StopsAtTheSegmentLimit) {
  struct Case {
    std::string name;
    std::function<Message(std::size_t)> parse;
  };
  const std::string text = "a[CQ:face,id=1]b[CQ:face,id=2]c";
  const Json array =
      Json::parse(R"([{"type":"text","data":{"text":"a"}},{"type":"face","data":{"id":"1"}},)"
                  R"({"type":"text","data":{"text":"b"}},{"type":"face","data":{"id":"2"}},)"
                  R"({"type":"text","data":{"text":"c"}}])");
  const Case cases[] = {
      {"CQ code text", [&](std::size_t n) { return ParseMessageFromString(text, n); }},
      {"an array", [&](std::size_t n) { return ParseMessageFromArray(array, n); }},
      {"raw JSON text", [&](std::size_t n) { return ParseMessage(array.dump(), n); }},
      {"a JSON string", [&](std::size_t n) { return ParseMessageValue(Json(text), n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message has five segments, so a limit of 6 must change nothing on any of the four
    // routes.
    EXPECT_EQ(c.parse(kAllSegments).size(), 5u);
    EXPECT_EQ(c.parse(6).size(), 5u);
    // A limit of 3 stops right after "b". The code and text behind it are dropped, not added to
    // the last segment as plain text.
    Message three = c.parse(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three.CQString(), "a[CQ:face,id=1]b");
    EXPECT_TRUE(c.parse(0).empty());
  }
}

}  // namespace
}  // namespace vantle::message
