#include "vantle/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantle::json {
namespace {

// The two ends integer reads are clamped to when a value lies outside the signed 64-bit range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Shaped like the answers the plugins read by path.
class JsonPath : public ::testing::Test {
 protected:
  // Const, so looking up an expected value with [] cannot insert a member. Every name used that
  // way must exist, because the const form does not tolerate a missing key.
  const Json doc = Json::parse(R"({
    "req_0": {"data": {"midurlinfo": [{"purl": "C400a.m4a"}, {"purl": "C400b.m4a"}]}},
    "tags": {"tags": [{"tag": "cat"}, {"name": "no tag"}, {"tag": "dog"}, {"tag": 3}]},
    "grid": [[{"n": 1}, {"n": 2}], [], [{"n": 3}], {"n": 4}],
    "byName": {"0": "member named 0", "": "empty name"},
    "list": [10, 20, 30],
    "text": "abc",
    "nums": {
      "int": 42, "neg": -7, "float": 3.99, "negFloat": -3.99, "str": "123", "negStr": "-5",
      "junk": "12abc", "emptyStr": "", "space": " 5", "strFloat": "1.5",
      "huge": 18446744073709551615,
      "maxStr": "9223372036854775807", "minStr": "-9223372036854775808",
      "bigFloat": 1e300, "smallFloat": -1e300, "yes": true, "none": null, "obj": {}
    }
  })");

  // All gives pointers into doc; copying the values lets a test compare them with a plain list.
  std::vector<Json> all(std::string_view path) const {
    std::vector<Json> out;
    for (const Json* v : All(doc, path)) out.push_back(*v);
    return out;
  }
};

TEST_F(JsonPath, DottedPaths) {
  // The expected results are addresses inside doc, so a match means the very node was found and
  // not an equal copy. An index past the end, negative, not a number or too large for an integer
  // reaches nothing, and so does a step into a string or number.
  struct Case {
    std::string path;
    const Json* want;  // null: the path reaches nothing
  } cases[] = {
      {"req_0.data.midurlinfo.0.purl", &doc["req_0"]["data"]["midurlinfo"][0]["purl"]},
      {"req_0.data.midurlinfo.1.purl", &doc["req_0"]["data"]["midurlinfo"][1]["purl"]},
      {"req_0.data.midurlinfo.2.purl", nullptr},
      {"req_0.data.midurlinfo.2", nullptr},
      {"req_0.data.midurlinfo.-1", nullptr},
      {"req_0.data.midurlinfo.x", nullptr},
      {"req_0.data.midurlinfo.99999999999999999999999", nullptr},
      {"list.2", &doc["list"][2]},
      {"list.3", nullptr},
      {"list.1.x", nullptr},
      {"grid.0.1.n", &doc["grid"][0][1]["n"]},
      // A number part names a member of an object, not a position.
      {"byName.0", &doc["byName"]["0"]},
      {"req_0.0", nullptr},
      {"text.0", nullptr},
      {"text.length", nullptr},
      {"missing", nullptr},
      {"missing.deeper", nullptr},
      {"req_0", &doc["req_0"]},
      // "#" is only expanded by All.
      {"list.#", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Json* got = At(doc, c.path);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Exists(doc, c.path), c.want != nullptr);
  }
}

TEST_F(JsonPath, HashStandsForEveryElement) {
  // Elements lacking the rest of the path are skipped, leaving no gap: the second tag object has
  // no "tag". The 3 is kept, since All does not filter by type.
  EXPECT_EQ(all("tags.tags.#.tag"), (std::vector<Json>{"cat", "dog", 3}));
  EXPECT_EQ(all("list.#"), (std::vector<Json>{10, 20, 30}));
  EXPECT_EQ(all("req_0.data.midurlinfo.#.purl"), (std::vector<Json>{"C400a.m4a", "C400b.m4a"}));
  // Nested "#": elements of elements, in document order; the object in the
  // outer array has no elements to give.
  EXPECT_EQ(all("grid.#.#.n"), (std::vector<Json>{1, 2, 3}));
  // Takes the first element of each inner array: 1, nothing from the empty one, then 3. The object
  // at the end has no member named "0".
  EXPECT_EQ(all("grid.#.0.n"), (std::vector<Json>{1, 3}));
  // Here the roles swap: the inner arrays have no member "n", so only the object answers, with 4.
  EXPECT_EQ(all("grid.#.n"), (std::vector<Json>{4}));
  EXPECT_TRUE(all("tags.#.tag").empty());  // "tags" is an object
  EXPECT_TRUE(all("text.#").empty());
  EXPECT_TRUE(all("missing.#.x").empty());
  EXPECT_TRUE(all("tags.tags.#.missing").empty());
  // Without "#" All gives what At gives.
  EXPECT_EQ(all("req_0.data.midurlinfo.1.purl"), (std::vector<Json>{"C400b.m4a"}));
  EXPECT_TRUE(all("list.7").empty());
}

TEST_F(JsonPath, TextReads) {
  EXPECT_EQ(GetText(doc, "req_0.data.midurlinfo.0.purl"), "C400a.m4a");
  EXPECT_EQ(GetText(doc, "nums.str"), "123");
  EXPECT_EQ(GetText(doc, "nums.emptyStr"), "");
  // Numbers, booleans and containers are not turned into text; they read the same as a path that
  // leads nowhere.
  for (const char* path : {"missing", "nums.int", "nums.float", "nums.yes", "nums.none", "nums.obj",
                           "list", "list.9"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetText(doc, path), "");
  }
  // A null pointer is what a failed lookup gives, so the readers accept it directly.
  EXPECT_EQ(Text(nullptr), "");
}

TEST_F(JsonPath, IntegerReads) {
  // Floats drop their fraction towards zero, so -3.99 gives -3, not -4. Numbers out of range stop
  // at the nearest end: 18446744073709551615 and 1e300 both give kMax. A string counts only if all
  // of it is a decimal integer, so "12abc", " 5" and "1.5" give 0 and not a partial value. True is
  // 0 as well, not 1.
  struct Case {
    std::string path;
    int64_t want;
  } cases[] = {
      {"nums.int", 42},
      {"nums.neg", -7},
      {"nums.float", 3},
      {"nums.negFloat", -3},
      {"nums.str", 123},
      {"nums.negStr", -5},
      {"nums.maxStr", kMax},
      {"nums.minStr", kMin},
      {"nums.huge", kMax},
      {"nums.bigFloat", kMax},
      {"nums.smallFloat", kMin},
      {"nums.junk", 0},
      {"nums.emptyStr", 0},
      {"nums.space", 0},
      {"nums.strFloat", 0},
      {"nums.yes", 0},
      {"nums.none", 0},
      {"nums.obj", 0},
      {"text", 0},
      {"list", 0},
      {"missing", 0},
      {"list.1", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetInt(doc, c.path), c.want);
  }
  EXPECT_EQ(Int(nullptr), 0);
}

// Lets a bare number be passed: it becomes a temporary Json that lives until the call returns,
// long enough for the pointer.
int64_t intOf(const Json& value) { return Int(&value); }

TEST(JsonInt, FloatsAtTheEdgesOfTheRange) {
  // 2^63 does not fit; the largest double below it does.
  EXPECT_EQ(intOf(9223372036854775808.0), kMax);
  // Doubles just below 2^63 are 1024 apart, so this is 2^63 - 1024 and converts exactly.
  EXPECT_EQ(intOf(9223372036854774784.0), 9223372036854774784);
  // The lower end is a power of two, which a double holds exactly, so it fits without clamping.
  EXPECT_EQ(intOf(-9223372036854775808.0), kMin);
  EXPECT_EQ(intOf(std::numeric_limits<double>::infinity()), kMax);
  // NaN is neither above nor below any bound, so clamping by comparison does not catch it, and
  // converting it to an integer is undefined.
  EXPECT_EQ(intOf(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Joins copies with commas and leaves none at the end, ready to stand between brackets: three of
// "1" give 1,1,1.
std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + unit;
  return out;
}

TEST(ParseBounded, CapsTheSegmentsOfMessagesOnly) {
  const std::string seg = R"({"type":"text","data":{"text":"x"}})";
  // Seven past the cap, so the expected number of dropped segments is 7 wherever the cap applies.
  const std::size_t over = kMaxSegments + 7;
  struct Case {
    std::string name;
    std::string text;
    std::string path;  // of the array
    std::size_t size;
    std::size_t dropped;
  };
  // The cap depends on where an array stands, not on what it holds: an event's message and a
  // forwarded node's content are cut, even when their elements are bare numbers, while an equally
  // long members array stays whole. Exactly kMaxSegments elements lose nothing.
  const Case cases[] = {
      {"an event's message", R"({"message":[)" + repeated(seg, over) + "]}", "message",
       kMaxSegments, 7},
      {"numbers as segments", R"({"message":[)" + repeated("0", over) + "]}", "message",
       kMaxSegments, 7},
      {"a forwarded node's content",
       R"({"data":{"messages":[{"content":[)" + repeated(seg, over) + "]}]}}",
       "data.messages.0.content", kMaxSegments, 7},
      {"at the cap", R"({"message":[)" + repeated(seg, kMaxSegments) + "]}", "message",
       kMaxSegments, 0},
      {"another member", R"({"members":[)" + repeated("1", over) + "]}", "members", over, 0},
      {"an array inside a segment",
       R"({"message":[{"type":"x","data":{"message":[)" + repeated("1", 3) + "]}}]}",
       "message.0.data.message", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedParse parsed = ParseBounded(c.text);
    ASSERT_FALSE(parsed.TooLarge);
    const Json* array = At(parsed.Value, c.path);
    // Stops here on a missing array, since the next line dereferences the pointer.
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->size(), c.size);
    EXPECT_EQ(parsed.DroppedSegments, c.dropped);
  }
  // What is kept is the first segments, whole, with what follows them.
  BoundedParse parsed = ParseBounded(R"({"message":[)" + repeated(seg, over) + R"(],"after":1})");
  EXPECT_EQ(parsed.Value["message"].back(), Json::parse(seg));
  // The dropped elements are still read past, so members after the cut array are not lost.
  EXPECT_EQ(parsed.Value["after"], 1);
}

TEST(ParseBounded, TellsWhetherAnObjectHadANameTwice) {
  struct Case {
    const char* text;
    bool unique;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"([{"a":1},{"a":1}])", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":null,"a":null})", false},
      {R"({"s":{"x":1,"x":{}}})", false},
      {R"({"message":[{"type":"text","type":"at"}]})", false},
      {R"({"a\u0062":1,"ab":2})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BoundedParse parsed = ParseBounded(c.text);
    // A repeated name is reported but not refused: the document still has a value.
    ASSERT_FALSE(parsed.Value.is_discarded());
    EXPECT_EQ(parsed.NamesUnique, c.unique);
  }
}

TEST(ParseBounded, RefusesATreeFarLargerThanItsText) {
  // Each "{}" is an allocation of its own: about 28 times its text.
  BoundedParse dense = ParseBounded("[" + repeated("{}", 500000) + "]");
  EXPECT_TRUE(dense.TooLarge);
  // A refused tree is also discarded, so TooLarge is what tells it apart from text that is not
  // JSON, which is discarded with the flag unset.
  EXPECT_TRUE(dense.Value.is_discarded());
  // A friend list of short names, the densest answer OneBot sends.
  std::string friends = R"({"status":"ok","data":[)" +
                        repeated(R"({"user_id":1234567890,"nickname":"a","remark":""})", 5000) +
                        R"(],"echo":3})";
  // Some 250 KB of real-looking answer, which the limit has to let through complete.
  BoundedParse list = ParseBounded(friends);
  EXPECT_FALSE(list.TooLarge);
  EXPECT_EQ(list.Value["data"].size(), 5000u);
  // Small documents always pass; text that is not JSON is discarded as usual.
  EXPECT_FALSE(ParseBounded("[" + repeated("{}", 10000) + "]").TooLarge);
  EXPECT_TRUE(ParseBounded("{not json").Value.is_discarded());
  EXPECT_FALSE(ParseBounded("{not json").TooLarge);
}

// Both parses of a document from outside take and refuse what the JSON
// library's own parser takes and refuses, with the same values: the fast
// reader under them reads some texts otherwise, and those must not show.
TEST(ParseBounded, ReadsEveryTextAsTheLibraryDoes) {
  using namespace std::string_literals;
  const std::string utf8[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"( [ 1 , 2 ] )",
      R"("just a string")",
      "0", "-0", "-0.0", "1E+2", "1e-2", "3.141592653589793", "2.2250738585072014e-308",
      "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "1e309", "-1e999", "1e-400",
      R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0000"])", R"(["\u00e9\u4e2d"])",
      R"(["\ud83d\ude00"])",                // a pair
      R"(["\udc00"])", R"(["\ud800"])",     // lone surrogates
      R"(["\ud800\u0041"])", R"(["\udc00\ud800"])",
      "\xEF\xBB\xBF{\"bom\":1}",            // a byte order mark
      "[\"a\0b\"]"s, "\0"s,
      "[\"tab\there\"]", "[\"\x1F\"]", "[\"\x7F\"]", "[\"\xE4\xB8\xAD\"]",
      "", " ", "[", "]", "{", "[1,]", "{\"a\":1,}", "01", "+1", ".5", "1.", "1e", "-", "--1",
      "NaN", "Infinity", "[1] [2]", "{} x", "nul", "tru", "[null", "{\"a\"}", "{1:2}",
      "{\"a\":1,\"a\":2}", "[/* c */1]", "'a'",
      std::string(100, '[') + std::string(100, ']'),
      std::string(100, '[') + std::string(99, ']'),
  };
  // Only answers from the web come unchecked; frames are made UTF-8 first.
  const std::string notUtf8[] = {
      "[\"\xED\xA0\x80\"]",  // a surrogate written as UTF-8
      "[\"\xC0\xAF\"]", "[\"\xFF\"]", "[\"\xE4\xB8\"]", "{\"\xE4\":1}", "[1]\xFF",
  };
  auto same = [](const BoundedParse& parsed, const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Json expected = Json::parse(text, nullptr, false);
    ASSERT_EQ(parsed.Value.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
      EXPECT_EQ(parsed.Value.dump(), expected.dump());
      EXPECT_EQ(parsed.Value.type(), expected.type());
    }
  };
  for (const std::string& text : utf8) {
    same(ParseBounded(text), text);
    same(ParseBoundedUtf8(text), text);
  }
  // The library's parser takes a byte 0 for the end and reads no further;
  // text after the value is refused here, byte 0 or not.
  for (const std::string& text : {"{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0garbage"s, "[1]\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_TRUE(ParseBounded(text).Value.is_discarded());
    EXPECT_TRUE(ParseBoundedUtf8(text).Value.is_discarded());
  }
  for (const std::string& text : notUtf8) same(ParseBounded(text), text);
}

TEST(AppendText, WritesWhatTheLibraryWrites) {
  const std::vector<std::string> texts = {
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
      "棠棠 help", "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
      // not UTF-8: overlong, surrogate, past U+10FFFF, cut, a lone continuation
      "\xc0\xaf", "a\xed\xa0\x80z", "\xf4\x90\x80\x80", "cut \xe6\xa3", "\x80", "ok \xff ok \xe6\xa3\xa0"};
  std::vector<Json> values = {nullptr, true, false, 0, -1, INT64_MIN, UINT64_MAX, 1.5, -0.0, 1e300,
                              3.0, Json::array(), Json::object()};
  Json nested = Json::object();
  for (const auto& t : texts) {
    values.emplace_back(t);
    values.push_back(Json::array({t, 1, Json::object({{t, t}})}));
    nested[t] = Json::array({t});
  }
  values.push_back(nested);
  values.push_back(Json::parse(R"({"action":"send_group_msg","params":{"group_id":30001,
      "message":[{"type":"text","data":{"text":"* OneBot\n* 说明"}},{"type":"at","data":{"qq":"1"}}]},
      "echo":41})"));
  for (const Json& v : values) {
    std::string library = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(TextOf(v), library) << library;
    std::string after = "x:";
    AppendText(after, v);
    EXPECT_EQ(after, "x:" + library) << "appends";
  }
}

TEST(Clear, EmptiesATreeAndLeavesItsKind) {
  Json tree = Json::parse(R"({"a":[1,{"b":[[],{}]}],"c":{"d":"e"},"f":2})");
  Clear(tree);
  EXPECT_EQ(tree, Json::object());
  Json list = Json::parse(R"([[1,[2]],{"x":[3]}])");
  Clear(list);
  EXPECT_EQ(list, Json::array());
  Json text = "kept";
  Clear(text);
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace vantle::json
