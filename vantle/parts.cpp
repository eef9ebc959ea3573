#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantle/detail/dispatch.h"
#include "vantle/engine.h"

namespace vantle {

namespace {

struct PartNames {
  std::mutex mu;
  std::vector<std::string> names;  // by bit
};

PartNames& partNames() {
  static PartNames* names = new PartNames;  // never destroyed: tasks outlive exit
  return *names;
}

std::atomic<const detail::PartsOff*> partsOff{nullptr};

}  // namespace

std::uint64_t PartBit(std::string_view name) {
  PartNames& p = partNames();
  std::lock_guard lock(p.mu);
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i] == name) return std::uint64_t{1} << i;
  }
  if (p.names.size() >= static_cast<std::size_t>(Engine::kMaxParts)) {
    throw std::logic_error("more than 64 switchable parts");
  }
  p.names.emplace_back(name);
  return std::uint64_t{1} << (p.names.size() - 1);
}

Engine& Engine::Part(std::string_view name) {
  Engine& owner = root();
  std::lock_guard lock(owner.partsMu_);
  auto it = owner.parts_.find(name);
  if (it == owner.parts_.end()) {
    std::unique_ptr<Engine> part(new Engine(&owner, std::string(name), vantle::PartBit(name)));
    it = owner.parts_.emplace(std::string(name), std::move(part)).first;
  }
  return *it->second;
}

namespace detail {

void SetPartsOff(PartsOff f) {
  // Every function set is kept: a walk that began before may still be
  // asking the one it read. The program sets one; tests a few.
  static auto* kept = new std::vector<std::unique_ptr<const PartsOff>>;
  static std::mutex keptMu;
  const PartsOff* next = nullptr;
  if (f) {
    std::lock_guard lock(keptMu);
    next = kept->emplace_back(std::make_unique<const PartsOff>(std::move(f))).get();
  }
  partsOff.store(next, std::memory_order_release);
}

const PartsOff* CurrentPartsOff() { return partsOff.load(std::memory_order_acquire); }

}  // namespace detail

}  // namespace vantle
