#include "vantle/declare.h"

#include <algorithm>
#include <mutex>

namespace vantle {
namespace {

std::mutex mu;

std::vector<PartInfo>& declared() {
  static std::vector<PartInfo> parts;
  return parts;
}

}  // namespace

void DeclareParts(std::vector<PartInfo> parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.Listed < b.Listed; });
  std::lock_guard lock(mu);
  declared() = std::move(parts);
}

std::vector<PartInfo> DeclaredParts() {
  std::lock_guard lock(mu);
  return declared();
}

}  // namespace vantle
