// The per-event context handed to every rule and handler, and its scratch map.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "vantle/async.h"
#include "vantle/types.h"

namespace vantle {

class Ctx;
struct Matcher;
struct FutureEvent;
namespace detail {
struct RuleFilter;
struct RuleFilterAccess;
struct DispatchAccess;
}  // namespace detail

// A check of an event. A plain rule is a pure predicate: it runs once per
// event, on the loop, and must not wait. A rule that needs the network or the
// API is a coroutine (a function of Ctx& returning Task<bool>); the rest of
// that event's walk then waits for it, without holding a thread. A rule that
// can mostly tell at once returns Told: its verdict, or, when it must wait,
// the coroutine that goes on from where it stopped, so nothing runs twice
// and a coroutine is made only when it must wait.
class Rule {
 public:
  using Plain = std::function<bool(Ctx&)>;
  using Waiting = std::function<Task<bool>(Ctx&)>;
  using Told = std::variant<bool, Task<bool>>;
  using Quick = std::function<Told(Ctx&)>;

  Rule() = default;
  Rule(std::nullptr_t) {}
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Rule> && std::is_invocable_r_v<bool, F&, Ctx&> &&
             !std::same_as<std::invoke_result_t<F&, Ctx&>, Task<bool>>)
  Rule(F f) : plain_(std::move(f)) {}
  template <class F>
    requires std::same_as<std::invoke_result_t<F&, Ctx&>, Task<bool>>
  Rule(F f) : waiting_(std::move(f)) {}
  template <class F>
    requires std::same_as<std::invoke_result_t<F&, Ctx&>, Told>
  Rule(F f) : quick_(std::move(f)) {}

  explicit operator bool() const { return plain_ || waiting_ || quick_; }
  bool Waits() const { return static_cast<bool>(waiting_); }
  bool TellsFirst() const { return static_cast<bool>(quick_); }
  // A quick rule's verdict, or the coroutine that finishes it.
  Told Tell(Ctx& ctx) const { return quick_(ctx); }
  // A plain rule's verdict; a waiting rule must be awaited with Check.
  bool operator()(Ctx& ctx) const { return plain_(ctx); }
  // Either kind's verdict.
  Task<bool> Check(Ctx& ctx) const;


 private:
  // The library's own rules tell the dispatcher what they accept, so that it
  // can pass over matchers that cannot take an event without running them.
  friend struct detail::RuleFilterAccess;

  Plain plain_;
  Waiting waiting_;
  Quick quick_;
  std::shared_ptr<const detail::RuleFilter> filter_;
};

// What a matcher does with the events it takes: a coroutine, so that a send,
// a call or a wait suspends it without holding a thread.
using Handler = std::function<Task<void>(Ctx&)>;

// A map from text keys to values of any type, where rules leave what they
// matched.
class State : public message::FlatMap<std::any> {
 public:
  // Null when the key is missing or holds another type.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The text under key, or the empty text.
  std::string Text(std::string_view key) const;
};

// Marks a field of a record that Ctx::Parse fills from State.
template <class T, class M>
struct StateField {
  std::string_view key;
  M T::*field;
};

// A record type opts in to Parse by listing its marked fields in order:
//   struct Cmd {
//     std::string Command, Args;
//     static constexpr auto kStateFields = std::tuple{
//         StateField<Cmd, std::string>{"command", &Cmd::Command},
//         StateField<Cmd, std::string>{"args", &Cmd::Args}};
//   };
template <class T>
concept StateRecord = requires {
  T::kStateFields;
};

// The value that Send passes on: CQ code text, one segment, a segment list
// (as SendChain sends it) or a message.
using MessageValue = std::variant<std::string, message::MessageSegment,
                                  std::vector<message::MessageSegment>, message::Message>;

// Used by one event's task alone (and read by waiters it was handed to).
class Ctx {
 public:
  Ctx() = default;
  Ctx(std::shared_ptr<vantle::Event> event, std::shared_ptr<APICaller> caller)
      : Event(std::move(event)), caller_(std::move(caller)) {}

  std::shared_ptr<vantle::Event> Event;
  vantle::State State;

  // The matcher whose handler is running; null outside a handler.
  const std::shared_ptr<Matcher>& GetMatcher() const { return ma_; }
  // Accepts an event of this context's user in this context's group (0 for
  // private chats).
  vantle::Rule CheckSession() const;

  // Copies marked fields from State into model, in field order. Fields
  // filled before a failing one keep their new values.
  template <StateRecord T>
  MaybeError Parse(T* model) const;

  // The CQ string of the prepared message, computed on first use and kept
  // while the message stays as it is: every keyword and full-match rule reads
  // it, and a handler may change the message before a later matcher's rules.
  const std::string& MessageString();

  // Waits (defined with the waits).
  vantle::FutureEvent FutureEvent(std::string type, std::vector<vantle::Rule> rules = {}) const;
  // Sends prompt unless it is empty and waits for the next message of the
  // same user in the same chat; returns its raw text, or the empty text
  // when the wait ended first (its limit, or the engine's wait_limit when
  // limit is zero; a stop of the bot). The wait is listed before the prompt
  // goes, so an answer quicker than the send's own answer is taken.
  Task<std::string> Get(std::string prompt, std::chrono::milliseconds limit = {});

  // An owning handle of this context (its event, its connection, its
  // matcher and a copy of its State), for a task that goes on after the
  // handler (Spawn): the handler's Ctx& ends with the event's walk.
  std::shared_ptr<Ctx> Keep() const;

  // Answering and API calls (defined with the API calls), awaited: each
  // suspends the handler until its answer, its time limit or the break. None
  // of them fails toward the caller: failures are logged and an empty result
  // returned. The sends return the message id.
  Task<int64_t> Send(MessageValue message);
  Task<int64_t> SendChain(std::vector<message::MessageSegment> segments);
  template <class... S>
    requires(sizeof...(S) > 0 && (std::convertible_to<S, message::MessageSegment> && ...))
  Task<int64_t> SendChain(S... segments) {
    std::vector<message::MessageSegment> list;
    list.reserve(sizeof...(S));
    (list.push_back(std::move(segments)), ...);
    return SendChain(std::move(list));
  }
  Task<APIResponse> CallAction(std::string action, Params params);
  // The same for a call whose params hold a secret (a one-time code): the
  // log shows its action, never its params.
  Task<APIResponse> CallQuietly(std::string action, Params params);

  Task<int64_t> SendGroupMessage(int64_t groupID, MessageValue message);
  Task<int64_t> SendPrivateMessage(int64_t userID, MessageValue message);
  Task<void> DeleteMessage(int64_t messageID);
  Task<vantle::Message> GetMessage(int64_t messageID);
  Task<Json> GetForwardMessage(int64_t id);
  Task<void> SetGroupKick(int64_t groupID, int64_t userID, bool rejectAddRequest);
  Task<void> SetGroupBan(int64_t groupID, int64_t userID, int64_t duration);
  Task<void> SetGroupWholeBan(int64_t groupID, bool enable);
  Task<void> SetGroupAdmin(int64_t groupID, int64_t userID, bool enable);
  Task<void> SetGroupAnonymous(int64_t groupID, bool enable);
  Task<void> SetGroupCard(int64_t groupID, int64_t userID, std::string card);
  Task<void> SetGroupName(int64_t groupID, std::string name);
  Task<void> SetGroupLeave(int64_t groupID, bool dismiss);
  Task<void> SetGroupSpecialTitle(int64_t groupID, int64_t userID, std::string title);
  Task<void> SetFriendAddRequest(std::string flag, bool approve, std::string remark);
  Task<void> SetGroupAddRequest(std::string flag, std::string subType, bool approve, std::string reason);
  Task<Json> GetLoginInfo();
  Task<Json> GetStrangerInfo(int64_t userID, bool noCache);
  Task<Json> GetFriendList();
  Task<vantle::Group> GetGroupInfo(int64_t groupID, bool noCache);
  Task<Json> GetGroupList();
  Task<Json> GetGroupMemberInfo(int64_t groupID, int64_t userID, bool noCache);
  Task<Json> GetGroupMemberList(int64_t groupID);
  Task<Json> GetGroupHonorInfo(int64_t groupID, std::string type);
  Task<Json> GetRecord(std::string file, std::string outFormat);
  Task<Json> GetImage(std::string file);
  Task<Json> GetVersionInfo();
  Task<void> SetGroupPortrait(int64_t groupID, std::string file);
  Task<Json> OCRImage(std::string image);
  Task<Json> SendGroupForwardMessage(int64_t groupID, message::Message messages);
  Task<Json> GetGroupSystemMessage();
  Task<Json> GetWordSlices(std::string content);

  const std::shared_ptr<APICaller>& Caller() const { return caller_; }

 private:
  friend struct detail::DispatchAccess;

  Task<APIResponse> call(APIRequest request);
  Task<int64_t> sendMessage(std::string action, const char* target, int64_t id,
                            std::string_view kind, MessageValue message);

  std::shared_ptr<Matcher> ma_;
  std::shared_ptr<APICaller> caller_;
  std::optional<std::string> messageString_;
  const message::Message* messageOf_ = nullptr;
  uint64_t messageVersion_ = 0;
};

namespace detail {
std::string DescribeAnyType(const std::any& value);
}

template <StateRecord T>
MaybeError Ctx::Parse(T* model) const {
  if (model == nullptr) return Error{"parse state error: model is not a record"};
  // The field list of each record type is built once, on first use.
  static const auto& fields = T::kStateFields;
  MaybeError err;
  std::apply(
      [&](const auto&... f) {
        auto fill = [&](const auto& one) {
          if (err) return;
          using FieldType = std::remove_reference_t<decltype(model->*(one.field))>;
          const std::any* v = State.Find(one.key);
          if (v == nullptr) {
            err = Error{"parse state error: no value under key \"" + std::string(one.key) + "\""};
            return;
          }
          const auto* typed = std::any_cast<FieldType>(v);
          if (typed == nullptr) {
            err = Error{"parse state error: value under key \"" + std::string(one.key) + "\" is " +
                        detail::DescribeAnyType(*v) + ", not the field's type"};
            return;
          }
          model->*(one.field) = *typed;
        };
        (fill(f), ...);
      },
      fields);
  return err;
}

}  // namespace vantle
