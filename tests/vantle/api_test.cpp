#include "vantle/api.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/media_scope.h"
#include "support/process.h"
#include "vantle/detail/decode.h"
#include "vantle/media.h"

namespace vantle {
namespace {

using message::MessageSegment;
using testing::FakeCaller;

// Runs a call on the loop to its end, as a handler's co_await would.
template <class T>
T run(Task<T> task) {
  // The shared_ptr lets the lambda be copied without copying the task. The lambda moves the task
  // out, so it can be called only once; it needs no mutable, because constness of the captured
  // pointer does not reach what it points to.
  auto held = std::make_shared<Task<T>>(std::move(task));
  return testing::RunTask<T>([held] { return std::move(*held); });
}

// A reply that succeeded: status "ok", the given data and no error, with the other fields at their
// defaults.
std::pair<APIResponse, MaybeError> ok(Json data) {
  APIResponse rsp;
  rsp.Status = "ok";
  rsp.Data = std::move(data);
  return {rsp, std::nullopt};
}

Ctx contextFor(std::string_view frame, std::shared_ptr<APICaller> caller) {
  auto event = detail::DecodeEvent(frame);
  event->DetailType = event->MessageType;
  return Ctx(event, std::move(caller));
}

// The group event also has a sender, user 7, yet the reply must go to group 42; the private one
// goes to the user. Ids 1 and 2 show both contexts drawing on the one caller.
TEST(Send, AnswersWhereTheEventCameFrom) {
  auto caller = std::make_shared<FakeCaller>();
  auto group = contextFor(testing::GroupMessage(42, 7, "hi"), caller);
  auto priv = contextFor(testing::PrivateMessage(7, "hi"), caller);
  EXPECT_EQ(run(group.Send("to group")), 1);
  EXPECT_EQ(run(priv.Send("to user")), 2);
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Action, "send_group_msg");
  // Comparing the whole object also rules out extra members, such as a user_id beside the
  // group_id.
  EXPECT_EQ(reqs[0].Params, (Json{{"group_id", 42}, {"message", "to group"}}));
  EXPECT_EQ(reqs[1].Action, "send_private_msg");
  EXPECT_EQ(reqs[1].Params, (Json{{"user_id", 7}, {"message", "to user"}}));
}

// The same text in three forms: a list and a Message both go out as an array of segments, a single
// segment as a bare object. The log tells them apart: the list is written as JSON with its "&"
// untouched, the other two as CQ code, where "a&b" becomes "a&amp;b".
TEST(Send, MessageFormsAndTheirLogLines) {
  testing::LogCapture log;
  auto caller = std::make_shared<FakeCaller>();
  auto ctx = contextFor(testing::GroupMessage(42, 7, "hi"), caller);
  run(ctx.SendChain({message::Text("a&b")}));
  run(ctx.Send(message::Message{message::Text("a&b")}));
  run(ctx.Send(message::Image("x.jpg")));
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  Json segment = {{"type", "text"}, {"data", {{"text", "a&b"}}}};
  EXPECT_EQ(reqs[0].Params["message"], Json::array({segment}));
  EXPECT_EQ(reqs[1].Params["message"], Json::array({segment}));
  EXPECT_EQ(reqs[2].Params["message"], (Json{{"type", "image"}, {"data", {{"file", "x.jpg"}}}}));

  // The pattern includes the group's id, and the count of three means one line for each send.
  auto lines = log.Matching("发送群消息(42): ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"(: [{"data":{"text":"a&b"},"type":"text"}] (id=1))"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(": a&amp;b (id=2)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(": [CQ:image,file=x.jpg] (id=3)"), std::string::npos) << lines[2];
}

// A list of segments is written once, for the log line, and the frame takes
// that text: the frame must be the one its params would give, in a group and
// in a private chat (whose id comes after the message).
TEST(Send, AFramesWrittenParamsAreThoseOfItsParams) {
  auto caller = std::make_shared<FakeCaller>();
  // 4200000000 does not fit a signed 32-bit integer and 9000000001 fits no 32-bit integer at all,
  // so a narrowed id would show in the written frame.
  auto group = contextFor(testing::GroupMessage(4200000000, 7, "hi"), caller);
  auto priv = contextFor(testing::PrivateMessage(9000000001, "hi"), caller);
  // Text that is hard to write as JSON: quotes, a newline, a backslash, a lone 0xE9 byte that is
  // not valid UTF-8, a multi-byte character, CQ brackets and an entity, then an empty text at the
  // end.
  std::vector<MessageSegment> segs = {message::Text("a \"q\"\n\\ caf\xe9 棠 [CQ:x]&amp;"),
                                      message::Image("x.jpg"), message::Text("")};
  run(group.SendChain(segs));
  run(priv.SendChain(segs));
  run(group.Send("plain"));
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const APIRequest& req : reqs) {
    APIRequest fromParams = req;
    // With ParamsText empty, SerializeRequest has to write the frame from Params, which gives the
    // text to compare with.
    fromParams.ParamsText.clear();
    auto [written, err] = SerializeRequest(req);
    auto [expected, err2] = SerializeRequest(fromParams);
    EXPECT_FALSE(err);
    EXPECT_FALSE(err2);
    EXPECT_EQ(written, expected) << req.Action;
  }
  // Without these two checks the comparison above could pass by comparing Params with itself. The
  // plain string send is compared too, but is not required to carry written text.
  EXPECT_FALSE(reqs[0].ParamsText.empty());
  EXPECT_FALSE(reqs[1].ParamsText.empty());
}

// One reply carries at most kMaxReplyText characters of text: the rest is
// cut with a mark, in every form a message takes.
TEST(BoundReply, CutsLongTextWithAMarkInEveryForm) {
  const std::string mark = kCutMark;
  auto chars = [](std::size_t n, const std::string& c) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += c;
    return out;
  };
  // The character takes three bytes in UTF-8, so a limit counted in bytes would already cut this
  // text at a third of its length.
  const std::string full = chars(kMaxReplyText, "棠");
  const std::string over = full + "多";
  auto text = [](const MessageValue& v) { return std::get<std::string>(v); };

  // CQ code text: codes are whole and do not count; an escape is one
  // character and is never split.
  EXPECT_EQ(text(BoundReply(full)), full);
  // One character over the limit: it is dropped and the mark follows. The mark itself comes on top
  // of the limit and takes no room from the text.
  EXPECT_EQ(text(BoundReply(over)), full + mark);
  // The closing code comes when the budget is already used up and still stays, since no text was
  // cut before it.
  EXPECT_EQ(text(BoundReply("[CQ:at,qq=1]" + full + "[CQ:face,id=1]")),
            "[CQ:at,qq=1]" + full + "[CQ:face,id=1]");
  // The "a"s leave room for one character. "&amp;" takes it whole, and "&#91;" is then one too
  // many and goes entirely.
  const std::string escapes = chars(kMaxReplyText - 1, "a") + "&amp;&#91;";
  EXPECT_EQ(text(BoundReply(escapes)), chars(kMaxReplyText - 1, "a") + "&amp;" + mark);
  // The 10000 bytes inside the code cost nothing. After its closing bracket "b" takes the last
  // place and "c" is cut.
  EXPECT_EQ(text(BoundReply(chars(kMaxReplyText - 1, "a") + "[CQ:image,file=" + chars(10000, "f") +
                            "]bc")),
            chars(kMaxReplyText - 1, "a") + "[CQ:image,file=" + chars(10000, "f") + "]b" + mark);
  // At the limit in bytes: whole; one byte more is one character too many.
  EXPECT_EQ(text(BoundReply(chars(kMaxReplyText, "a"))), chars(kMaxReplyText, "a"));
  EXPECT_EQ(text(BoundReply(chars(kMaxReplyText + 1, "a"))), chars(kMaxReplyText, "a") + mark);
  // A byte that is not UTF-8 counts as one character.
  EXPECT_EQ(text(BoundReply(chars(kMaxReplyText, "\xff") + "z")),
            chars(kMaxReplyText, "\xff") + mark);

  // Segments: the budget runs across the text segments; the segments after
  // the cut are left out.
  std::vector<message::MessageSegment> segs = {
      message::Text(chars(4000, "a")), message::Image("x.jpg"), message::Text(chars(1000, "b")),
      message::Image("y.jpg")};
  // The first text uses 4000 of the budget and the image none, so the "b"s get the rest. The sizes
  // need kMaxReplyText to lie between 4000 and 4999: below that the unsigned subtraction would
  // wrap round, above it the 1000 "b"s would fit and nothing would be cut.
  auto cut = std::get<std::vector<message::MessageSegment>>(BoundReply(segs));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].Data.Value("text"), chars(4000, "a"));
  EXPECT_EQ(cut[1].Type, "image");
  EXPECT_EQ(cut[2].Data.Value("text"), chars(kMaxReplyText - 4000, "b") + mark);
  // Texts that fill the budget exactly, across segments, stay whole; one
  // byte more cuts the last.
  std::vector<message::MessageSegment> exact = {message::Text(chars(4000, "a")),
                                                message::Image("x.jpg"),
                                                message::Text(chars(kMaxReplyText - 4000, "b"))};
  EXPECT_EQ(std::get<std::vector<message::MessageSegment>>(BoundReply(exact)), exact);
  // The budget is at zero when this segment is reached, so its text becomes the mark alone; the
  // segment is kept, which makes four.
  exact.push_back(message::Text("c"));
  auto over1 = std::get<std::vector<message::MessageSegment>>(BoundReply(exact));
  ASSERT_EQ(over1.size(), 4u);
  EXPECT_EQ(over1[3].Data.Value("text"), mark);
  // BoundReply gives back the same alternative it was given; std::get would throw if a Message
  // came back as a string or a list.
  auto msg = std::get<message::Message>(BoundReply(message::Message{message::Text(over)}));
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0].Data.Value("text"), full + mark);
  auto one = std::get<message::MessageSegment>(BoundReply(message::Text(over)));
  EXPECT_EQ(one.Data.Value("text"), full + mark);
  // Other segments are not text: left as they are.
  auto image = std::get<message::MessageSegment>(BoundReply(message::Image(chars(9000, "i"))));
  // The file name is longer than the text limit and comes back whole.
  EXPECT_EQ(image.Data.Value("file"), chars(9000, "i"));
}

// The test does not call BoundReply itself: SendChain has to apply the limit before the request
// reaches the caller. The text is 1048576 bytes long.
TEST(Send, ALongReplyGoesCut) {
  auto caller = std::make_shared<FakeCaller>();
  auto ctx = contextFor(testing::GroupMessage(42, 7, "hi"), caller);
  run(ctx.SendChain({message::Text(std::string(1u << 20, 'd'))}));
  auto reqs = caller->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Params["message"][0]["data"]["text"],
            std::string(kMaxReplyText, 'd') + kCutMark);
}

// A reply without message_id gives 0 and no send line, although the call itself succeeded. An id
// sent as the string "987" is read as the number 987.
TEST(Send, WithoutAMessageIDReturnsZeroAndLogsNoSend) {
  testing::LogCapture log;
  auto caller = std::make_shared<FakeCaller>([](const APIRequest&) { return ok(Json::object()); });
  auto ctx = contextFor(testing::GroupMessage(42, 7, "hi"), caller);
  EXPECT_EQ(run(ctx.SendGroupMessage(42, "x")), 0);
  EXPECT_TRUE(log.Matching("发送群消息").empty());

  auto stringID = std::make_shared<FakeCaller>([](const APIRequest&) {
    return ok(Json{{"message_id", "987"}});
  });
  Ctx ctx2(ctx.Event, stringID);
  EXPECT_EQ(run(ctx2.Send("x")), 987);
}

// Two kinds of failure. A refusal by the other side is logged with its code and wording and handed
// back as it came; an error from the caller itself leaves an empty response, from which the typed
// calls return zero or null values.
TEST(CallAction, LogsFailuresAndNeverThrows) {
  testing::LogCapture log;
  auto refused = std::make_shared<FakeCaller>([](const APIRequest&) {
    APIResponse rsp;
    rsp.Status = "failed";
    rsp.RetCode = 100;
    rsp.Msg = "BAD";
    rsp.Wording = "not allowed";
    rsp.Data = Json{{"x", 1}};
    return std::pair<APIResponse, MaybeError>{rsp, std::nullopt};
  });
  auto ctx = contextFor(testing::GroupMessage(42, 7, "hi"), refused);
  APIResponse rsp = run(ctx.CallAction("set_group_ban", Json::object()));
  EXPECT_EQ(rsp.RetCode, 100) << "returned unchanged";
  EXPECT_EQ(rsp.Data["x"], 1);
  auto lines = log.Matching("调用 API: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("[ERROR]: 调用 API: set_group_ban 时出现错误, RetCode: 100, Msg: BAD, Wording: "
                    "not allowed \n"),
      std::string::npos)
      << lines[0];

  // Here the log line shows the error's text where a refusal shows the action's name, and no code.
  // The three calls below log one such line each, hence the count of three.
  auto silent = std::make_shared<FakeCaller>([](const APIRequest&) {
    return std::pair<APIResponse, MaybeError>{APIResponse{}, Error{"timed out"}};
  });
  Ctx timedOut(ctx.Event, silent);
  EXPECT_EQ(run(timedOut.Send("x")), 0);
  EXPECT_TRUE(run(timedOut.GetLoginInfo()).is_null()) << "an empty data view";
  EXPECT_EQ(run(timedOut.GetGroupInfo(1, false)).ID, 0);
  EXPECT_EQ(log.Matching("[ERROR]: 调用 API: timed out 时出现错误: \n").size(), 3u);
}

TEST(TypedCalls, SendTheirActionsAndParametersWithJsonTypes) {
  // An empty object is the answer to every case, so this also runs the typed calls on replies that
  // lack the members they read, and the list calls on something that is no list.
  auto caller = std::make_shared<FakeCaller>([](const APIRequest&) { return ok(Json::object()); });
  auto ctx = contextFor(testing::GroupMessage(42, 7, "hi"), caller);
  struct Case {
    // The call's result is dropped; only the request it leaves in the caller is compared. Calls
    // without parameters expect Json::object(), because an empty Json{} would be null and not
    // equal to it.
    std::function<void()> call;
    std::string action;
    Json params;
  } cases[] = {
      {[&] { run(ctx.DeleteMessage(5)); }, "delete_msg", {{"message_id", 5}}},
      {[&] { run(ctx.GetForwardMessage(6)); }, "get_forward_msg", {{"id", 6}}},
      {[&] { run(ctx.SetGroupKick(1, 2, true)); },
       "set_group_kick",
       {{"group_id", 1}, {"user_id", 2}, {"reject_add_request", true}}},
      {[&] { run(ctx.SetGroupBan(1, 2, 600)); },
       "set_group_ban",
       {{"group_id", 1}, {"user_id", 2}, {"duration", 600}}},
      {[&] { run(ctx.SetGroupWholeBan(1, false)); },
       "set_group_whole_ban",
       {{"group_id", 1}, {"enable", false}}},
      {[&] { run(ctx.SetGroupAdmin(1, 2, true)); },
       "set_group_admin",
       {{"group_id", 1}, {"user_id", 2}, {"enable", true}}},
      {[&] { run(ctx.SetGroupAnonymous(1, true)); },
       "set_group_anonymous",
       {{"group_id", 1}, {"enable", true}}},
      {[&] { run(ctx.SetGroupCard(1, 2, "card")); },
       "set_group_card",
       {{"group_id", 1}, {"user_id", 2}, {"card", "card"}}},
      {[&] { run(ctx.SetGroupName(1, "name")); },
       "set_group_name",
       {{"group_id", 1}, {"group_name", "name"}}},
      {[&] { run(ctx.SetGroupLeave(1, true)); },
       "set_group_leave",
       {{"group_id", 1}, {"is_dismiss", true}}},
      {[&] { run(ctx.SetGroupSpecialTitle(1, 2, "t")); },
       "set_group_special_title",
       {{"group_id", 1}, {"user_id", 2}, {"special_title", "t"}}},
      {[&] { run(ctx.SetFriendAddRequest("f", true, "r")); },
       "set_friend_add_request",
       {{"flag", "f"}, {"approve", true}, {"remark", "r"}}},
      {[&] { run(ctx.SetGroupAddRequest("f", "add", false, "no")); },
       "set_group_add_request",
       {{"flag", "f"}, {"sub_type", "add"}, {"approve", false}, {"reason", "no"}}},
      {[&] { run(ctx.GetLoginInfo()); }, "get_login_info", Json::object()},
      {[&] { run(ctx.GetStrangerInfo(2, true)); },
       "get_stranger_info",
       {{"user_id", 2}, {"no_cache", true}}},
      {[&] { run(ctx.GetFriendList()); }, "get_friend_list", Json::object()},
      {[&] { run(ctx.GetGroupInfo(1, false)); },
       "get_group_info",
       {{"group_id", 1}, {"no_cache", false}}},
      {[&] { run(ctx.GetGroupList()); }, "get_group_list", Json::object()},
      {[&] { run(ctx.GetGroupMemberInfo(1, 2, true)); },
       "get_group_member_info",
       {{"group_id", 1}, {"user_id", 2}, {"no_cache", true}}},
      {[&] { run(ctx.GetGroupMemberList(1)); }, "get_group_member_list", {{"group_id", 1}}},
      {[&] { run(ctx.GetGroupHonorInfo(1, "talkative")); },
       "get_group_honor_info",
       {{"group_id", 1}, {"type", "talkative"}}},
      {[&] { run(ctx.GetRecord("a.amr", "mp3")); },
       "get_record",
       {{"file", "a.amr"}, {"out_format", "mp3"}}},
      {[&] { run(ctx.GetImage("a.image")); }, "get_image", {{"file", "a.image"}}},
      {[&] { run(ctx.GetVersionInfo()); }, "get_version_info", Json::object()},
      {[&] { run(ctx.SetGroupPortrait(1, "file:///a.png")); },
       "set_group_portrait",
       {{"group_id", 1}, {"file", "file:///a.png"}}},
      {[&] { run(ctx.OCRImage("img")); }, "ocr_image", {{"file", "img"}}},
      {[&] { run(ctx.SendGroupForwardMessage(1, message::Message{message::Text("t")})); },
       "send_group_forward_msg",
       {{"group_id", 1},
        {"messages", Json::array({{{"type", "text"}, {"data", {{"text", "t"}}}}})}}},
      {[&] { run(ctx.GetGroupSystemMessage()); }, "get_group_system_msg", Json::object()},
      {[&] { run(ctx.GetWordSlices("你好")); }, ".get_word_slices", {{"content", "你好"}}},
  };
  // Clearing first makes the single request counted below belong to this case, and the trace names
  // the action when a check fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    caller->Clear();
    c.call();
    auto reqs = caller->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Action, c.action);
    EXPECT_EQ(reqs[0].Params, c.params);
    EXPECT_TRUE(reqs[0].Params.is_object()) << "never null for typed calls";
  }
}

TEST(TypedCalls, GetMessageBuildsTheEngineRecord) {
  auto caller = std::make_shared<FakeCaller>([](const APIRequest&) {
    return ok(Json{{"message_id", 11},
                   {"message_type", "group"},
                   {"message", "hi[CQ:face,id=1]"},
                   {"sender", {{"user_id", 7}, {"nickname", "n"}}}});
  });
  Ctx ctx(detail::DecodeEvent(testing::GroupMessage(1, 7, "x")), caller);
  auto msg = run(ctx.GetMessage(11));
  EXPECT_EQ(msg.MessageId, 11);
  EXPECT_EQ(msg.MessageType, "group");
  ASSERT_TRUE(msg.Sender);
  EXPECT_EQ(msg.Sender->ID, 7);
  ASSERT_EQ(msg.Elements.size(), 2u);
  EXPECT_EQ(msg.Elements[1].Type, "face");

  auto noSender = std::make_shared<FakeCaller>([](const APIRequest&) {
    return ok(Json{{"message_id", 11}, {"message", "hi"}});
  });
  Ctx ctx2(ctx.Event, noSender);
  auto empty = run(ctx2.GetMessage(11));
  EXPECT_EQ(empty.MessageId, 0);
  EXPECT_TRUE(empty.Elements.empty());
  EXPECT_FALSE(empty.Sender);
}

TEST(TypedCalls, GetGroupInfoKeepsWhatDecodedBeforeABadMember) {
  auto caller = std::make_shared<FakeCaller>([](const APIRequest&) {
    return ok(Json{
        {"group_id", 5}, {"group_name", "g"}, {"member_count", "many"}, {"max_member_count", 9}});
  });
  Ctx ctx(detail::DecodeEvent(testing::GroupMessage(1, 7, "x")), caller);
  auto g = run(ctx.GetGroupInfo(5, true));
  EXPECT_EQ(g.ID, 5);
  EXPECT_EQ(g.Name, "g");
  EXPECT_EQ(g.MaxMemberCount, 9);
  EXPECT_EQ(g.MemberCount, 0);
}

// With no event Send has nowhere to answer and throws before a request is made: the first recorded
// request is the later one, with id 1. An event holding just a GroupID is then enough to send to
// that group.
TEST(Send, OutsideAnEventNeedsOneFirst) {
  auto caller = std::make_shared<FakeCaller>();
  Ctx ctx(nullptr, caller);
  EXPECT_THROW(run(ctx.Send("x")), std::logic_error);
  ctx.Event = std::make_shared<Event>();
  ctx.Event->GroupID = 9;
  EXPECT_EQ(run(ctx.Send("x")), 1);
  EXPECT_EQ(caller->Requests()[0].Params["group_id"], 9);
}

// A caller whose implementation is, or is not, on loopback.
class PlacedCaller final : public FakeCaller {
 public:
  explicit PlacedCaller(bool local) : local_(local) {}
  bool PeerOnLoopback() const override { return local_; }

 private:
  bool local_;
};

TEST(Media, TheModeAndWhereTheImplementationIsDecideHowAFileGoes) {
  const PlacedCaller local(true), remote(false);
  struct Case {
    MediaMode mode;
    bool local, remote, none;  // by path to each caller
  } cases[] = {
      {MediaMode::kAuto, true, false, false},
      {MediaMode::kFile, true, true, true},
      {MediaMode::kBase64, false, false, false},
  };
  for (const Case& c : cases) {
    testing::MediaScope scope({c.mode, 4u << 20});
    EXPECT_EQ(SendsFilesByPath(&local), c.local) << static_cast<int>(c.mode);
    EXPECT_EQ(SendsFilesByPath(&remote), c.remote) << static_cast<int>(c.mode);
    EXPECT_EQ(SendsFilesByPath(nullptr), c.none) << static_cast<int>(c.mode);
  }
  EXPECT_EQ(MediaModeNamed("base64"), MediaMode::kBase64);
  EXPECT_EQ(MediaModeNamed("BASE64"), std::nullopt);
}

// A file goes inline whole, read in pieces, up to the limit and not past it;
// a file that cannot be read is named with the reason.
TEST(Media, AFileGoesInlineUpToTheLimit) {
  testing::TempDir dir;
  std::string bytes(100'001, '\0');  // several pieces, the last one short
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  dir.Write("a.png", bytes);
  dir.Write("empty.png", "");
  std::filesystem::create_directory(dir.Path() / "sub");
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size())));
  struct Case {
    std::string file;
    std::size_t limit;
    std::string sent, error;
  } cases[] = {
      {"a.png", bytes.size(), "base64://" + encoded, ""},
      {"a.png", bytes.size() - 1, "",
       "a.png is 100001 bytes, over the 100000 bytes a file may have to be sent inline "
       "([onebot] media_limit)"},
      {"empty.png", 1024, "base64://", ""},
      {"missing.png", 1024, "", "cannot read missing.png: No such file or directory"},
      {"sub", 1024, "", "cannot read sub: not a regular file"},
  };
  for (const Case& c : cases) {
    testing::MediaScope scope({MediaMode::kBase64, c.limit});
    auto [sent, error] = run(InlineFile((dir.Path() / c.file).string()));
    EXPECT_EQ(sent, c.sent) << c.file << " " << c.limit;
    EXPECT_EQ(error ? error->Text : "", c.error) << c.file << " " << c.limit;
  }
}

}  // namespace
}  // namespace vantle
