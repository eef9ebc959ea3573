#include "vantle/api.h"

#include <stdexcept>

#include "vantle/decode.h"
#include "vantle/log.h"
#include "vantle/stage.h"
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
      return j.dump(-1, ' ', false, Json::error_handler_t::replace);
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
      std::size_t budget = kMaxReplyText;
      cutCQText(text, budget);
    }
    void operator()(message::MessageSegment& seg) const {
      if (seg.Type != "text") return;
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

}  // namespace

APIResponse Ctx::CallAction(std::string action, Params params) {
  MayBlock();
  if (!caller_) {
    log::Error("调用 API: {} 时出现错误:", "no connection");
    return {};
  }
  APIRequest request{action, std::move(params), 0};
  auto [response, err] = caller_->CallApi(std::move(request));
  return checked(action, std::move(response), std::move(err));
}

namespace {

int64_t sentID(const APIResponse& rsp, std::string_view kind, int64_t target,
               const MessageValue& message) {
  const Json* id = json::At(rsp.Data, "message_id");
  if (id == nullptr) return 0;
  int64_t n = json::Int(id);
  log::Info("发送{}({}): {} (id={})", kind, target, MessageLogForm(message), n);
  return n;
}

const vantle::Event& targetOf(const Ctx& ctx) {
  // A context made outside any event must be given one before sending.
  if (!ctx.Event) throw std::logic_error("send without an event to answer");
  return *ctx.Event;
}

}  // namespace

int64_t Ctx::Send(MessageValue message) {
  const vantle::Event& e = targetOf(*this);
  if (e.GroupID != 0) return SendGroupMessage(e.GroupID, std::move(message));
  return SendPrivateMessage(e.UserID, std::move(message));
}

int64_t Ctx::SendChain(std::vector<message::MessageSegment> segments) {
  return Send(std::move(segments));
}

int64_t Ctx::sendMessage(std::string action, const char* target, int64_t id, std::string_view kind,
                         MessageValue message) {
  message = BoundReply(std::move(message));
  Params params{{target, id}, {"message", MessageJson(message)}};
  if (!InQuickHandler())
    return sentID(CallAction(std::move(action), std::move(params)), kind, id, message);
  // A quick handler on the reading thread: the send is queued and its line
  // logged when the answer comes.
  if (!caller_) {
    log::Error("调用 API: {} 时出现错误:", "no connection");
    return 0;
  }
  APIRequest request{action, std::move(params), 0};
  caller_->PostApi(std::move(request),
                   [action = std::move(action), kind, id, message = std::move(message)](
                       APIResponse rsp, MaybeError err) {
                     sentID(checked(action, std::move(rsp), std::move(err)), kind, id, message);
                   });
  return 0;
}

int64_t Ctx::SendGroupMessage(int64_t groupID, MessageValue message) {
  return sendMessage("send_group_msg", "group_id", groupID, "群消息", std::move(message));
}

int64_t Ctx::SendPrivateMessage(int64_t userID, MessageValue message) {
  return sendMessage("send_private_msg", "user_id", userID, "私聊消息", std::move(message));
}

void Ctx::DeleteMessage(int64_t messageID) {
  CallAction("delete_msg", {{"message_id", messageID}});
}

vantle::Message Ctx::GetMessage(int64_t messageID) {
  auto rsp = CallAction("get_msg", {{"message_id", messageID}});
  vantle::Message out;
  const Json* sender = json::At(rsp.Data, "sender");
  auto user = std::make_shared<User>();
  if (sender == nullptr || !DecodeUser(*sender, *user)) return out;
  if (const Json* m = json::At(rsp.Data, "message")) out.Elements = message::ParseMessageValue(*m);
  out.MessageId = json::GetInt(rsp.Data, "message_id");
  out.MessageType = json::GetText(rsp.Data, "message_type");
  out.Sender = std::move(user);
  return out;
}

Json Ctx::GetForwardMessage(int64_t id) { return CallAction("get_forward_msg", {{"id", id}}).Data; }

void Ctx::SetGroupKick(int64_t groupID, int64_t userID, bool rejectAddRequest) {
  CallAction(
      "set_group_kick",
      {{"group_id", groupID}, {"user_id", userID}, {"reject_add_request", rejectAddRequest}});
}

void Ctx::SetGroupBan(int64_t groupID, int64_t userID, int64_t duration) {
  CallAction("set_group_ban", {{"group_id", groupID}, {"user_id", userID}, {"duration", duration}});
}

void Ctx::SetGroupWholeBan(int64_t groupID, bool enable) {
  CallAction("set_group_whole_ban", {{"group_id", groupID}, {"enable", enable}});
}

void Ctx::SetGroupAdmin(int64_t groupID, int64_t userID, bool enable) {
  CallAction("set_group_admin", {{"group_id", groupID}, {"user_id", userID}, {"enable", enable}});
}

void Ctx::SetGroupAnonymous(int64_t groupID, bool enable) {
  CallAction("set_group_anonymous", {{"group_id", groupID}, {"enable", enable}});
}

void Ctx::SetGroupCard(int64_t groupID, int64_t userID, std::string card) {
  CallAction("set_group_card",
             {{"group_id", groupID}, {"user_id", userID}, {"card", std::move(card)}});
}

void Ctx::SetGroupName(int64_t groupID, std::string name) {
  CallAction("set_group_name", {{"group_id", groupID}, {"group_name", std::move(name)}});
}

void Ctx::SetGroupLeave(int64_t groupID, bool dismiss) {
  CallAction("set_group_leave", {{"group_id", groupID}, {"is_dismiss", dismiss}});
}

void Ctx::SetGroupSpecialTitle(int64_t groupID, int64_t userID, std::string title) {
  CallAction("set_group_special_title",
             {{"group_id", groupID}, {"user_id", userID}, {"special_title", std::move(title)}});
}

void Ctx::SetFriendAddRequest(std::string flag, bool approve, std::string remark) {
  CallAction("set_friend_add_request",
             {{"flag", std::move(flag)}, {"approve", approve}, {"remark", std::move(remark)}});
}

void Ctx::SetGroupAddRequest(std::string flag, std::string subType, bool approve,
                             std::string reason) {
  CallAction("set_group_add_request", {{"flag", std::move(flag)},
                                       {"sub_type", std::move(subType)},
                                       {"approve", approve},
                                       {"reason", std::move(reason)}});
}

Json Ctx::GetLoginInfo() { return CallAction("get_login_info", Json::object()).Data; }

Json Ctx::GetStrangerInfo(int64_t userID, bool noCache) {
  return CallAction("get_stranger_info", {{"user_id", userID}, {"no_cache", noCache}}).Data;
}

Json Ctx::GetFriendList() { return CallAction("get_friend_list", Json::object()).Data; }

vantle::Group Ctx::GetGroupInfo(int64_t groupID, bool noCache) {
  auto rsp = CallAction("get_group_info", {{"group_id", groupID}, {"no_cache", noCache}});
  vantle::Group group;
  DecodeGroup(rsp.Data, group);  // a failure keeps what was decoded before it
  return group;
}

Json Ctx::GetGroupList() { return CallAction("get_group_list", Json::object()).Data; }

Json Ctx::GetGroupMemberInfo(int64_t groupID, int64_t userID, bool noCache) {
  return CallAction("get_group_member_info",
                    {{"group_id", groupID}, {"user_id", userID}, {"no_cache", noCache}})
      .Data;
}

Json Ctx::GetGroupMemberList(int64_t groupID) {
  return CallAction("get_group_member_list", {{"group_id", groupID}}).Data;
}

Json Ctx::GetGroupHonorInfo(int64_t groupID, std::string type) {
  return CallAction("get_group_honor_info", {{"group_id", groupID}, {"type", std::move(type)}})
      .Data;
}

Json Ctx::GetRecord(std::string file, std::string outFormat) {
  return CallAction("get_record", {{"file", std::move(file)}, {"out_format", std::move(outFormat)}})
      .Data;
}

Json Ctx::GetImage(std::string file) {
  return CallAction("get_image", {{"file", std::move(file)}}).Data;
}

Json Ctx::GetVersionInfo() { return CallAction("get_version_info", Json::object()).Data; }

void Ctx::SetGroupPortrait(int64_t groupID, std::string file) {
  CallAction("set_group_portrait", {{"group_id", groupID}, {"file", std::move(file)}});
}

Json Ctx::OCRImage(std::string image) {
  return CallAction("ocr_image", {{"file", std::move(image)}}).Data;
}

Json Ctx::SendGroupForwardMessage(int64_t groupID, message::Message messages) {
  return CallAction("send_group_forward_msg", {{"group_id", groupID}, {"messages", messages}}).Data;
}

Json Ctx::GetGroupSystemMessage() {
  return CallAction("get_group_system_msg", Json::object()).Data;
}

Json Ctx::GetWordSlices(std::string content) {
  return CallAction(".get_word_slices", {{"content", std::move(content)}}).Data;
}

}  // namespace vantle
