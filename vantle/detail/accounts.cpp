#include "vantle/detail/accounts.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "vantle/detail/callermap.h"
#include "vantle/text/text.h"

namespace vantle::detail {
namespace {

// Copies of one message reach the accounts within moments; this many
// messages back is far more than that.
constexpr std::size_t kCopiesKept = 1024;
// A group list older than this is asked again: joins and leaves while an
// account was away are never told to it.
constexpr std::chrono::minutes kListFresh{30};

bool ownAccount(int64_t id) { return id != 0 && Callers().Load(id) != nullptr; }

struct Copies {
  std::mutex mu;
  std::unordered_map<uint64_t, int64_t> taker;  // message key → the account that took it
  std::deque<uint64_t> order;                   // oldest first
};

Copies& copies() {
  static Copies* c = new Copies;  // never destroyed: events may come at exit
  return *c;
}

uint64_t mix(uint64_t h, uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

uint64_t messageKey(const Event& e) {
  uint64_t h = std::hash<int64_t>{}(e.GroupID);
  h = mix(h, std::hash<int64_t>{}(e.UserID));
  h = mix(h, std::hash<int64_t>{}(e.Time));
  return mix(h, std::hash<std::string_view>{}(e.RawMessage.empty() ? std::string_view(e.NativeMessage)
                                                                     : std::string_view(e.RawMessage)));
}

// A copy another account took already; else this account takes it.
bool takenByAnother(const Event& e) {
  const uint64_t key = messageKey(e);
  Copies& c = copies();
  std::lock_guard lock(c.mu);
  auto [it, added] = c.taker.try_emplace(key, e.SelfID);
  if (!added) return it->second != e.SelfID;
  c.order.push_back(key);
  if (c.order.size() > kCopiesKept) {
    c.taker.erase(c.order.front());
    c.order.pop_front();
  }
  return false;
}

struct Groups {
  const APICaller* caller = nullptr;  // the one it was asked through
  std::chrono::steady_clock::time_point asked;
  std::set<int64_t> ids;
};

struct Membership {
  std::mutex mu;
  std::unordered_map<int64_t, Groups> byAccount;
};

Membership& membership() {
  static Membership* m = new Membership;
  return *m;
}

}  // namespace

bool ForAnotherAccount(const Event& e) {
  if (Callers().Size() < 2) return false;
  if (e.UserID != e.SelfID && ownAccount(e.UserID)) return true;
  if (e.DetailType != "group") return false;
  for (const auto& segment : e.Message) {
    if (segment.Type != "at") continue;
    auto qq = text::ParseInt64(segment.Data.Value("qq"), {.AllowPlus = true});
    if (!qq || !ownAccount(*qq)) continue;
    return *qq != e.SelfID;
  }
  return takenByAnother(e);
}

void NoteMembership(const Event& e) {
  if (e.PostType != "notice" || e.UserID != e.SelfID || e.GroupID == 0) return;
  bool joined = e.NoticeType == "group_increase";
  if (!joined && e.NoticeType != "group_decrease") return;
  Membership& m = membership();
  std::lock_guard lock(m.mu);
  auto it = m.byAccount.find(e.SelfID);
  if (it == m.byAccount.end()) return;
  if (joined) {
    it->second.ids.insert(e.GroupID);
  } else {
    it->second.ids.erase(e.GroupID);
  }
}

std::optional<bool> KnownMember(int64_t account, const APICaller* caller, int64_t group) {
  Membership& m = membership();
  std::lock_guard lock(m.mu);
  auto it = m.byAccount.find(account);
  if (it == m.byAccount.end() || it->second.caller != caller ||
      std::chrono::steady_clock::now() - it->second.asked > kListFresh) {
    return std::nullopt;
  }
  return it->second.ids.contains(group);
}

void SetGroups(int64_t account, const APICaller* caller, std::vector<int64_t> groups) {
  Membership& m = membership();
  std::lock_guard lock(m.mu);
  m.byAccount[account] = Groups{caller, std::chrono::steady_clock::now(),
                                std::set<int64_t>(groups.begin(), groups.end())};
}

}  // namespace vantle::detail
