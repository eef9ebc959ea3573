#include "plugins/common/persona.h"

#include "vantle/rules.h"

namespace utils {

bool PersonaSwitch::Awake(const vantle::Event& event) const {
  // Most groups have no setting of their own: the lock is left for those
  // that do.
  if (event.GroupID != 0 && anyGroup_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    auto it = groups_.find(event.GroupID);
    if (it != groups_.end()) return it->second;
  }
  return everywhere_.load(std::memory_order_acquire);
}

void PersonaSwitch::Set(vantle::Ctx& ctx, bool awake) {
  std::lock_guard lock(mu_);
  if (vantle::SuperUserPermission(ctx)) {
    groups_.clear();
    anyGroup_.store(false, std::memory_order_release);
    everywhere_.store(awake, std::memory_order_release);
    return;
  }
  const int64_t group = ctx.Event->GroupID;
  if (group == 0) return;
  groups_[group] = awake;
  anyGroup_.store(true, std::memory_order_release);
}

}  // namespace utils
