#include "vantle/detail/callermap.h"

namespace vantle::detail {

std::shared_ptr<const callerMap::Entries> callerMap::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void callerMap::Store(int64_t id, std::shared_ptr<APICaller> caller) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Entries>(*entries_);
  (*next)[id] = std::move(caller);
  entries_ = std::move(next);
  size_.store(entries_->size(), std::memory_order_relaxed);
}

std::shared_ptr<APICaller> callerMap::LoadAndDelete(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_->find(id);
  if (it == entries_->end()) return nullptr;
  std::shared_ptr<APICaller> out = it->second;
  auto next = std::make_shared<Entries>(*entries_);
  next->erase(id);
  entries_ = std::move(next);
  size_.store(entries_->size(), std::memory_order_relaxed);
  return out;
}

void callerMap::DeleteIf(int64_t id, const APICaller* caller) {
  std::lock_guard lock(mu_);
  auto it = entries_->find(id);
  if (it == entries_->end() || it->second.get() != caller) return;
  auto next = std::make_shared<Entries>(*entries_);
  next->erase(id);
  entries_ = std::move(next);
  size_.store(entries_->size(), std::memory_order_relaxed);
}

std::shared_ptr<APICaller> callerMap::Load(int64_t id) const {
  auto entries = snapshot();
  auto it = entries->find(id);
  return it == entries->end() ? nullptr : it->second;
}

void callerMap::Range(
    const std::function<bool(int64_t, const std::shared_ptr<APICaller>&)>& visit) const {
  auto entries = snapshot();
  for (const auto& [id, caller] : *entries) {
    if (!visit(id, caller)) return;
  }
}

callerMap& Callers() {
  static callerMap* registry = new callerMap;  // never destroyed: tasks may outlive main
  return *registry;
}

}  // namespace vantle::detail
