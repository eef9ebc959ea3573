/*
 * Keeps a small chat world in memory and plays the server side of a bot protocol on it. Control
 * enters two ways: perform looks an action name up in the handler table and runs that member
 * function, while methods such as groupMessage, memberLeave or friendRequest change the world and
 * return the event a bot would see. Both share one state, so a message made by an event can be
 * fetched or recalled by an action, and a request's flag can be answered later. Handlers report
 * errors by throwing Failure, which perform turns into a response; the event methods throw
 * std::invalid_argument for bad input.
 */
#include "tools/onebot-sim/tables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "vantle/message/message.h"

namespace onebot_sim::detail {

namespace {

namespace msg = vantle::message;

// An action that cannot be carried out; becomes a "failed" response.
struct Failure {
  // perform copies the three fields in this order into the Outcome it returns, with null data.
  int64_t RetCode;
  std::string Msg;
  std::string Wording;
};

// In seconds: 30 * 24 * 3600 = 2592000. setGroupBan cuts longer durations down to this.
constexpr int64_t kLongestBan = 30 * 24 * 3600;

// time() rather than system_clock, whose call libstdc++ makes with a 32-bit
// time_t on 32-bit targets.
int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Returned, not thrown, so that call sites read "throw badParam(key)" and the compiler sees that
// the path ends there.
Failure badParam(std::string_view key) {
  return {1400, "BAD_PARAM", "参数 " + std::string(key) + " 缺失或无效"};
}

// Treats a missing key, an explicit null and a params value that is not an object alike: all give
// nullptr. The pointer refers into p, so p must outlive it.
const Json* param(const Json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing and unreadable values fail the same way, with BAD_PARAM naming the key.
int64_t needInt(const Json& p, const char* key) {
  const Json* v = param(p, key);
  std::optional<int64_t> n = v ? ReadInt(*v) : std::nullopt;
  if (!n) throw badParam(key);
  return *n;
}

// The fallback stands in only for a missing or null value. One that is present but unreadable,
// such as "abc", throws instead of quietly becoming the default.
int64_t optInt(const Json& p, const char* key, int64_t fallback) {
  const Json* v = param(p, key);
  if (!v) return fallback;
  std::optional<int64_t> n = ReadInt(*v);
  if (!n) throw badParam(key);
  return *n;
}

// Same rule as optInt: the fallback covers absence, not a malformed value. Several handlers call
// this and drop the result, just to reject a malformed flag.
bool optBool(const Json& p, const char* key, bool fallback) {
  const Json* v = param(p, key);
  if (!v) return fallback;
  std::optional<bool> b = ReadBool(*v);
  if (!b) throw badParam(key);
  return *b;
}

// Numbers and booleans are accepted as their JSON text, so 123 gives "123" and true gives "true".
// Arrays and objects throw. An empty string is returned as a present value, which needText then
// refuses.
std::optional<std::string> optText(const Json& p, const char* key) {
  const Json* v = param(p, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) return v->dump();
  throw badParam(key);
}

// An empty string counts as missing here, unlike in optText.
std::string needText(const Json& p, const char* key) {
  std::optional<std::string> t = optText(p, key);
  if (!t || t->empty()) throw badParam(key);
  return *t;
}

// A message value as CQ code text: a string as it is (or escaped when it is
// to be taken literally), segments in their CQ form.
std::string cqText(const Json& m, bool autoEscape, const char* key) {
  // autoEscape matters only for the string form; segments are already structured, so they are
  // always parsed.
  std::string text;
  if (m.is_string()) {
    text = autoEscape ? msg::EscapeCQText(m.get<std::string>()) : m.get<std::string>();
  } else if (m.is_array()) {
    text = msg::ParseMessageValue(m).CQString();
  } else if (m.is_object()) {
    // A lone segment object is wrapped in a one-element array, so it takes the same path as a
    // segment list.
    text = msg::ParseMessageValue(Json::array({m})).CQString();
  } else {
    throw badParam(key);
  }
  // Checked after conversion, so an empty string and a segment list that yields no text are both
  // refused.
  if (text.empty()) throw Failure{100, "EMPTY_MSG_ERROR", "消息为空"};
  return text;
}

}  // namespace

// Accepts integers, whole floats and decimal strings: 3.0 and "3" give 3, while 3.5, "3x", "" and
// true give nullopt.
std::optional<int64_t> ReadInt(const Json& v) {
  // Must come before the is_number_integer test, which also holds for unsigned values. Without the
  // range check, 9223372036854775808 would turn negative in the cast.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies below the int64_t maximum of about 9.22e18, which keeps the cast in range.
    // NaN fails the trunc comparison because it is unequal to itself, and infinity fails the
    // bound.
    if (std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check rejects trailing characters, as in "12a", where from_chars stops early but
    // still reports success. A number too large for int64_t is caught by ec.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

// Any nonzero number is true. Strings must match exactly, case included, so "True" gives nullopt
// and the callers above turn that into BAD_PARAM.
std::optional<bool> ReadBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1" || s == "yes") return true;
    if (s == "false" || s == "0" || s == "no") return false;
  }
  return std::nullopt;
}

Tables::Tables(World world) : world_(std::move(world)) {}

// Built once, on the first call, and shared by all instances, since it holds member function
// pointers rather than bound objects. A new action needs an entry here to be reachable through
// perform.
const std::map<std::string, Tables::Handler, std::less<>>& Tables::handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"send_msg", &Tables::sendMsg},
      {"send_group_msg", &Tables::sendGroupMsg},
      {"send_private_msg", &Tables::sendPrivateMsg},
      {"delete_msg", &Tables::deleteMsg},
      {"get_msg", &Tables::getMsg},
      {"get_forward_msg", &Tables::getForwardMsg},
      {"send_group_forward_msg", &Tables::sendGroupForwardMsg},
      {"send_private_forward_msg", &Tables::sendPrivateForwardMsg},
      {"set_group_kick", &Tables::setGroupKick},
      {"set_group_ban", &Tables::setGroupBan},
      {"set_group_whole_ban", &Tables::setGroupWholeBan},
      {"set_group_admin", &Tables::setGroupAdmin},
      {"set_group_anonymous", &Tables::setGroupAnonymous},
      {"set_group_card", &Tables::setGroupCard},
      {"set_group_name", &Tables::setGroupName},
      {"set_group_leave", &Tables::setGroupLeave},
      {"set_group_special_title", &Tables::setGroupSpecialTitle},
      {"set_friend_add_request", &Tables::setFriendAddRequest},
      {"set_group_add_request", &Tables::setGroupAddRequest},
      {"get_login_info", &Tables::getLoginInfo},
      {"get_stranger_info", &Tables::getStrangerInfo},
      {"get_friend_list", &Tables::getFriendList},
      {"get_group_info", &Tables::getGroupInfo},
      {"get_group_list", &Tables::getGroupList},
      {"get_group_member_info", &Tables::getGroupMemberInfo},
      {"get_group_member_list", &Tables::getGroupMemberList},
      {"get_group_honor_info", &Tables::getGroupHonorInfo},
      {"get_record", &Tables::getRecord},
      {"get_image", &Tables::getImage},
      {"get_version_info", &Tables::getVersionInfo},
      {"get_status", &Tables::getStatus},
      {"can_send_image", &Tables::canSend},
      {"can_send_record", &Tables::canSend},
      {"set_group_portrait", &Tables::setGroupPortrait},
      {"ocr_image", &Tables::ocrImage},
      {"get_group_system_msg", &Tables::getGroupSystemMsg},
      {".get_word_slices", &Tables::getWordSlices},
  };
  return table;
}

// Runs one action and appends the notices it caused. Only Failure and JSON exceptions become
// responses; anything else a handler throws passes through to the caller.
Outcome Tables::perform(const Action& action, std::vector<Json>& notices) {
  auto it = handlers().find(action.Name);
  if (it == handlers().end()) return {1404, "API_NOT_FOUND", "API不存在", nullptr};
  // Handlers write to this local list, so an action that throws halfway leaves the caller's
  // notices untouched.
  std::vector<Json> raised;
  try {
    Outcome out;
    out.Data = (this->*(it->second))(action.Params, raised);
    // With the switch off, the action still changes the tables; just its notices are dropped.
    if (actionNotices_) {
      for (Json& n : raised) notices.push_back(std::move(n));
    }
    return out;
  } catch (const Failure& f) {
    return {f.RetCode, f.Msg, f.Wording, nullptr};
  } catch (const Json::exception& e) {
    return {1400, "BAD_PARAM", e.what(), nullptr};
  }
}

// Events.

Json Tables::complete(Json event) const {
  if (!event.is_object()) return event;
  if (!event.contains("time")) event["time"] = nowSeconds();
  if (!event.contains("self_id")) event["self_id"] = world_.SelfId;
  return event;
}

Json Tables::lifecycle() const {
  return complete(
      {{"post_type", "meta_event"}, {"meta_event_type", "lifecycle"}, {"sub_type", "connect"}});
}

Json Tables::heartbeat(int64_t intervalMs) const {
  return complete({{"post_type", "meta_event"},
                   {"meta_event_type", "heartbeat"},
                   {"status", {{"online", true}, {"good", true}}},
                   {"interval", intervalMs}});
}

// Members are copied in after the common fields, so a member with the same key replaces the common
// value.
Json Tables::notice(std::string type, Json members) const {
  Json n = complete({{"post_type", "notice"}, {"notice_type", std::move(type)}});
  for (auto& [k, v] : members.items()) n[k] = v;
  return n;
}

// Records a message as if the member had just sent it and returns its id with the event. The group
// and the member must exist. The id stays usable in get_msg, delete_msg and forward nodes.
std::pair<int64_t, Json> Tables::groupMessage(int64_t group, int64_t user, std::string_view cq) {
  GroupTable* g = world_.FindGroup(group);
  if (!g) throw std::invalid_argument("no group " + std::to_string(group));
  Member* m = g->FindMember(user);
  if (!m) {
    throw std::invalid_argument("no member " + std::to_string(user) + " in group " +
                                std::to_string(group));
  }
  int64_t now = nowSeconds();
  // get_group_honor_info picks its talkative member by this time.
  m->LastSentTime = now;
  int64_t id = nextMessageId_++;
  Json sender = groupSender(*m);
  // The sender is copied here because the event below takes it by move. The stored copy is a
  // snapshot: a later change of card or role does not alter old messages.
  messages_[id] = {id, true, group, 0, sender, now, std::string(cq)};
  rememberImages(cq);
  Json event = {{"time", now},
                {"self_id", world_.SelfId},
                {"post_type", "message"},
                {"message_type", "group"},
                {"sub_type", "normal"},
                {"message_id", id},
                {"group_id", group},
                {"user_id", user},
                {"anonymous", nullptr},
                {"message", cq},
                {"raw_message", cq},
                {"font", 0},
                {"sender", std::move(sender)}};
  return {id, std::move(event)};
}

// Unlike groupMessage, this accepts a user the tables do not know and marks the message "other".
std::pair<int64_t, Json> Tables::privateMessage(int64_t user, std::string_view cq) {
  std::string subType = "other";
  // Friendship is tested first, so a friend who also shares a group with the bot gets "friend",
  // not "group".
  if (world_.FindFriend(user)) {
    subType = "friend";
  } else if (std::any_of(world_.Groups.begin(), world_.Groups.end(),
                         [&](const GroupTable& g) { return g.FindMember(user) != nullptr; })) {
    subType = "group";
  }
  int64_t now = nowSeconds();
  int64_t id = nextMessageId_++;
  Json sender = privateSender(user);
  messages_[id] = {id, false, 0, user, sender, now, std::string(cq)};
  rememberImages(cq);
  Json event = {{"time", now},
                {"self_id", world_.SelfId},
                {"post_type", "message"},
                {"message_type", "private"},
                {"sub_type", subType},
                {"message_id", id},
                {"user_id", user},
                {"message", cq},
                {"raw_message", cq},
                {"font", 0},
                {"sender", std::move(sender)}};
  return {id, std::move(event)};
}

// A group of 0 means a private poke, which carries sender_id in place of group_id. Neither user is
// looked up, and the tables do not change.
Json Tables::poke(int64_t group, int64_t user, int64_t target) const {
  Json n = complete({{"post_type", "notice"},
                     {"notice_type", "notify"},
                     {"sub_type", "poke"},
                     {"user_id", user},
                     {"target_id", target}});
  if (group != 0) {
    n["group_id"] = group;
  } else {
    n["sender_id"] = user;
  }
  return n;
}

// Adds a member to a known group and returns the matching notice. Joining twice throws, which
// keeps a user id from appearing twice in Members.
Json Tables::memberJoin(int64_t group, int64_t user, std::string nickname) {
  GroupTable* g = world_.FindGroup(group);
  if (!g) throw std::invalid_argument("no group " + std::to_string(group));
  if (g->FindMember(user)) {
    throw std::invalid_argument(std::to_string(user) + " is already in group " +
                                std::to_string(group));
  }
  Member m;
  m.UserId = user;
  // With no nickname given, the id's digits stand in: user 42 is called "42".
  m.Nickname = nickname.empty() ? std::to_string(user) : std::move(nickname);
  m.JoinTime = nowSeconds();
  g->Members.push_back(std::move(m));
  // The user is a current member again, so the remembered record of the earlier stay is dropped.
  former_.erase({group, user});
  return notice(
      "group_increase",
      {{"sub_type", "approve"}, {"group_id", group}, {"operator_id", 0}, {"user_id", user}});
}

Json Tables::memberLeave(int64_t group, int64_t user, bool kicked) {
  GroupTable* g = world_.FindGroup(group);
  if (!g) throw std::invalid_argument("no group " + std::to_string(group));
  const Member* m = g->FindMember(user);
  if (!m) {
    throw std::invalid_argument("no member " + std::to_string(user) + " in group " +
                                std::to_string(group));
  }
  // Someone who leaves is their own operator. For a kick it is the group's owner, or 0 if no
  // member has that role.
  int64_t operatorId = user;
  if (kicked) {
    auto owner = std::find_if(g->Members.begin(), g->Members.end(),
                              [](const Member& x) { return x.Role == "owner"; });
    operatorId = owner == g->Members.end() ? 0 : owner->UserId;
  }
  std::string subType = !kicked ? "leave" : user == world_.SelfId ? "kick_me" : "kick";
  // The record is copied before the erase below, which invalidates m. get_group_member_info can
  // still answer from this copy.
  former_[{group, user}] = *m;
  // When the bot itself is kicked, the whole group goes, since the bot no longer sees it. The
  // subtraction turns the pointer into an index, which relies on g pointing into world_.Groups.
  // After either erase g and m must not be used, so the notice is built from the parameters.
  if (user == world_.SelfId && kicked) {
    world_.Groups.erase(world_.Groups.begin() + (g - world_.Groups.data()));
  } else {
    g->Members.erase(g->Members.begin() + (m - g->Members.data()));
  }
  return notice(
      "group_decrease",
      {{"sub_type", subType}, {"group_id", group}, {"operator_id", operatorId}, {"user_id", user}});
}

// Leaves a pending request behind and returns the flag that set_friend_add_request needs to answer
// it. Ids are shared with group requests, so flags of the two kinds never collide: id 3 gives
// "flag-3".
std::pair<std::string, Json> Tables::friendRequest(int64_t user, std::string nickname,
                                                   std::string comment) {
  int64_t id = nextRequestId_++;
  std::string flag = "flag-" + std::to_string(id);
  Json event = complete({{"post_type", "request"},
                         {"request_type", "friend"},
                         {"user_id", user},
                         {"comment", comment},
                         {"flag", flag}});
  // Comes after the event is built, because the comment is moved from here. The nickname is not in
  // the event; it is kept for the friend entry made on approval.
  requests_[flag] = {true, "", 0, user, std::move(nickname), std::move(comment), id};
  return {flag, std::move(event)};
}

// Leaves a pending group request, either a user asking to join or an invitation to the bot, and
// returns its flag with the event.
std::pair<std::string, Json> Tables::groupRequest(int64_t group, int64_t user, std::string nickname,
                                                  std::string comment, std::string subType) {
  if (subType != "add" && subType != "invite") {
    throw std::invalid_argument("group request sub type is add or invite, not " + subType);
  }
  // Only a join request needs a known group. An invitation may name an unknown one, which
  // setGroupAddRequest creates on approval.
  if (subType == "add" && !world_.FindGroup(group)) {
    throw std::invalid_argument("no group " + std::to_string(group));
  }
  int64_t id = nextRequestId_++;
  std::string flag = "flag-" + std::to_string(id);
  Json event = complete({{"post_type", "request"},
                         {"request_type", "group"},
                         {"sub_type", subType},
                         {"group_id", group},
                         {"user_id", user},
                         {"comment", comment},
                         {"flag", flag}});
  requests_[flag] = {false, subType, group, user, std::move(nickname), std::move(comment), id};
  return {flag, std::move(event)};
}

// Lookups and records.

GroupTable& Tables::needGroup(int64_t group) {
  GroupTable* g = world_.FindGroup(group);
  if (!g) throw Failure{100, "GROUP_NOT_FOUND", "群聊不存在"};
  return *g;
}

// As with needGroup, the reference lasts only until the group's member list changes.
Member& Tables::needMember(GroupTable& group, int64_t user) {
  Member* m = group.FindMember(user);
  if (!m) throw Failure{100, "MEMBER_NOT_FOUND", "群员不存在"};
  return *m;
}

// Checks the bot's own role, as actions are carried out in its name. A bot that is not in the
// group is refused just like an ordinary member.
void Tables::needManager(const GroupTable& group) const {
  const Member* self = group.FindMember(world_.SelfId);
  if (!self || (self->Role != "owner" && self->Role != "admin")) {
    throw Failure{102, "PERMISSION_DENIED", "机器人不是群管理员"};
  }
}

// Takes the group separately because the member may be a remembered one from former_ that is no
// longer in its list.
Json Tables::memberJson(const GroupTable& group, const Member& m) const {
  return {{"group_id", group.GroupId},
          {"user_id", m.UserId},
          {"nickname", m.Nickname},
          {"card", m.Card},
          {"sex", m.Sex},
          {"age", m.Age},
          {"area", m.Area},
          {"join_time", m.JoinTime},
          {"last_sent_time", m.LastSentTime},
          {"level", m.Level},
          {"role", m.Role},
          {"unfriendly", false},
          {"title", m.Title},
          {"title_expire_time", 0},
          {"card_changeable", true},
          {"shut_up_timestamp", m.ShutUpTimestamp}};
}

Json Tables::groupJson(const GroupTable& g) const {
  return {{"group_id", g.GroupId},
          {"group_name", g.GroupName},
          {"group_memo", ""},
          {"group_create_time", 0},
          {"group_level", 0},
          {"member_count", static_cast<int64_t>(g.Members.size())},
          {"max_member_count", g.MaxMemberCount}};
}

// Used both for the message event and for the copy kept in messages_, so get_msg shows the same
// sender the event did.
Json Tables::groupSender(const Member& m) const {
  return {{"user_id", m.UserId}, {"nickname", m.Nickname}, {"card", m.Card},
          {"sex", m.Sex},        {"age", m.Age},           {"area", m.Area},
          {"level", m.Level},    {"role", m.Role},         {"title", m.Title}};
}

// Sex and age come from the first group that has the user. A user found in no group gets "unknown"
// and 0.
Json Tables::privateSender(int64_t user) const {
  std::string nickname = world_.DisplayName(0, user);
  std::string sex = "unknown";
  int32_t age = 0;
  for (const GroupTable& g : world_.Groups) {
    if (const Member* m = g.FindMember(user)) {
      sex = m->Sex;
      age = m->Age;
      break;
    }
  }
  return {{"user_id", user}, {"nickname", nickname}, {"sex", sex}, {"age", age}};
}

// A missing or null message reports EMPTY_MSG_ERROR, the same as one that turns out empty, and not
// BAD_PARAM.
std::string Tables::messageText(const Json& p) const {
  const Json* m = param(p, "message");
  if (!m) throw Failure{100, "EMPTY_MSG_ERROR", "消息为空"};
  return cqText(*m, optBool(p, "auto_escape", false), "message");
}

// Runs on received and sent text alike, so get_image can find both. The file name is the key, so a
// later image with the same name replaces the earlier one.
void Tables::rememberImages(std::string_view cq) {
  for (const msg::MessageSegment& s : msg::ParseMessageFromString(cq)) {
    if (s.Type != "image") continue;
    const std::string& file = s.Data.Value("file");
    const std::string& url = s.Data.Value("url");
    // Without a url the file value itself is stored, so get_image still has something to return.
    if (!file.empty()) images_[file] = url.empty() ? file : url;
  }
}

// The common path for plain and forwarded group messages. It checks whether the bot may speak
// before taking an id, so a refused send leaves no gap in the numbering and no record.
int64_t Tables::storeGroupSend(GroupTable& group, std::string text) {
  Member* self = group.FindMember(world_.SelfId);
  int64_t now = nowSeconds();
  // A personal ban ends by itself once the clock reaches the timestamp. The whole-group ban stops
  // the bot only while its role is "member"; an owner or admin may still speak.
  if (self && (self->ShutUpTimestamp > now || (group.WholeBan && self->Role == "member"))) {
    throw Failure{100, "SEND_MSG_API_ERROR", "消息发送失败: 机器人被禁言"};
  }
  // A bot that is not in the member list can still send; its sender then holds just the id and
  // nickname.
  Json sender = self ? groupSender(*self)
                     : Json{{"user_id", world_.SelfId}, {"nickname", world_.SelfNickname}};
  if (self) self->LastSentTime = now;
  int64_t id = nextMessageId_++;
  // Must precede the next statement, which moves the text away.
  rememberImages(text);
  messages_[id] = {id, true, group.GroupId, 0, std::move(sender), now, std::move(text)};
  return id;
}

// The bot can write only to friends and to users it shares a group with. Others fail before an id
// is taken.
int64_t Tables::storePrivateSend(int64_t user, std::string text) {
  bool known = world_.FindFriend(user) ||
               std::any_of(world_.Groups.begin(), world_.Groups.end(),
                           [&](const GroupTable& g) { return g.FindMember(user) != nullptr; });
  if (!known) throw Failure{100, "SEND_MSG_API_ERROR", "消息发送失败: 对方不是好友或群成员"};
  int64_t id = nextMessageId_++;
  rememberImages(text);
  Json sender = {{"user_id", world_.SelfId}, {"nickname", world_.SelfNickname}};
  messages_[id] = {id, false, 0, user, std::move(sender), nowSeconds(), std::move(text)};
  return id;
}

// The text is stored in CQ form, so message and raw_message are equal whatever form it was sent
// in. group_id appears for group messages only.
Json Tables::storedJson(const Stored& s) const {
  Json j = {
      {"message_id", s.Id}, {"real_id", s.Id},      {"message_type", s.Group ? "group" : "private"},
      {"group", s.Group},   {"time", s.Time},       {"sender", s.Sender},
      {"message", s.Text},  {"raw_message", s.Text}};
  if (s.Group) j["group_id"] = s.GroupId;
  return j;
}

// Messages.

Json Tables::sendMsg(const Json& p, std::vector<Json>& n) {
  std::string type = optText(p, "message_type").value_or("");
  if (type == "group" || (type.empty() && param(p, "group_id"))) return sendGroupMsg(p, n);
  if (type == "private" || (type.empty() && param(p, "user_id"))) return sendPrivateMsg(p, n);
  throw badParam("message_type");
}

Json Tables::sendGroupMsg(const Json& p, std::vector<Json>&) {
  // The group is resolved before the message is read, so an unknown group is reported even when
  // the message is empty too.
  GroupTable& g = needGroup(needInt(p, "group_id"));
  return {{"message_id", storeGroupSend(g, messageText(p))}};
}

Json Tables::sendPrivateMsg(const Json& p, std::vector<Json>&) {
  int64_t user = needInt(p, "user_id");
  // The message text is built before the recipient is checked, so an empty message is reported
  // first.
  return {{"message_id", storePrivateSend(user, messageText(p))}};
}

// Recalls a message, whether the bot or someone else sent it, after which get_msg no longer finds
// it.
Json Tables::deleteMsg(const Json& p, std::vector<Json>& n) {
  int64_t id = needInt(p, "message_id");
  auto it = messages_.find(id);
  if (it == messages_.end()) throw Failure{100, "MSG_NOT_FOUND", "消息不存在"};
  const Stored& s = it->second;
  // The author comes from the stored sender rather than the member list, so this works after the
  // author has left the group.
  int64_t sender = ReadInt(s.Sender.value("user_id", Json(0))).value_or(0);
  if (s.Group) {
    n.push_back(notice("group_recall", {{"group_id", s.GroupId},
                                        {"user_id", sender},
                                        {"operator_id", world_.SelfId},
                                        {"message_id", id}}));
  } else {
    n.push_back(notice("friend_recall", {{"user_id", s.Peer}, {"message_id", id}}));
  }
  // Last, because s refers into this entry and the notices above read from it.
  messages_.erase(it);
  return nullptr;
}

Json Tables::getMsg(const Json& p, std::vector<Json>&) {
  auto it = messages_.find(needInt(p, "message_id"));
  if (it == messages_.end()) throw Failure{100, "MSG_NOT_FOUND", "消息不存在"};
  return storedJson(it->second);
}

// Turns the "messages" list into the form getForwardMsg returns. A node either points to a stored
// message by id or carries its own content; with both, the id wins. One bad node fails the whole
// call.
Json Tables::forwardNodes(const Json& p) {
  const Json* messages = param(p, "messages");
  if (!messages || !messages->is_array() || messages->empty()) throw badParam("messages");
  Json nodes = Json::array();
  int64_t now = nowSeconds();
  for (const Json& node : *messages) {
    if (!node.is_object() || node.value("type", "") != "node") throw badParam("messages");
    const Json data = node.value("data", Json::object());
    if (const Json* ref = param(data, "id")) {
      std::optional<int64_t> id = ReadInt(*ref);
      auto it = id ? messages_.find(*id) : messages_.end();
      if (it == messages_.end()) throw Failure{100, "MSG_NOT_FOUND", "消息不存在"};
      // The text and sender are copied, so recalling the original later does not change the
      // forward.
      nodes.push_back({{"content", it->second.Text},
                       {"sender",
                        {{"nickname", it->second.Sender.value("nickname", "")},
                         {"user_id", it->second.Sender.value("user_id", Json(0))}}},
                       {"time", it->second.Time}});
      continue;
    }
    // "name" takes precedence over "nickname", and "uin" over "user_id". The second choice is read
    // even when the first is present, so a malformed one still fails the call.
    std::string name = optText(data, "name").value_or(optText(data, "nickname").value_or(""));
    int64_t uin = optInt(data, "uin", optInt(data, "user_id", 0));
    const Json* content = param(data, "content");
    if (!content) throw badParam("content");
    nodes.push_back({{"content", cqText(*content, false, "content")},
                     {"sender", {{"nickname", name}, {"user_id", uin}}},
                     {"time", now}});
  }
  return nodes;
}

Json Tables::sendGroupForwardMsg(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  // Built before anything is stored, so a bad node leaves no half-made message behind.
  Json nodes = forwardNodes(p);
  // The text must contain the message's own id, which is known only after storing. A placeholder
  // goes in first and is then replaced: id 7 gives "[CQ:forward,id=7]".
  int64_t id = storeGroupSend(g, "[CQ:forward]");
  messages_[id].Text = "[CQ:forward,id=" + std::to_string(id) + "]";
  // Stored under the message id, so message_id and forward_id are the same number, the latter as a
  // string.
  forwards_[id] = std::move(nodes);
  return {{"message_id", id}, {"forward_id", std::to_string(id)}};
}

Json Tables::sendPrivateForwardMsg(const Json& p, std::vector<Json>&) {
  int64_t user = needInt(p, "user_id");
  // As for groups: nodes first, then a placeholder message, then the text with its id.
  Json nodes = forwardNodes(p);
  int64_t id = storePrivateSend(user, "[CQ:forward]");
  messages_[id].Text = "[CQ:forward,id=" + std::to_string(id) + "]";
  forwards_[id] = std::move(nodes);
  return {{"message_id", id}, {"forward_id", std::to_string(id)}};
}

Json Tables::getForwardMsg(const Json& p, std::vector<Json>&) {
  // "id" is preferred over "message_id". Either works, since forwards are keyed by message id, and
  // needInt also reads the string form handed out as forward_id.
  int64_t id = param(p, "id") ? needInt(p, "id") : needInt(p, "message_id");
  auto it = forwards_.find(id);
  if (it == forwards_.end()) throw Failure{100, "MSG_NOT_FOUND", "消息不存在"};
  return {{"messages", it->second}};
}

// Group management.

Json Tables::setGroupKick(const Json& p, std::vector<Json>& n) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  Member& m = needMember(g, needInt(p, "user_id"));
  if (m.Role == "owner" || m.UserId == world_.SelfId) {
    throw Failure{102, "PERMISSION_DENIED", "不能踢出群主或自己"};
  }
  // Read only to reject a malformed value, and done before the member list is touched.
  optBool(p, "reject_add_request", false);
  // Copied because m refers into Members: after the erase it would name the next member or none.
  int64_t user = m.UserId;
  former_[{g.GroupId, user}] = m;
  g.Members.erase(g.Members.begin() + (&m - g.Members.data()));
  n.push_back(notice("group_decrease", {{"sub_type", "kick"},
                                        {"group_id", g.GroupId},
                                        {"operator_id", world_.SelfId},
                                        {"user_id", user}}));
  return nullptr;
}

// Sets or lifts a ban on one member. The limits on the target are those of setGroupKick.
Json Tables::setGroupBan(const Json& p, std::vector<Json>& n) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  Member& m = needMember(g, needInt(p, "user_id"));
  if (m.Role == "owner" || m.UserId == world_.SelfId) {
    throw Failure{102, "PERMISSION_DENIED", "不能禁言群主或自己"};
  }
  // The default is 1800 seconds. Clamping turns 3456000 (40 days) into 2592000 and -5 into 0, and
  // the notice reports the clamped value.
  int64_t duration = std::clamp<int64_t>(optInt(p, "duration", 30 * 60), 0, kLongestBan);
  // Stored as an absolute end time. A duration of 0 clears it and makes the notice a "lift_ban".
  m.ShutUpTimestamp = duration > 0 ? nowSeconds() + duration : 0;
  n.push_back(notice("group_ban", {{"sub_type", duration > 0 ? "ban" : "lift_ban"},
                                   {"group_id", g.GroupId},
                                   {"operator_id", world_.SelfId},
                                   {"user_id", m.UserId},
                                   {"duration", duration}}));
  return nullptr;
}

Json Tables::setGroupWholeBan(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  // Takes effect in storeGroupSend, and defaults to switching the ban on when "enable" is absent.
  g.WholeBan = optBool(p, "enable", true);
  return nullptr;
}

Json Tables::setGroupAdmin(const Json& p, std::vector<Json>& n) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  Member& m = needMember(g, needInt(p, "user_id"));
  // The owner's role stays fixed, which memberLeave relies on to find the operator of a kick.
  if (m.Role == "owner") throw Failure{102, "PERMISSION_DENIED", "不能改变群主的身份"};
  bool enable = optBool(p, "enable", true);
  m.Role = enable ? "admin" : "member";
  n.push_back(notice(
      "group_admin",
      {{"sub_type", enable ? "set" : "unset"}, {"group_id", g.GroupId}, {"user_id", m.UserId}}));
  return nullptr;
}

Json Tables::setGroupAnonymous(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  g.Anonymous = optBool(p, "enable", true);
  return nullptr;
}

// The bot may change its own card without being a manager; another member's card needs that role.
// A missing card clears it.
Json Tables::setGroupCard(const Json& p, std::vector<Json>& n) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  Member& m = needMember(g, needInt(p, "user_id"));
  if (m.UserId != world_.SelfId) needManager(g);
  std::string card = optText(p, "card").value_or("");
  // A notice is raised only for a real change. It must be built before the move below, while the
  // old and new cards both still hold their text.
  if (card != m.Card) {
    n.push_back(notice("group_card", {{"group_id", g.GroupId},
                                      {"user_id", m.UserId},
                                      {"card_new", card},
                                      {"card_old", m.Card}}));
  }
  m.Card = std::move(card);
  return nullptr;
}

Json Tables::setGroupName(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  // needText throws before the assignment, so an empty or missing name leaves the old one in
  // place.
  g.GroupName = needText(p, "group_name");
  return nullptr;
}

// Removes the whole group from the bot's world, not just the bot's membership.
Json Tables::setGroupLeave(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  optBool(p, "is_dismiss", false);
  // Copied because g no longer names this group once the list has been erased from.
  int64_t group = g.GroupId;
  world_.Groups.erase(world_.Groups.begin() + (&g - world_.Groups.data()));
  // The records of former members go too; their keys are pairs of group id and user id.
  std::erase_if(former_, [&](const auto& e) { return e.first.first == group; });
  return nullptr;
}

Json Tables::setGroupSpecialTitle(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  Member& m = needMember(g, needInt(p, "user_id"));
  // Checked for a valid number only; the title itself is stored without an end time.
  optInt(p, "duration", -1);
  m.Title = optText(p, "special_title").value_or("");
  return nullptr;
}

Json Tables::setFriendAddRequest(const Json& p, std::vector<Json>& n) {
  auto it = requests_.find(needText(p, "flag"));
  // A group request's flag counts as not found here, so each kind can be answered only through its
  // own action.
  if (it == requests_.end() || !it->second.Friend) {
    throw Failure{100, "FLAG_NOT_FOUND", "请求不存在或已处理"};
  }
  // Moved out before the erase, which destroys the entry. With the entry gone, the same flag
  // cannot be answered twice.
  Request r = std::move(it->second);
  requests_.erase(it);
  bool approve = optBool(p, "approve", true);
  std::string remark = optText(p, "remark").value_or("");
  // A user who is already a friend is not added again and raises no notice.
  if (approve && !world_.FindFriend(r.UserId)) {
    world_.Friends.push_back({r.UserId, r.Nickname, std::move(remark)});
    n.push_back(notice("friend_add", {{"user_id", r.UserId}}));
  }
  return nullptr;
}

Json Tables::setGroupAddRequest(const Json& p, std::vector<Json>& n) {
  auto it = requests_.find(needText(p, "flag"));
  if (it == requests_.end() || it->second.Friend) {
    throw Failure{100, "FLAG_NOT_FOUND", "请求不存在或已处理"};
  }
  const Request& pending = it->second;
  // "sub_type" takes precedence over "type". If both are absent or empty, the kind is not checked.
  std::string subType = optText(p, "sub_type").value_or(optText(p, "type").value_or(""));
  if (!subType.empty() && subType != pending.SubType) throw badParam("sub_type");
  // Only join requests need manager rights; for an invitation the bot need not be in the group
  // yet. This and the sub_type check come before the removal below, so failing either leaves the
  // request pending.
  if (pending.SubType == "add") needManager(needGroup(pending.GroupId));
  // From here on pending is a dangling reference, so the rest uses r.
  Request r = std::move(it->second);
  requests_.erase(it);
  optText(p, "reason");
  // A refusal ends here: the request is gone, with no change to the group and no notice.
  if (!optBool(p, "approve", true)) return nullptr;
  if (r.SubType == "add") {
    GroupTable& g = needGroup(r.GroupId);
    // The user may have joined by memberJoin while the request was pending, and must not be listed
    // twice.
    if (!g.FindMember(r.UserId)) {
      Member m;
      m.UserId = r.UserId;
      m.Nickname = r.Nickname.empty() ? std::to_string(r.UserId) : r.Nickname;
      m.JoinTime = nowSeconds();
      g.Members.push_back(std::move(m));
    }
    n.push_back(notice("group_increase", {{"sub_type", "approve"},
                                          {"group_id", r.GroupId},
                                          {"operator_id", world_.SelfId},
                                          {"user_id", r.UserId}}));
  } else if (!world_.FindGroup(r.GroupId)) {
    // Invited into a group the tables do not know: it appears with the bot
    // and the inviter in it.
    GroupTable g;
    g.GroupId = r.GroupId;
    g.GroupName = "群" + std::to_string(r.GroupId);
    Member self;
    self.UserId = world_.SelfId;
    self.Nickname = world_.SelfNickname;
    self.JoinTime = nowSeconds();
    Member inviter;
    inviter.UserId = r.UserId;
    inviter.Nickname = r.Nickname.empty() ? std::to_string(r.UserId) : r.Nickname;
    g.Members = {std::move(inviter), std::move(self)};
    world_.Groups.push_back(std::move(g));
    n.push_back(notice("group_increase", {{"sub_type", "invite"},
                                          {"group_id", r.GroupId},
                                          {"operator_id", r.UserId},
                                          {"user_id", world_.SelfId}}));
  }
  return nullptr;
}

// Lookups.

Json Tables::getLoginInfo(const Json&, std::vector<Json>&) {
  return {{"user_id", world_.SelfId}, {"nickname", world_.SelfNickname}};
}

// Answers for any id, known or not, and adds a few fixed profile fields to the private sender
// data.
Json Tables::getStrangerInfo(const Json& p, std::vector<Json>&) {
  int64_t user = needInt(p, "user_id");
  optBool(p, "no_cache", false);
  Json sender = privateSender(user);
  // A nickname equal to the id's digits is taken to mean that no real name is known: user 42
  // becomes "用户42".
  if (sender["nickname"] == std::to_string(user))
    sender["nickname"] = "用户" + std::to_string(user);
  sender["qid"] = "";
  sender["level"] = 1;
  sender["login_days"] = 0;
  return sender;
}

Json Tables::getFriendList(const Json&, std::vector<Json>&) {
  Json list = Json::array();
  for (const Friend& f : world_.Friends) {
    list.push_back({{"user_id", f.UserId}, {"nickname", f.Nickname}, {"remark", f.Remark}});
  }
  return list;
}

Json Tables::getGroupInfo(const Json& p, std::vector<Json>&) {
  optBool(p, "no_cache", false);
  return groupJson(needGroup(needInt(p, "group_id")));
}

Json Tables::getGroupList(const Json&, std::vector<Json>&) {
  Json list = Json::array();
  for (const GroupTable& g : world_.Groups) list.push_back(groupJson(g));
  return list;
}

// Current members are searched first, then those remembered in former_, unless no_cache is true. A
// remembered member is shown as it was when it left.
Json Tables::getGroupMemberInfo(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  int64_t user = needInt(p, "user_id");
  bool noCache = optBool(p, "no_cache", false);
  if (const Member* m = g.FindMember(user)) return memberJson(g, *m);
  // Like a real implementation, a cached lookup still knows who just left.
  if (auto it = former_.find({g.GroupId, user}); !noCache && it != former_.end()) {
    return memberJson(g, it->second);
  }
  throw Failure{100, "MEMBER_NOT_FOUND", "群员不存在"};
}

Json Tables::getGroupMemberList(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  Json list = Json::array();
  for (const Member& m : g.Members) list.push_back(memberJson(g, m));
  return list;
}

// Returns one list per honor type, or only the requested one. All lists stay empty except the
// talkative one, which is worked out from the members.
Json Tables::getGroupHonorInfo(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  std::string type = optText(p, "type").value_or("all");
  static const std::vector<std::string> kTypes = {"talkative", "performer", "legend",
                                                  "strong_newbie", "emotion"};
  if (type != "all" && std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    throw badParam("type");
  }
  Json data = {{"group_id", g.GroupId}};
  for (const std::string& t : kTypes) {
    if (type == "all" || type == t) data[t + "_list"] = Json::array();
  }
  if (type == "all" || type == "talkative") {
    const Member* top = nullptr;
    for (const Member& m : g.Members) {
      // Picks the latest LastSentTime, leaving out the bot. The strict comparison lets the earlier
      // entry win a tie: times 5, 9, 9 choose the second member. If nobody has spoken, someone is
      // still chosen; only a group without other members gives no result.
      if (m.UserId != world_.SelfId && (!top || m.LastSentTime > top->LastSentTime)) top = &m;
    }
    if (top) {
      std::string avatar = "http://127.0.0.1/avatar/" + std::to_string(top->UserId);
      data["current_talkative"] = {{"user_id", top->UserId},
                                   {"nickname", top->Nickname},
                                   {"avatar", avatar},
                                   {"day_count", 1}};
      data["talkative_list"].push_back({{"user_id", top->UserId},
                                        {"nickname", top->Nickname},
                                        {"avatar", avatar},
                                        {"description", "连续发言1天"}});
    }
  }
  return data;
}

// Only makes up a path from the name and the requested format; the file is neither looked up nor
// converted.
Json Tables::getRecord(const Json& p, std::vector<Json>&) {
  std::string file = needText(p, "file");
  std::string format = needText(p, "out_format");
  static const std::vector<std::string> kFormats = {"mp3", "amr", "wma", "m4a",
                                                    "spx", "ogg", "wav", "flac"};
  if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end()) {
    throw badParam("out_format");
  }
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string stem = file.substr(file.find_last_of('/') + 1);
  // Cuts at the first dot, not the last: "in/voice.a.silk" with out_format "mp3" gives
  // "data/cache/voice.mp3".
  stem = stem.substr(0, stem.find('.'));
  return {{"file", "data/cache/" + stem + "." + format}};
}

// Knows only images that rememberImages saw in an earlier message, by the exact file value used
// there. The size is a fixed figure.
Json Tables::getImage(const Json& p, std::vector<Json>&) {
  std::string file = needText(p, "file");
  auto it = images_.find(file);
  if (it == images_.end()) throw Failure{100, "IMAGE_NOT_FOUND", "图片不存在"};
  return {{"size", 1024}, {"filename", file}, {"url", it->second}};
}

Json Tables::getVersionInfo(const Json&, std::vector<Json>&) {
  return {{"app_name", "onebot-sim"},
          {"app_version", "1.0.0"},
          {"protocol_version", "v11"},
          {"runtime_os", "linux"}};
}

Json Tables::getStatus(const Json&, std::vector<Json>&) {
  return {{"online", true}, {"good", true}};
}

// Serves both can_send_image and can_send_record in the handler table.
Json Tables::canSend(const Json&, std::vector<Json>&) { return {{"yes", true}}; }

Json Tables::setGroupPortrait(const Json& p, std::vector<Json>&) {
  GroupTable& g = needGroup(needInt(p, "group_id"));
  needManager(g);
  // The file must be named, but no picture is kept.
  needText(p, "file");
  return nullptr;
}

Json Tables::ocrImage(const Json& p, std::vector<Json>&) {
  // Either "image" or "file" will do; the second is demanded only if the first is absent. The
  // result is a fixed empty reading.
  if (!param(p, "image")) needText(p, "file");
  return {{"texts", Json::array()}, {"language", "zh"}};
}

// Lists the pending group requests, split into invitations and join requests. Answered ones have
// been erased from requests_, so "checked" is false throughout.
Json Tables::getGroupSystemMsg(const Json&, std::vector<Json>&) {
  Json invited = Json::array();
  Json joins = Json::array();
  for (const auto& [flag, r] : requests_) {
    if (r.Friend) continue;
    const GroupTable* g = world_.FindGroup(r.GroupId);
    // An invitation may be for a group the tables do not know, whose name is then left empty.
    std::string name = g ? g->GroupName : "";
    if (r.SubType == "invite") {
      invited.push_back({{"request_id", r.Id},
                         {"invitor_uin", r.UserId},
                         {"invitor_nick", r.Nickname},
                         {"group_id", r.GroupId},
                         {"group_name", name},
                         {"checked", false},
                         {"actor", 0}});
    } else {
      joins.push_back({{"request_id", r.Id},
                       {"requester_uin", r.UserId},
                       {"requester_nick", r.Nickname},
                       {"message", r.Comment},
                       {"group_id", r.GroupId},
                       {"group_name", name},
                       {"checked", false},
                       {"actor", 0}});
    }
  }
  return {{"invited_requests", invited}, {"join_requests", joins}};
}

// Splits UTF-8 text into slices: "ab1 你好,c" gives "ab1", "你", "好", "c".
Json Tables::getWordSlices(const Json& p, std::vector<Json>&) {
  std::string content = needText(p, "content");
  // Runs of ASCII letters and digits are words; every other non-ASCII
  // character stands alone; spaces and ASCII punctuation separate.
  Json slices = Json::array();
  std::string word;
  // Ends the current word, if there is one, and leaves it empty for the next. Calling it twice in
  // a row adds nothing, so repeated separators make no empty slices.
  auto flush = [&] {
    if (!word.empty()) slices.push_back(std::exchange(word, {}));
  };
  for (size_t i = 0; i < content.size();) {
    // The unsigned cast keeps bytes from 0x80 up positive, which the comparisons below and
    // std::isalnum both need.
    auto c = static_cast<unsigned char>(content[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        word.push_back(static_cast<char>(c));
      } else {
        flush();
      }
      ++i;
      continue;
    }
    flush();
    // The lead byte gives the length of the sequence: 0xE4, which begins "你", gives 3. A byte that
    // cannot lead counts as 1, so the loop always advances. substr stops at the end of the text if
    // a sequence is cut short.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    slices.push_back(content.substr(i, len));
    i += len;
  }
  // A word that runs to the end of the text has no separator after it, so it is added here.
  flush();
  return {{"slices", slices}};
}

}  // namespace onebot_sim::detail
