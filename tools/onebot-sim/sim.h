// A OneBot v11 implementation in miniature: a forward websocket server on
// 127.0.0.1 that plays one bot account over a small world of groups and
// friends. Integration tests drive the real bot client against it; the
// console program lets a person chat with the bot through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onebot_sim {

using Json = nlohmann::json;

// One group member, with the fields OneBot reports for a member.
struct Member {
  int64_t UserId = 0;
  std::string Nickname;
  std::string Card;
  std::string Role = "member";  // "owner", "admin" or "member"
  std::string Title;
  int64_t ShutUpTimestamp = 0;  // Unix seconds at which the member's ban ends; 0 when not banned
  std::string Sex = "unknown";  // "male", "female" or "unknown"
  int32_t Age = 0;
  std::string Area;
  std::string Level = "1";
  int64_t JoinTime = 0;
  int64_t LastSentTime = 0;
};

struct GroupTable {
  int64_t GroupId = 0;
  std::string GroupName;
  bool WholeBan = false;
  bool Anonymous = false;  // anonymous chat allowed
  int64_t MaxMemberCount = 500;
  std::vector<Member> Members;  // the bot is one of them

  const Member* FindMember(int64_t user) const;
  Member* FindMember(int64_t user);
};

struct Friend {
  int64_t UserId = 0;
  std::string Nickname;
  std::string Remark;
};

struct World {
  int64_t SelfId = 10000;
  std::string SelfNickname;
  std::vector<GroupTable> Groups;
  std::vector<Friend> Friends;

  const GroupTable* FindGroup(int64_t group) const;
  GroupTable* FindGroup(int64_t group);
  const Member* FindMember(int64_t group, int64_t user) const;
  Member* FindMember(int64_t group, int64_t user);
  const Friend* FindFriend(int64_t user) const;
  // The name a chat shows for a user: the group card, else the nickname
  // (of the member, the friend, or the bot), else the number in decimal.
  // Group 0 is a private chat.
  std::string DisplayName(int64_t group, int64_t user) const;
};

// Bot 10000 ("棠棠") is an admin in groups 100001, 100002 and 100003, each
// with an owner, an admin and plain members among users 20001..20006;
// friends 20001, 20003, 20005 and 20007 (who is in no group).
World DefaultWorld();
// The default world as account selfId plays it: the same groups, friends and
// members, selfId in the place of 10000, and the bot's other accounts plain
// members of every group. Two simulators with WorldOf(10000, {10001}) and
// WorldOf(10001, {10000}) are two accounts of one bot in the same groups.
World WorldOf(int64_t selfId, const std::vector<int64_t>& otherAccounts = {});

// One API request the bot sent.
struct Action {
  std::string Name;
  Json Params;        // always an object unless the bot sent something else
  Json Echo;          // null when the request had none
  std::string Frame;  // the frame's text as received
};

// One opening handshake, accepted or refused.
struct Handshake {
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  int Status = 0;  // 101 accepted; 400 not a websocket upgrade; 401 token missing; 403 token wrong

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How the simulator dials a bot that listens (OneBot v11's reverse
// websocket), as an implementation would.
struct ReverseDial {
  std::string Url;                   // ws://127.0.0.1:PORT/path
  std::string Role = "Universal";    // X-Client-Role; "API" or "Event" for one of a split pair
  std::optional<std::string> Token;  // sent as "Authorization: Bearer <token>"
  bool TokenInQuery = false;         // sent as ?access_token= instead
  // X-Self-ID: the world's account unless set; set to "" to send none.
  std::optional<std::string> SelfId;
};

// How to answer one action; returned by a script. A default-constructed
// Answer is the ordinary answer.
struct Answer {
  // Silence: never answer. Close: drop the connection instead of answering.
  // Hold: the answer is made (and the tables changed) now, but kept until
  // ReleaseHeld; reading goes on meanwhile.
  enum class Kind { Reply, Silence, Close, Hold } What = Kind::Reply;
  // Answer (or close) after this delay, from another thread; reading goes on.
  std::chrono::milliseconds Delay{0};
  // A failure: status "failed" with this retcode and Msg/Wording (defaults
  // when empty).
  std::optional<int64_t> RetCode;
  std::string Msg;
  std::string Wording;
  // Status "ok" with this data instead of what the tables give.
  std::optional<Json> Data;
  // This text is sent as the whole response frame (for malformed answers).
  std::optional<std::string> Frame;
};

// Consulted for every action before the default answer; nullopt means the
// default. Runs on the connection's reading thread.
using Script = std::function<std::optional<Answer>(const Action&)>;

// The server. Every member function is safe to call from any thread, except
// that Stop (and the destructor) must not be called from a hook or script.
//
// The tables change only when an action gets a success reply: a script's
// failure, silence, close or raw frame leaves them as they were.
class Server {
 public:
  explicit Server(World world = DefaultWorld());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free port. After Stop, Start(Port())
  // is a server restart on the same port. Throws when the port cannot be
  // bound or the server is already running.
  void Start(uint16_t port = 0);
  // Closes the listener and every connection, drops delayed answers, and
  // joins all threads. Nothing happens when the server is not running.
  void Stop();
  bool Running() const;
  uint16_t Port() const;    // the last port listened on
  std::string Url() const;  // "ws://127.0.0.1:<port>/"

  // When set, a handshake must carry "Authorization: Bearer <token>" (or the
  // query parameter access_token): a missing token is refused with 401, a
  // wrong one with 403.
  void SetAccessToken(std::optional<std::string> token);

  // True once a connection is open that was accepted after the previous call
  // of WaitForConnection, CloseConnections or Stop; false after the limit.
  bool WaitForConnection(std::chrono::milliseconds limit);
  size_t ConnectionCount() const;
  // Connections opened so far: a connection is counted open only after its
  // handshake's answer has gone, so a client may already have closed it.
  size_t AcceptedCount() const;
  std::vector<Handshake> Handshakes() const;  // every handshake so far, in order
  // Drops the current connections (a plain socket shutdown, as a crashing
  // implementation would). The listener stays open.
  void CloseConnections();
  // Frames that were not a JSON object with a text "action", and binary frames.
  size_t IgnoredFrames() const;
  // The code of every close frame the bot sent, in arrival order (1000 is a
  // normal closure).
  std::vector<int> CloseCodes() const;

  // Dials a listening bot and serves the connection as an accepted one: the
  // lifecycle event, the events (not on a connection of role "API") and the
  // answers. Returns the status of the bot's answer to the upgrade (101 when
  // open), 0 when it could not be reached. After Start; Stop closes it.
  int Dial(const ReverseDial& dial);

  // Events, sent to every open connection but those of role "API".
  void PushText(std::string frame);
  void PushBinary(std::string bytes);
  void PushEvent(Json event);  // fills "time" and "self_id" when missing
  // A group message from a member (throws std::invalid_argument for an
  // unknown group or member); kept for "get_msg". Returns its message id.
  int64_t GroupMessage(int64_t group, int64_t user, std::string_view cqText);
  // A private message: sub type "friend" from a friend, "group" from a
  // member of some group, "other" from anyone else.
  int64_t PrivateMessage(int64_t user, std::string_view cqText);
  // A poke notice; group 0 for a poke in a private chat.
  void Poke(int64_t group, int64_t user, int64_t target);
  // Adds the member (throws for an unknown group or an existing member) and
  // sends a "group_increase" notice.
  void MemberJoin(int64_t group, int64_t user, std::string nickname);
  // Removes the member (throws when not a member) and sends a
  // "group_decrease" notice: "leave", or "kick" by the group owner; the bot
  // itself kicked is "kick_me" and the group leaves the tables.
  void MemberLeave(int64_t group, int64_t user, bool kicked = false);
  // Request events; the flag they return answers them through
  // "set_friend_add_request" / "set_group_add_request".
  std::string FriendRequest(int64_t user, std::string nickname, std::string comment);
  // subType "add" (a user asks to join) or "invite" (the bot is invited).
  std::string GroupRequest(int64_t group, int64_t user, std::string nickname, std::string comment,
                           std::string subType = "add");

  // Actions received, in arrival order.
  std::optional<Action> NextAction(std::chrono::milliseconds limit);
  // The first queued action with that name; the others stay queued.
  std::optional<Action> NextAction(std::string_view name, std::chrono::milliseconds limit);
  void ClearActions();

  void SetScript(Script script);
  // Sends the answers kept by Hold, in the order they were held, to the
  // connections still open; returns how many were held.
  size_t ReleaseHeld();
  // Heartbeat meta events every interval; 0 turns them off (the default).
  void SetHeartbeat(std::chrono::milliseconds interval);
  // When on, group actions that succeed are followed by the notices the
  // implementation would send for them (group_ban, group_admin,
  // group_decrease "kick", group_card, group_recall, group_increase,
  // friend_add). Off by default, so tests see only the events they push.
  void SetActionNotices(bool on);

  World Snapshot() const;  // the tables now

  // Called on the reading thread after each action was answered or not:
  // response is the response object sent (a string when a raw frame that is
  // not JSON was sent, null when nothing was sent).
  void SetOnAction(std::function<void(const Action&, const Json& response)> hook);
  // Called when a connection opens (true) or closes (false), and with false
  // for a refused handshake.
  void SetOnConnection(std::function<void(const Handshake&, bool connected)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace onebot_sim
