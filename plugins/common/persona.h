// A persona's on/off switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "vantle/plugin.h"

namespace utils {

// One setting for every chat, which super users change, and one per group,
// which that group's admins change: an admin's word reaches no other group.
// The console's sandbox has a copy of its own, which starts as the real one
// did and never touches it. Safe for concurrent use.
class PersonaSwitch {
 public:
  explicit PersonaSwitch(bool awake = true) : real_(awake), sandbox_(awake) {}

  // Awake in the event's chat: its group's own setting where there is one,
  // else the one for every chat.
  bool Awake(const vantle::Ctx& ctx) const;
  // Said by a super user (in a group or in private), for every chat, which
  // drops the groups' own settings; said by anyone else, for the event's
  // group alone (nothing in a private chat).
  void Set(vantle::Ctx& ctx, bool awake);

 private:
  struct Table {
    explicit Table(bool awake) : everywhere(awake) {}
    std::atomic<bool> everywhere;
    std::atomic<bool> anyGroup{false};  // groups is not empty
    mutable std::mutex mu;
    std::map<int64_t, bool> groups;
  };
  const Table& of(const vantle::Ctx& ctx) const;

  Table real_;
  Table sandbox_;
};

}  // namespace utils
