// The simulated account's state and the answers computed from it. Not
// thread-safe: the server holds one lock around every use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/onebot-sim/sim.h"

namespace onebot_sim::detail {

// The answer to one action. A RetCode of zero means success; the bot side logs RetCode, Msg and
// Wording when it is anything else. A null Data then reads there as an answer without a
// message_id, so the send reports id 0.
struct Outcome {
  int64_t RetCode = 0;
  std::string Msg;
  std::string Wording;
  Json Data;  // null on failure
};

// Lenient readers for parameters, which arrive as numbers or as texts.
std::optional<int64_t> ReadInt(const Json& value);
// An empty result means the value could not be read, which differs from a value that reads as
// false. Test the optional first and its content second: an optional holding false is itself true
// in a condition.
std::optional<bool> ReadBool(const Json& value);

// Changes reach the state along two paths: perform applies what the bot asks for, while the event
// methods play what other users do and hand back the JSON to send. Both work on the same world_
// and message store, so a bot's later question can be answered from what an earlier event left
// behind.
class Tables {
 public:
  // Takes the world by value, so later actions change this object's own state and not the caller's
  // variable.
  explicit Tables(World world);

  // Hands out the live state and not a copy, so the server's lock must be held for as long as the
  // result is read.
  const World& world() const { return world_; }
  void setActionNotices(bool on) { actionNotices_ = on; }

  // Answers one action, applying its effect; notices receives the events an
  // implementation would send because of it (when action notices are on).
  Outcome perform(const Action& action, std::vector<Json>& notices);

  Json complete(Json event) const;  // fills "time" and "self_id"
  Json lifecycle() const;
  Json heartbeat(int64_t intervalMs) const;
  // Each returns the event to send; messages also their new id.
  std::pair<int64_t, Json> groupMessage(int64_t group, int64_t user, std::string_view cq);
  std::pair<int64_t, Json> privateMessage(int64_t user, std::string_view cq);
  // Const, unlike the joins, leaves and requests around it: a poke leaves no trace in the tables.
  Json poke(int64_t group, int64_t user, int64_t target) const;
  Json memberJoin(int64_t group, int64_t user, std::string nickname);
  Json memberLeave(int64_t group, int64_t user, bool kicked);
  // The first half of the pair is text, as are the keys of requests_, whereas messages are known
  // by integers.
  std::pair<std::string, Json> friendRequest(int64_t user, std::string nickname,
                                             std::string comment);
  std::pair<std::string, Json> groupRequest(int64_t group, int64_t user, std::string nickname,
                                            std::string comment, std::string subType);

 private:
  // Group tells which address counts: GroupId for a group message, Peer for a private one.
  struct Stored {
    int64_t Id = 0;
    bool Group = false;
    int64_t GroupId = 0;
    int64_t Peer = 0;  // the other side of a private chat
    // A JSON value of its own with no link to a Member, so changing a member's card does not by
    // itself alter it.
    Json Sender;
    int64_t Time = 0;
    std::string Text;  // CQ code text
  };
  // Friend separates the two kinds. SubType and GroupId matter for group requests only, since
  // friendRequest is given neither.
  struct Request {
    bool Friend = false;
    std::string SubType;
    int64_t GroupId = 0;
    int64_t UserId = 0;
    std::string Nickname;
    std::string Comment;
    int64_t Id = 0;
  };
  using Handler = Json (Tables::*)(const Json& params, std::vector<Json>& notices);

  // Maps action names to member functions, which is why all the handlers below share one signature
  // even where a parameter goes unused. The transparent comparator allows a lookup by string_view
  // without building a string.
  static const std::map<std::string, Handler, std::less<>>& handlers();

  Json sendMsg(const Json& p, std::vector<Json>& n);
  Json sendGroupMsg(const Json& p, std::vector<Json>& n);
  Json sendPrivateMsg(const Json& p, std::vector<Json>& n);
  Json deleteMsg(const Json& p, std::vector<Json>& n);
  Json getMsg(const Json& p, std::vector<Json>& n);
  Json getForwardMsg(const Json& p, std::vector<Json>& n);
  Json sendGroupForwardMsg(const Json& p, std::vector<Json>& n);
  Json sendPrivateForwardMsg(const Json& p, std::vector<Json>& n);
  Json setGroupKick(const Json& p, std::vector<Json>& n);
  Json setGroupBan(const Json& p, std::vector<Json>& n);
  Json setGroupWholeBan(const Json& p, std::vector<Json>& n);
  Json setGroupAdmin(const Json& p, std::vector<Json>& n);
  Json setGroupAnonymous(const Json& p, std::vector<Json>& n);
  Json setGroupCard(const Json& p, std::vector<Json>& n);
  Json setGroupName(const Json& p, std::vector<Json>& n);
  Json setGroupLeave(const Json& p, std::vector<Json>& n);
  Json setGroupSpecialTitle(const Json& p, std::vector<Json>& n);
  Json setFriendAddRequest(const Json& p, std::vector<Json>& n);
  Json setGroupAddRequest(const Json& p, std::vector<Json>& n);
  Json getLoginInfo(const Json& p, std::vector<Json>& n);
  Json getStrangerInfo(const Json& p, std::vector<Json>& n);
  Json getFriendList(const Json& p, std::vector<Json>& n);
  Json getGroupInfo(const Json& p, std::vector<Json>& n);
  Json getGroupList(const Json& p, std::vector<Json>& n);
  Json getGroupMemberInfo(const Json& p, std::vector<Json>& n);
  Json getGroupMemberList(const Json& p, std::vector<Json>& n);
  Json getGroupHonorInfo(const Json& p, std::vector<Json>& n);
  Json getRecord(const Json& p, std::vector<Json>& n);
  Json getImage(const Json& p, std::vector<Json>& n);
  Json getVersionInfo(const Json& p, std::vector<Json>& n);
  Json getStatus(const Json& p, std::vector<Json>& n);
  Json canSend(const Json& p, std::vector<Json>& n);
  Json setGroupPortrait(const Json& p, std::vector<Json>& n);
  Json ocrImage(const Json& p, std::vector<Json>& n);
  Json getGroupSystemMsg(const Json& p, std::vector<Json>& n);
  Json getWordSlices(const Json& p, std::vector<Json>& n);

  // Returns a reference, so a missing group cannot come back as null the way it does from
  // World::FindGroup.
  GroupTable& needGroup(int64_t group);
  Member& needMember(GroupTable& group, int64_t user);
  // Returns nothing and changes nothing, so a refusal can reach the calling handler only as an
  // exception.
  void needManager(const GroupTable& group) const;
  Json notice(std::string type, Json members) const;
  Json memberJson(const GroupTable& group, const Member& m) const;
  Json groupJson(const GroupTable& group) const;
  Json groupSender(const Member& m) const;
  Json privateSender(int64_t user) const;
  std::string messageText(const Json& params) const;
  // Separate from messageText, which is const and so cannot record pictures in images_ itself.
  void rememberImages(std::string_view cq);
  int64_t storeGroupSend(GroupTable& group, std::string text);
  int64_t storePrivateSend(int64_t user, std::string text);
  Json storedJson(const Stored& s) const;
  Json forwardNodes(const Json& params);

  World world_;
  bool actionNotices_ = false;
  // Starts well above zero, because the bot side reports 0 for a send whose answer has no
  // message_id.
  int64_t nextMessageId_ = 1001;
  int64_t nextRequestId_ = 1;
  std::map<int64_t, Stored> messages_;
  std::map<int64_t, Json> forwards_;
  std::map<std::string, Request, std::less<>> requests_;
  std::map<std::pair<int64_t, int64_t>, Member> former_;    // members who left, for cached lookups
  std::map<std::string, std::string, std::less<>> images_;  // file -> url of pictures seen
};

}  // namespace onebot_sim::detail
