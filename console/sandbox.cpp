#include "console/sandbox.h"

#include <chrono>
#include <string_view>

#include "console/reply.h"
#include "console/routes.h"
#include "vantle/async.h"
#include "vantle/detail/dispatch.h"
#include "vantle/engine.h"
#include "vantle/message/message.h"
#include "vantle/text/text.h"

namespace vantle::console {
namespace {

using nlohmann::json;

// Counts over all chats together, since a member is a pair of group and user.
constexpr std::size_t kMaxMembers = 1024;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The page's number of an engine group; a group outside the sandbox's (a
// forward to a real group number) keeps its own.
int64_t pageGroup(int64_t group) {
  // Undoes the shift made in Say: page group 3 enters the engine as kSandboxGroupBase + 3 and
  // comes back as 3.
  return group > kSandboxGroupBase ? group - kSandboxGroupBase : group;
}

// Ids may come as numbers or as decimal text, so 42 and "42" both give 42. Whatever is missing or
// unreadable gives 0, which sendsToGroup takes as no group.
int64_t intParam(const json& params, const char* key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  if (it == params.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return text::ParseInt64(it->get<std::string>()).value_or(0);
  return 0;
}

// Only a JSON true counts; 1 and "true" read as false.
bool boolParam(const json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// The message of a send as OneBot array segments; auto_escape sends a
// string as plain text.
json segmentsOf(const json& params) {
  // The conditional yields a temporary copy, which the reference keeps alive to the end of the
  // function. A missing message becomes null.
  const json& message =
      params.is_object() && params.contains("message") ? params["message"] : json();
  message::Message parsed;
  if (message.is_string() && boolParam(params, "auto_escape")) {
    parsed.push_back(message::Text(message.get<std::string>()));
  } else {
    parsed = message::ParseMessageValue(message);
  }
  json out = json::array();
  to_json(out, parsed);
  return out;
}

APIResponse ok(json data) {
  APIResponse rsp;
  rsp.Status = "ok";
  rsp.Data = std::move(data);
  return rsp;
}

bool isSend(std::string_view action) {
  return action == "send_msg" || action == "send_group_msg" || action == "send_private_msg";
}

// A send's chat: a private one unless it names a group.
bool sendsToGroup(const APIRequest& request) {
  if (request.Action == "send_group_msg") return true;
  if (request.Action == "send_private_msg") return false;
  // What is left is send_msg: a textual message_type decides, and without one a group_id other
  // than 0 does.
  const json& p = request.Params;
  if (p.is_object() && p.contains("message_type") && p["message_type"].is_string()) {
    return p["message_type"] == "group";
  }
  return intParam(p, "group_id") != 0;
}

std::string botNickName() {
  const auto& names = RunningConfig().NickName;
  return names.empty() ? std::string("沙盒") : names.front();
}

}  // namespace

// Returns the number given to the entry. Number and place are taken under one lock, so entries_
// stays in rising order of seq. The dump replaces invalid UTF-8 instead of throwing, as a plugin's
// call may carry any bytes.
int64_t Sandbox::record(json entry) {
  int64_t seq = 0;
  json published;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
    entry["seq"] = seq;
    entry["time_ms"] = nowMs();
    // Kept as text: a parsed tree takes several times the room on the board.
    std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    // Counted before the text is moved away; the same size is taken off when the entry is dropped.
    bytes_ += text.size();
    entries_.emplace_back(seq, std::move(text));
    published = std::move(entry);
    // Drops the oldest until both limits hold but spares the newest, so a single entry larger than
    // limits_.Bytes is still kept.
    while (entries_.size() > 1 && (entries_.size() > limits_.Entries || bytes_ > limits_.Bytes)) {
      bytes_ -= entries_.front().second.size();
      entries_.pop_front();
    }
  }
  // Outside the lock, and on the loop where pushes are made: a caller may
  // answer a plugin's call from another thread.
  if (loop::InLoop()) {
    Publish("sandbox", published);
  } else {
    loop::Post([published = std::move(published)] { Publish("sandbox", published); });
  }
  return seq;
}

// A page hands next back as since to get only what is newer: with 5 to 7 kept, since 5 gives 6 and
// 7, and next is 7. Entries already dropped are left out without an error.
json Sandbox::Since(int64_t since) const {
  std::lock_guard lock(mu_);
  json entries = json::array();
  for (const auto& [seq, text] : entries_) {
    if (seq > since) entries.push_back(json::parse(text));
  }
  return json{{"entries", std::move(entries)}, {"next", seq_}};
}

int64_t Sandbox::Say(const SandboxSay& say) {
  const bool inGroup = say.Group != 0;
  const int64_t group = inGroup ? kSandboxGroupBase + say.Group : 0;
  int64_t messageId = 0;
  {
    std::lock_guard lock(mu_);
    messageId = ++messageId_;
    // Bounded: one page may speak as any number of users.
    const std::pair<int64_t, int64_t> key{group, say.User};
    if (members_.size() >= kMaxMembers && !members_.contains(key)) members_.erase(members_.begin());
    members_[key] = Member{say.NickName, inGroup ? say.Role : std::string()};
  }
  json sender = {{"user_id", say.User}, {"nickname", say.NickName}, {"sex", "unknown"}, {"age", 0}};
  json event = {{"time", nowMs() / 1000},  {"self_id", kSandboxSelfId},
                {"post_type", "message"},  {"message_id", messageId},
                {"user_id", say.User},     {"message", say.Text},
                {"raw_message", say.Text}, {"font", 0}};
  if (inGroup) {
    sender["card"] = "";
    sender["role"] = say.Role;
    sender["title"] = "";
    sender["area"] = "";
    sender["level"] = "";
    event["message_type"] = "group";
    event["sub_type"] = "normal";
    event["group_id"] = group;
    event["anonymous"] = nullptr;
  } else {
    event["message_type"] = "private";
    event["sub_type"] = "friend";
  }
  event["sender"] = std::move(sender);

  json segments = json::array();
  to_json(segments, message::ParseMessageFromString(say.Text));
  const int64_t seq = record(json{{"kind", "in"},
                                  {"group", say.Group},
                                  {"user", say.User},
                                  {"text", say.Text},
                                  {"segments", std::move(segments)}});
  vantle::detail::Frame frame;
  frame.Text = event.dump();
  frame.Value = std::move(event);
  vantle::detail::processEvent(std::move(frame), shared_from_this());
  return seq;
}

// Looks for someone who has spoken through Say, then for the bot, and else makes up a plain member
// named by number. The group is the engine's number, and private speakers are found under 0.
json Sandbox::memberInfo(int64_t group, int64_t user) const {
  std::lock_guard lock(mu_);
  Member known{std::to_string(user), "member"};
  if (auto it = members_.find({group, user}); it != members_.end()) {
    known = it->second;
  } else if (user == kSandboxSelfId) {
    known = {botNickName(), "member"};
  }
  // A speaker may have left the nickname empty; user 42 is then called "42".
  if (known.NickName.empty()) known.NickName = std::to_string(user);
  return json{{"group_id", group}, {"user_id", user},     {"nickname", known.NickName},
              {"card", ""},        {"sex", "unknown"},    {"age", 0},
              {"area", ""},        {"level", ""},         {"role", known.Role},
              {"title", ""},       {"unfriendly", false}, {"card_changeable", true}};
}

// Records each request and answers it at once. Every path returns status ok and no error, so a
// plugin never sees a call fail here.
std::pair<APIResponse, MaybeError> Sandbox::CallApi(APIRequest request) {
  const json& p = request.Params;
  const int64_t group = intParam(p, "group_id");
  const int64_t user = intParam(p, "user_id");
  if (isSend(request.Action)) {
    const bool toGroup = sendsToGroup(request);
    int64_t messageId = 0;
    {
      std::lock_guard lock(mu_);
      // Say draws on the same counter, so incoming and sent messages never share an id.
      messageId = ++messageId_;
    }
    record(json{{"kind", "out"},
                {"group", toGroup ? pageGroup(group) : 0},
                {"user", toGroup ? kSandboxSelfId : user},
                {"action", request.Action},
                {"params", p.is_null() ? json::object() : p},
                {"segments", segmentsOf(p)}});
    return {ok(json{{"message_id", messageId}}), std::nullopt};
  }

  record(json{{"kind", "call"},
              {"group", pageGroup(group)},
              {"user", user},
              {"action", request.Action},
              {"params", p.is_null() ? json::object() : p}});
  const std::string& action = request.Action;
  if (action == "get_login_info") {
    return {ok(json{{"user_id", kSandboxSelfId}, {"nickname", botNickName()}}), std::nullopt};
  }
  if (action == "get_group_member_info") {
    return {ok(memberInfo(group, user)), std::nullopt};
  }
  if (action == "get_stranger_info") {
    // Strangers are looked up as private speakers, so a nickname used only in a group is not
    // found.
    json info = memberInfo(0, user);
    return {
        ok(json{{"user_id", user}, {"nickname", info["nickname"]}, {"sex", "unknown"}, {"age", 0}}),
        std::nullopt};
  }
  if (action == "get_group_info") {
    int64_t count = 0;
    {
      std::lock_guard lock(mu_);
      // Counts those who have spoken in this group; the bot is added below, so two speakers give
      // 3.
      for (const auto& [key, member] : members_) count += key.first == group ? 1 : 0;
    }
    return {ok(json{{"group_id", group},
                    {"group_name", "沙盒群 " + std::to_string(pageGroup(group))},
                    {"member_count", count + 1},
                    {"max_member_count", 200}}),
            std::nullopt};
  }
  // The admin calls (delete_msg, set_group_ban, ...) and anything else:
  // recorded above and answered as done.
  const bool list = action.size() > 5 && action.ends_with("_list");
  // A name such as get_group_list gets an empty array, so that a caller can loop over it; others
  // get an empty object.
  return {ok(list ? json::array() : json::object()), std::nullopt};
}

// Checks the fields in turn and stops at the first fault. An empty string means the say is
// complete; with a fault it may be half filled, so the string is looked at first. An absent role
// or nickname keeps its default.
std::pair<SandboxSay, std::string> CheckSay(const json& body) {
  SandboxSay say;
  if (!body.is_object()) return {say, "the body must be a JSON object"};
  auto integer = [&](const char* key, int64_t low, int64_t high, int64_t& out) -> std::string {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) {
      return std::string(key) + " must be a whole number";
    }
    // Unsigned values past int64 are refused, not wrapped.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) {
      return std::string(key) + " must be from " + std::to_string(low) + " to " +
             std::to_string(high);
    }
    // The value now fits an int64, but the lower bound is still to be tested: user 0 is below 1
    // and refused.
    out = it->get<int64_t>();
    if (out < low || out > high) {
      return std::string(key) + " must be from " + std::to_string(low) + " to " +
             std::to_string(high);
    }
    return {};
  };
  if (auto e = integer("group", 0, kSandboxMaxGroup, say.Group); !e.empty()) return {say, e};
  if (auto e = integer("user", 1, kSandboxMaxUser, say.User); !e.empty()) return {say, e};

  auto role = body.find("role");
  if (role != body.end()) {
    if (!role->is_string() || (*role != "member" && *role != "admin" && *role != "owner")) {
      return {say, "role must be member, admin or owner"};
    }
    say.Role = role->get<std::string>();
  }
  auto nick = body.find("nickname");
  if (nick != body.end() && !nick->is_null()) {
    if (!nick->is_string()) return {say, "nickname must be a text"};
    say.NickName = nick->get<std::string>();
    // Measured in bytes, not characters; a Chinese character usually takes three in UTF-8.
    if (say.NickName.size() > kSandboxMaxNickName) {
      return {say, "nickname is longer than " + std::to_string(kSandboxMaxNickName) + " bytes"};
    }
  }
  auto text = body.find("text");
  if (text == body.end() || !text->is_string()) return {say, "text must be a text"};
  say.Text = text->get<std::string>();
  if (say.Text.empty()) return {say, "text is empty"};
  if (say.Text.size() > kSandboxMaxText) {
    return {say, "text is longer than " + std::to_string(kSandboxMaxText) + " bytes"};
  }
  return {say, {}};
}

// A refusal of CheckSay said for a person; the refusal stays the code.
std::string SayMessage(const std::string& error) {
  auto field = [](std::string_view name) -> std::string {
    if (name == "group") return "群号";
    if (name == "user") return "QQ";
    if (name == "nickname") return "昵称";
    if (name == "text") return "消息";
    return std::string(name);
  };
  const std::string name = error.substr(0, error.find(' '));
  if (auto at = error.find(" must be from "); at != std::string::npos) {
    std::string range = error.substr(at + 14);
    if (auto to = range.find(" to "); to != std::string::npos) {
      return field(name) + "必须是 " + range.substr(0, to) + " 到 " + range.substr(to + 4) +
             " 之间的数字";
    }
  }
  if (error.ends_with(" must be a whole number")) return field(name) + "必须是数字";
  if (auto at = error.find(" is longer than "); at != std::string::npos) {
    return field(name) + "太长 (最多 " + error.substr(at + 16, error.find(' ', at + 16) - at - 16) +
           " 字节)";
  }
  if (error == "role must be member, admin or owner") return "身份只能是成员、管理员或群主";
  if (error == "nickname must be a text") return "昵称有误";
  if (error == "text must be a text" || error == "text is empty") return "请输入消息";
  if (error == "the body must be a JSON object") return "请求格式有误";
  return error;
}

void AddSandboxRoutes(std::shared_ptr<Sandbox> sandbox) {
  AddApi("POST", "/api/sandbox/say", [sandbox](ApiRequest request) -> Task<ApiReply> {
    auto [say, error] = CheckSay(request.Body);
    if (!error.empty()) co_return detail::Error(400, error, SayMessage(error));
    const int64_t seq = sandbox->Say(say);
    co_return ApiReply{200, json{{"seq", seq}}};
  });
  AddApi("GET", "/api/sandbox", [sandbox](ApiRequest request) -> Task<ApiReply> {
    int64_t since = 0;
    if (auto it = request.Query.find("since"); it != request.Query.end()) {
      auto parsed = text::ParseInt64(it->second);
      if (!parsed || *parsed < 0) {
        co_return detail::Error(400, "since must be a whole number from 0",
                                "序号必须是 0 或更大的整数");
      }
      since = *parsed;
    }
    co_return ApiReply{200, sandbox->Since(since)};
  });
}

}  // namespace vantle::console
