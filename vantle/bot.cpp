#include "vantle/bot.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "vantle/detail/accounts.h"
#include "vantle/detail/callermap.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/prefilter.h"
#include "vantle/engine.h"
#include "vantle/async.h"

namespace vantle {

void Run(Config config) {
  SetRunningConfig(std::move(config));
  // The plugins have registered: the list's sets are made once, here.
  detail::ListedWithFilter().filter->Prepare();
  for (const auto& driver : RunningConfig().Driver) {
    loop::Post([driver] {
      driver->Start([](detail::Frame frame, std::shared_ptr<APICaller> caller) {
        detail::processEvent(std::move(frame), std::move(caller));
      });
    });
  }
}

void RangeBot(const std::function<bool(int64_t, Ctx&)>& visit) {
  detail::Callers().Range([&](int64_t id, const std::shared_ptr<APICaller>& caller) {
    Ctx ctx(nullptr, caller);
    return visit(id, ctx);
  });
}

Task<std::shared_ptr<APICaller>> CallerForGroup(int64_t group) {
  std::vector<std::pair<int64_t, std::shared_ptr<APICaller>>> bots;
  detail::Callers().Range([&](int64_t id, const std::shared_ptr<APICaller>& caller) {
    bots.emplace_back(id, caller);
    return true;
  });
  if (bots.empty()) co_return nullptr;
  if (bots.size() == 1) co_return bots.front().second;
  for (const auto& [id, caller] : bots) {
    std::optional<bool> member = detail::KnownMember(id, caller.get(), group);
    if (!member) {
      Ctx ctx(std::make_shared<Event>(), caller);
      Json list = co_await ctx.GetGroupList();
      if (!list.is_array()) continue;  // not answered: asked again next time
      std::vector<int64_t> groups;
      for (const auto& g : list) {
        if (g.is_object() && g.contains("group_id") && g["group_id"].is_number_integer()) {
          groups.push_back(g["group_id"].get<int64_t>());
        }
      }
      member = std::find(groups.begin(), groups.end(), group) != groups.end();
      detail::SetGroups(id, caller.get(), std::move(groups));
    }
    if (*member) co_return caller;
  }
  co_return bots.front().second;
}

}  // namespace vantle
