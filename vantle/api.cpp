#include "vantle/api.h"

#include <fmt/format.h>

#include <stdexcept>

#include "vantle/detail/decode.h"
#include "vantle/log.h"
#include "vantle/text/text.h"

namespace vantle {

std::string MessageLogForm(const MessageValue& message) {
  struct {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const message::MessageSegment& seg) const { return seg.CQCode(); }
    std::string operator()(const message::Message& msg) const { return msg.CQString(); }
    std::string operator()(const std::vector<message::MessageSegment>& segs) const {
      Json j = Json::array();
      for (const auto& seg : segs) j.push_back(seg);
      return json::TextOf(j);
    }
  } form;
  return std::visit(form, message);
}

Json MessageJson(const MessageValue& message) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<message::MessageSegment>>) {
          Json j = Json::array();
          for (const auto& seg : v) j.push_back(seg);
          return j;
        } else {
          return Json(v);
        }
      },
      message);
}

namespace {

// The byte length of the character at s[i]: a byte that begins no valid
// sequence counts as one.
std::size_t charAt(std::string_view s, std::size_t i) {
  std::size_t n = text::Utf8SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// Plain text cut to budget characters; budget is what remains after it.
// True when it was cut.
bool cutText(std::string& s, std::size_t& budget) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (budget == 0) {
      s.resize(i);
      s += kCutMark;
      return true;
    }
    i += charAt(s, i);
    --budget;
  }
  return false;
}

// CQ code text: codes are kept whole and not counted; an escape ("&amp;")
// is one character.
bool cutCQText(std::string& s, std::size_t& budget) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 4, "[CQ:") == 0) {
      std::size_t end = s.find(']', i);
      i = end == std::string::npos ? s.size() : end + 1;
      continue;
    }
    if (budget == 0) {
      s.resize(i);
      s += kCutMark;
      return true;
    }
    std::size_t n = charAt(s, i);
    if (s[i] == '&') {
      std::size_t semi = s.find(';', i);
      if (semi != std::string::npos && semi - i <= 5) n = semi - i + 1;
    }
    i += n;
    --budget;
  }
  return false;
}

// Cuts the text segments of a list in order; the segments after a cut go.
template <class List>
void cutSegments(List& segments) {
  // A character is at least one byte: texts that fit in bytes are never
  // cut, and most replies are spared the counting and the copies.
  std::size_t bytes = 0;
  for (const auto& seg : segments) {
    if (seg.Type == "text") bytes += seg.Data.Value("text").size();
  }
  if (bytes <= kMaxReplyText) return;
  std::size_t budget = kMaxReplyText;
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (it->Type != "text") continue;
    std::string text = it->Data.Value("text");
    if (cutText(text, budget)) {
      it->Data.Set("text", std::move(text));
      segments.erase(std::next(it), segments.end());
      return;
    }
  }
}

}  // namespace

MessageValue BoundReply(MessageValue message) {
  struct {
    void operator()(std::string& text) const {
      if (text.size() <= kMaxReplyText) return;
      std::size_t budget = kMaxReplyText;
      cutCQText(text, budget);
    }
    void operator()(message::MessageSegment& seg) const {
      if (seg.Type != "text" || seg.Data.Value("text").size() <= kMaxReplyText) return;
      std::size_t budget = kMaxReplyText;
      std::string text = seg.Data.Value("text");
      if (cutText(text, budget)) seg.Data.Set("text", std::move(text));
    }
    void operator()(message::Message& msg) const { cutSegments(msg); }
    void operator()(std::vector<message::MessageSegment>& segs) const { cutSegments(segs); }
  } cut;
  std::visit(cut, message);
  return message;
}

namespace {

// What CallAction makes of a call's outcome, the same for a call that waited
// and for one whose answer came later.
APIResponse checked(const std::string& action, APIResponse response, MaybeError err) {
  if (err) {
    log::Error("调用 API: {} 时出现错误:", err->Text);
    return {};
  }
  if (response.RetCode != 0) {
    log::Error("调用 API: {} 时出现错误, RetCode: {}, Msg: {}, Wording: {}", action,
               response.RetCode, response.Msg, response.Wording);
  }
  return response;
}

// The typed calls are plain functions around CallAction.
Task<void> discard(Task<APIResponse> call) { co_await std::move(call); }
Task<Json> dataOf(Task<APIResponse> call) { co_return (co_await std::move(call)).Data; }

}  // namespace

Task<APIResponse> Ctx::CallAction(std::string action, Params params) {
  return call(APIRequest{std::move(action), std::move(params), 0});
}

Task<APIResponse> Ctx::CallQuietly(std::string action, Params params) {
  APIRequest request{std::move(action), std::move(params), 0};
  request.Quiet = true;
  return call(std::move(request));
}

Task<APIResponse> Ctx::call(APIRequest request) {
  if (!caller_) {
    log::Error("调用 API: {} 时出现错误:", "no connection");
    co_return APIResponse{};
  }
  std::string action = request.Action;
  auto [response, err] = co_await caller_->Call(std::move(request));
  co_return checked(action, std::move(response), std::move(err));
}

namespace {

int64_t sentID(const APIResponse& rsp, std::string_view kind, int64_t target,
               std::string_view logForm) {
  const Json* id = json::At(rsp.Data, "message_id");
  if (id == nullptr) return 0;
  int64_t n = json::Int(id);
  log::Info("发送{}({}): {} (id={})", kind, target, logForm, n);
  return n;
}

// The params of a send as SerializeRequest writes them: members by name,
// the message as already written.
std::string paramsText(std::string_view target, int64_t id, std::string_view message) {
  return target < std::string_view("message")
             ? fmt::format(R"({{"{}":{},"message":{}}})", target, id, message)
             : fmt::format(R"({{"message":{},"{}":{}}})", message, target, id);
}

const vantle::Event& targetOf(const Ctx& ctx) {
  // A context made outside any event must be given one before sending.
  if (!ctx.Event) throw std::logic_error("send without an event to answer");
  return *ctx.Event;
}

}  // namespace

Task<int64_t> Ctx::Send(MessageValue message) {
  const vantle::Event& e = targetOf(*this);
  if (e.GroupID != 0) co_return co_await SendGroupMessage(e.GroupID, std::move(message));
  co_return co_await SendPrivateMessage(e.UserID, std::move(message));
}

// The forms below hand on the task of the one they stand for rather than
// waiting for it in a frame of their own: a reply makes fewer frames.
Task<int64_t> Ctx::SendChain(std::vector<message::MessageSegment> segments) {
  return Send(std::move(segments));
}

Task<int64_t> Ctx::sendMessage(std::string action, const char* target, int64_t id,
                               std::string_view kind, MessageValue message) {
  message = BoundReply(std::move(message));
  Json body = MessageJson(message);
  // A list of segments is logged as its JSON: the one just built is written
  // out, not built a second time, and the frame takes the same text.
  const bool list = std::holds_alternative<std::vector<message::MessageSegment>>(message);
  std::string logForm = list ? json::TextOf(body) : MessageLogForm(message);
  APIRequest request{std::move(action), Params{{target, id}, {"message", std::move(body)}}, 0};
  if (list) request.ParamsText = paramsText(target, id, logForm);
  APIResponse rsp = co_await call(std::move(request));
  co_return sentID(rsp, kind, id, logForm);
}

Task<int64_t> Ctx::SendGroupMessage(int64_t groupID, MessageValue message) {
  return sendMessage("send_group_msg", "group_id", groupID, "群消息", std::move(message));
}

Task<int64_t> Ctx::SendPrivateMessage(int64_t userID, MessageValue message) {
  return sendMessage("send_private_msg", "user_id", userID, "私聊消息", std::move(message));
}

Task<void> Ctx::DeleteMessage(int64_t messageID) {
  return discard(CallAction("delete_msg", {{"message_id", messageID}}));
}

Task<vantle::Message> Ctx::GetMessage(int64_t messageID) {
  Params params{{"message_id", messageID}};
  auto rsp = co_await CallAction("get_msg", std::move(params));
  vantle::Message out;
  const Json* sender = json::At(rsp.Data, "sender");
  auto user = std::make_shared<User>();
  if (sender == nullptr || !detail::DecodeUser(*sender, *user)) co_return out;
  if (const Json* m = json::At(rsp.Data, "message")) out.Elements = message::ParseMessageValue(*m);
  out.MessageId = json::GetInt(rsp.Data, "message_id");
  out.MessageType = json::GetText(rsp.Data, "message_type");
  out.Sender = std::move(user);
  co_return out;
}

Task<Json> Ctx::GetForwardMessage(int64_t id) {
  return dataOf(CallAction("get_forward_msg", {{"id", id}}));
}

Task<void> Ctx::SetGroupKick(int64_t groupID, int64_t userID, bool rejectAddRequest) {
  return discard(CallAction(
      "set_group_kick",
      {{"group_id", groupID}, {"user_id", userID}, {"reject_add_request", rejectAddRequest}}));
}

Task<void> Ctx::SetGroupBan(int64_t groupID, int64_t userID, int64_t duration) {
  return discard(CallAction("set_group_ban",
                            {{"group_id", groupID}, {"user_id", userID}, {"duration", duration}}));
}

Task<void> Ctx::SetGroupWholeBan(int64_t groupID, bool enable) {
  return discard(CallAction("set_group_whole_ban", {{"group_id", groupID}, {"enable", enable}}));
}

Task<void> Ctx::SetGroupAdmin(int64_t groupID, int64_t userID, bool enable) {
  return discard(CallAction("set_group_admin",
                            {{"group_id", groupID}, {"user_id", userID}, {"enable", enable}}));
}

Task<void> Ctx::SetGroupAnonymous(int64_t groupID, bool enable) {
  return discard(CallAction("set_group_anonymous", {{"group_id", groupID}, {"enable", enable}}));
}

Task<void> Ctx::SetGroupCard(int64_t groupID, int64_t userID, std::string card) {
  return discard(CallAction(
      "set_group_card", {{"group_id", groupID}, {"user_id", userID}, {"card", std::move(card)}}));
}

Task<void> Ctx::SetGroupName(int64_t groupID, std::string name) {
  return discard(
      CallAction("set_group_name", {{"group_id", groupID}, {"group_name", std::move(name)}}));
}

Task<void> Ctx::SetGroupLeave(int64_t groupID, bool dismiss) {
  return discard(CallAction("set_group_leave", {{"group_id", groupID}, {"is_dismiss", dismiss}}));
}

Task<void> Ctx::SetGroupSpecialTitle(int64_t groupID, int64_t userID, std::string title) {
  return discard(CallAction(
      "set_group_special_title",
      {{"group_id", groupID}, {"user_id", userID}, {"special_title", std::move(title)}}));
}

Task<void> Ctx::SetFriendAddRequest(std::string flag, bool approve, std::string remark) {
  return discard(
      CallAction("set_friend_add_request",
                 {{"flag", std::move(flag)}, {"approve", approve}, {"remark", std::move(remark)}}));
}

Task<void> Ctx::SetGroupAddRequest(std::string flag, std::string subType, bool approve,
                                   std::string reason) {
  return discard(CallAction("set_group_add_request", {{"flag", std::move(flag)},
                                                      {"sub_type", std::move(subType)},
                                                      {"approve", approve},
                                                      {"reason", std::move(reason)}}));
}

Task<Json> Ctx::GetLoginInfo() { return dataOf(CallAction("get_login_info", Json::object())); }

Task<Json> Ctx::GetStrangerInfo(int64_t userID, bool noCache) {
  return dataOf(CallAction("get_stranger_info", {{"user_id", userID}, {"no_cache", noCache}}));
}

Task<Json> Ctx::GetFriendList() { return dataOf(CallAction("get_friend_list", Json::object())); }

Task<vantle::Group> Ctx::GetGroupInfo(int64_t groupID, bool noCache) {
  Params params{{"group_id", groupID}, {"no_cache", noCache}};
  auto rsp = co_await CallAction("get_group_info", std::move(params));
  vantle::Group group;
  detail::DecodeGroup(rsp.Data, group);  // a failure keeps what was decoded before it
  co_return group;
}

Task<Json> Ctx::GetGroupList() { return dataOf(CallAction("get_group_list", Json::object())); }

Task<Json> Ctx::GetGroupMemberInfo(int64_t groupID, int64_t userID, bool noCache) {
  return dataOf(CallAction("get_group_member_info",
                           {{"group_id", groupID}, {"user_id", userID}, {"no_cache", noCache}}));
}

Task<Json> Ctx::GetGroupMemberList(int64_t groupID) {
  return dataOf(CallAction("get_group_member_list", {{"group_id", groupID}}));
}

Task<Json> Ctx::GetGroupHonorInfo(int64_t groupID, std::string type) {
  return dataOf(
      CallAction("get_group_honor_info", {{"group_id", groupID}, {"type", std::move(type)}}));
}

Task<Json> Ctx::GetRecord(std::string file, std::string outFormat) {
  return dataOf(
      CallAction("get_record", {{"file", std::move(file)}, {"out_format", std::move(outFormat)}}));
}

Task<Json> Ctx::GetImage(std::string file) {
  return dataOf(CallAction("get_image", {{"file", std::move(file)}}));
}

Task<Json> Ctx::GetVersionInfo() { return dataOf(CallAction("get_version_info", Json::object())); }

Task<void> Ctx::SetGroupPortrait(int64_t groupID, std::string file) {
  return discard(
      CallAction("set_group_portrait", {{"group_id", groupID}, {"file", std::move(file)}}));
}

Task<Json> Ctx::OCRImage(std::string image) {
  return dataOf(CallAction("ocr_image", {{"file", std::move(image)}}));
}

Task<Json> Ctx::SendGroupForwardMessage(int64_t groupID, message::Message messages) {
  return dataOf(
      CallAction("send_group_forward_msg", {{"group_id", groupID}, {"messages", messages}}));
}

Task<Json> Ctx::GetGroupSystemMessage() {
  return dataOf(CallAction("get_group_system_msg", Json::object()));
}

Task<Json> Ctx::GetWordSlices(std::string content) {
  return dataOf(CallAction(".get_word_slices", {{"content", std::move(content)}}));
}

}  // namespace vantle
