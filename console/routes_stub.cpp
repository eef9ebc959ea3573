// Keeps the routes until the console's server serves them; pushes go
// nowhere meanwhile.
#include <mutex>
#include <string>
#include <utility>

#include "console/routes.h"

namespace vantle::console {
namespace {
std::mutex routesMu;
std::map<std::pair<std::string, std::string>, ApiHandler>& routes() {
  static auto* kept = new std::map<std::pair<std::string, std::string>, ApiHandler>;
  return *kept;
}
}  // namespace

void AddApi(std::string method, std::string path, ApiHandler handler) {
  std::lock_guard lock(routesMu);
  routes()[{std::move(method), std::move(path)}] = std::move(handler);
}

void Publish(std::string_view, const nlohmann::json&) {}

}  // namespace vantle::console
