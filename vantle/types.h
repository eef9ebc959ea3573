// The records that carry one OneBot event through the engine, the
// configuration, and the records and interfaces of one API call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantle/detail/raw_view.h"
#include "vantle/json.h"
#include "vantle/message/message.h"
#include "vantle/task.h"

namespace vantle {

namespace detail {
class Driver;
}  // namespace detail

// An error is a value with a text; operations return it beside their result.
struct Error {
  std::string Text;
};
using MaybeError = std::optional<Error>;

// A sender or member record.
struct User {
  int64_t ID = 0;
  std::string NickName;
  std::string Sex;
  int32_t Age = 0;
  std::string Area;
  std::string Card;
  std::string Title;
  std::string Level;
  std::string Role;
  int64_t AnonymousID = 0;
  std::string AnonymousName;
  std::string AnonymousFlag;

  // The first non-empty of the anonymous name, the card and the nickname;
  // the QQ number when all three are empty.
  std::string Name() const;
  // "[" + title + "]" + name with a title, else the name alone.
  std::string String() const;
};

struct Group {
  int64_t ID = 0;
  std::string Name;
  int64_t MemberCount = 0;
  int64_t MaxMemberCount = 0;
};

struct File {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  int64_t BusID = 0;
};

// One decoded OneBot event. DetailType, Message, IsToMe and RawEvent are set
// by the event processor, never decoded.
struct Event {
  int64_t Time = 0;
  std::string PostType;
  std::string DetailType;
  std::string MessageType;
  std::string SubType;
  int64_t MessageID = 0;
  int64_t GroupID = 0;
  int64_t UserID = 0;
  int64_t TargetID = 0;
  int64_t SelfID = 0;
  std::string RawMessage;
  Json Anonymous;
  std::string AnonymousFlag;
  std::string Event;
  std::string NoticeType;
  int64_t OperatorID = 0;
  std::shared_ptr<vantle::File> File;
  std::string RequestType;
  std::string Flag;
  std::string Comment;
  message::Message Message;
  std::shared_ptr<vantle::User> Sender;
  // The "message" member's JSON text exactly as it stood in the frame.
  std::string NativeMessage;
  bool IsToMe = false;
  // The whole frame, for queries by path; null when the frame was not JSON.
  detail::RawView RawEvent;
};

// The engine's view of a looked-up message (not the segment list).
struct Message {
  message::Message Elements;
  int64_t MessageId = 0;
  std::shared_ptr<User> Sender;
  std::string MessageType;
};

// The parameters of one action: a JSON object whose members keep their JSON
// type, or null for an absent map.
using Params = Json;

struct APIRequest {
  std::string Action;
  vantle::Params Params;
  uint64_t Echo = 0;
  // When not empty, Params as already written for the frame (what
  // SerializeRequest would write of them): a sender that wrote them for its
  // own log spares the frame a second writing.
  std::string ParamsText = {};
  // The frame holds a secret (a one-time code): the log names its action
  // alone.
  bool Quiet = false;
};
// The request frame: members "action", "params", "echo" in this order; texts
// as UTF-8 with only what JSON requires escaped; bytes that are not UTF-8 are
// written as U+FFFD.
std::pair<std::string, MaybeError> SerializeRequest(const APIRequest& request);

struct APIResponse {
  std::string Status;
  Json Data;  // null when the response had none
  std::string Msg;
  std::string Wording;
  int64_t RetCode = 0;
  uint64_t Echo = 0;
};

// Where API calls leave the process: the connection an event came from.
class APICaller {
 public:
  virtual ~APICaller() = default;
  // Sends the request and waits for its response. A call that failed before
  // any response arrived returns an empty response and the error.
  virtual std::pair<APIResponse, MaybeError> CallApi(APIRequest request) = 0;

  using Answered = std::function<void(APIResponse, MaybeError)>;
  // Sends the request and returns at once; answered gets what CallApi would
  // have returned, later, on the thread that reads the connection, and must
  // not wait. This default waits for the answer first.
  virtual void PostApi(APIRequest request, Answered answered) {
    auto [response, error] = CallApi(std::move(request));
    answered(std::move(response), std::move(error));
  }

  // The call on the loop: suspends the calling coroutine until the answer,
  // the time limit or the break, and resumes it on the loop.
  Task<std::pair<APIResponse, MaybeError>> Call(APIRequest request);

  // Whether the implementation at the other end is on this machine (reached
  // at a loopback address, without a proxy), so it can read the bot's files
  // by their path. False unless the connection knows it is.
  virtual bool PeerOnLoopback() const { return false; }
};

struct Config {
  std::vector<std::string> NickName;
  std::string CommandPrefix;
  std::vector<std::string> SuperUsers;
  std::string SelfID;
  std::vector<std::shared_ptr<detail::Driver>> Driver;
};

// The configuration the engine runs with. Written once before the first event
// (by the start-up, or by a test before it dispatches) and only read after,
// without locking. An empty Config before it is written.
const Config& RunningConfig();
void SetRunningConfig(Config config);

}  // namespace vantle
