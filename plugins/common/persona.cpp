#include "plugins/common/persona.h"

#include "plugins/common/sandbox.h"
#include "vantle/plugin.h"

namespace utils {

const PersonaSwitch::Table& PersonaSwitch::of(const vantle::Ctx& ctx) const {
  return FromSandbox(ctx) ? sandbox_ : real_;
}

bool PersonaSwitch::Awake(const vantle::Ctx& ctx) const {
  const Table& t = of(ctx);
  const vantle::Event& event = *ctx.Event;
  // Most groups have no setting of their own: the lock is left for those
  // that do.
  if (event.GroupID != 0 && t.anyGroup.load(std::memory_order_acquire)) {
    std::lock_guard lock(t.mu);
    auto it = t.groups.find(event.GroupID);
    if (it != t.groups.end()) return it->second;
  }
  return t.everywhere.load(std::memory_order_acquire);
}

void PersonaSwitch::Set(vantle::Ctx& ctx, bool awake) {
  Table& t = const_cast<Table&>(of(ctx));
  std::lock_guard lock(t.mu);
  if (vantle::SuperUserPermission(ctx)) {
    t.groups.clear();
    t.anyGroup.store(false, std::memory_order_release);
    t.everywhere.store(awake, std::memory_order_release);
    return;
  }
  const int64_t group = ctx.Event->GroupID;
  if (group == 0) return;
  t.groups[group] = awake;
  t.anyGroup.store(true, std::memory_order_release);
}

}  // namespace utils
