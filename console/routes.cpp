/*
 * Holds the table of API routes, by path and then by method, which AddApi fills.
 */
#include "console/routes.h"

#include <stdexcept>

#include "console/detail/table.h"

namespace vantle::console {

namespace detail {

std::map<std::string, std::map<std::string, ApiHandler>, std::less<>>& Routes() {
  static std::map<std::string, std::map<std::string, ApiHandler>, std::less<>> routes;
  return routes;
}

}  // namespace detail

void AddApi(std::string method, std::string path, ApiHandler handler) {
  if (path.rfind("/api/", 0) != 0) throw std::logic_error("console: a route starts with /api/");
  // Adding a path and method again replaces the earlier handler; other methods of the path stay.
  detail::Routes()[std::move(path)][std::move(method)] = std::move(handler);
}

}  // namespace vantle::console
