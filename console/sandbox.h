// The console's sandbox: a chat with the bot through the real engine and
// plugins, answered inside the process. Its caller answers every call the
// bot makes from a sandbox event itself, and it is never listed among the
// connected bots, so nothing done here reaches the real account.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "plugins/common/sandbox.h"

namespace vantle::console {

// The sandbox's groups sit above this number: group n of the page is chat
// kSandboxGroupBase + n to the engine and the plugins. Real group numbers
// stay far below it (at most ten digits), so what is stored for a sandbox
// group (learned replies, a character, switches) never applies to a real
// one; the number stays below 2^53, so pages read it exactly.
inline constexpr int64_t kSandboxGroupBase = 1'000'000'000'000;
// The page's highest group number, and the highest user number it may speak
// as (real account numbers stay far below both).
inline constexpr int64_t kSandboxMaxGroup = 999'999'999;
inline constexpr int64_t kSandboxMaxUser = 999'999'999'999;
// The sandbox bot's own account, apart from any real one.
inline constexpr int64_t kSandboxSelfId = kSandboxGroupBase;
// The longest text one may say, in bytes.
inline constexpr std::size_t kSandboxMaxText = 4096;
inline constexpr std::size_t kSandboxMaxNickName = 64;

struct SandboxLimits {
  // The ring of entries keeps at most this many, and drops the oldest past
  // this many bytes of JSON text (the newest is always kept).
  std::size_t Entries = 200;
  std::size_t Bytes = 256 * 1024;
};

struct SandboxSay {
  int64_t Group = 0;  // the page's group number; 0 for a private chat
  int64_t User = 0;
  std::string Role = "member";  // "member", "admin" or "owner"
  std::string NickName;
  std::string Text;  // CQ code text, as a chat user types it
};

// Entries are JSON objects: {"seq", "kind": "in"|"out"|"call", "group" (the
// page's number; 0 for private), "user" (the speaker of an "in"; the user
// written to by a private "out"; the bot in a group), "time_ms", then "text"
// and "segments" for "in", "action", "params" (as the bot sent them) and,
// for "out", "segments" of the message. Each new entry is published as the
// "sandbox" event. Everything runs on the loop but Since, which may be
// called from any thread.
class Sandbox : public utils::SandboxCaller, public std::enable_shared_from_this<Sandbox> {
 public:
  explicit Sandbox(SandboxLimits limits = {}) : limits_(limits) {}

  // Records the "in" entry and hands the message event to the engine with
  // this as its caller; returns the entry's sequence number. The request is
  // taken as checked (see CheckSay).
  int64_t Say(const SandboxSay& say);

  // {"entries": [every entry kept with seq > since, oldest first], "next":
  // the last sequence number given so far}.
  nlohmann::json Since(int64_t since) const;

  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) override;

 private:
  struct Member {
    std::string NickName;
    std::string Role;
  };

  int64_t record(nlohmann::json entry);
  nlohmann::json memberInfo(int64_t group, int64_t user) const;

  SandboxLimits limits_;
  mutable std::mutex mu_;
  std::deque<std::pair<int64_t, std::string>> entries_;  // seq and JSON text
  std::size_t bytes_ = 0;
  int64_t seq_ = 0;
  int64_t messageId_ = 0;
  // What the sandbox knows of its users: by (engine group, user); group 0
  // for the private chats.
  std::map<std::pair<int64_t, int64_t>, Member> members_;
};

// Reads a say request's body; the error text for a 400 when it is refused.
std::pair<SandboxSay, std::string> CheckSay(const nlohmann::json& body);
// A refusal of CheckSay as the page says it, in Chinese.
std::string SayMessage(const std::string& error);

// Adds POST /api/sandbox/say and GET /api/sandbox?since=N, on sandbox.
void AddSandboxRoutes(std::shared_ptr<Sandbox> sandbox);

}  // namespace vantle::console
