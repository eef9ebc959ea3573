#include "vantle/context.h"

#include <cxxabi.h>

#include <cstdlib>

#include "vantle/event_channel.h"
#include "vantle/matcher.h"

namespace vantle {

std::string State::Text(std::string_view key) const {
  const std::string* s = Get<std::string>(key);
  return s ? *s : std::string();
}

Rule Ctx::CheckSession() const {
  int64_t user = Event ? Event->UserID : 0;
  int64_t group = Event ? Event->GroupID : 0;
  // Holds copies of both ids, so the rule can outlive this context; without an event both are 0.
  return [user, group](Ctx& other) {
    return other.Event->UserID == user && other.Event->GroupID == group;
  };
}

const std::string& Ctx::MessageString() {
  const message::Message& msg = Event->Message;
  // The address notices a different message object, the version a change to the same one.
  if (!messageString_ || messageOf_ != &msg || messageVersion_ != msg.Version()) {
    messageString_ = msg.CQString();
    messageOf_ = &msg;
    messageVersion_ = msg.Version();
  }
  return *messageString_;
}

vantle::FutureEvent Ctx::FutureEvent(std::string type, std::vector<vantle::Rule> rules) const {
  if (ma_) return ma_->FutureEvent(std::move(type), std::move(rules));
  vantle::FutureEvent fe;
  fe.Type = std::move(type);
  fe.Rule = std::move(rules);
  return fe;
}

Task<std::string> Ctx::Get(std::string prompt, std::chrono::milliseconds limit) {
  vantle::FutureEvent answer = FutureEvent("message", {CheckSession()});
  answer.Limit = limit;
  auto channel = answer.Next();
  if (!prompt.empty()) {
    Task<int64_t> asked = Send(std::move(prompt));
    co_await std::move(asked);
  }
  auto event = co_await channel->Recv();
  co_return event && *event ? (*event)->RawMessage : std::string();
}

std::shared_ptr<Ctx> Ctx::Keep() const {
  auto kept = std::make_shared<Ctx>(Event, caller_);
  kept->State = State;
  kept->ma_ = ma_;
  return kept;
}

Task<bool> Rule::Check(Ctx& ctx) const {
  if (waiting_) co_return co_await waiting_(ctx);
  if (quick_) {
    Told told = quick_(ctx);
    if (const bool* verdict = std::get_if<bool>(&told)) co_return *verdict;
    Task<bool> rest = std::get<Task<bool>>(std::move(told));
    co_return co_await std::move(rest);
  }
  // An empty Rule ends here and throws std::bad_function_call, so test it with operator bool
  // first.
  co_return plain_(ctx);
}

namespace detail {
std::string DescribeAnyType(const std::any& value) {
  int status = 0;
  char* name = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  // A failed demangle falls back to the raw type name; a demangled one is malloc memory, copied
  // before the free.
  std::string out = status == 0 && name ? name : value.type().name();
  std::free(name);
  return out;
}
}  // namespace detail

}  // namespace vantle
