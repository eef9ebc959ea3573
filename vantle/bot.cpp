#include "vantle/bot.h"

#include "vantle/detail/callermap.h"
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
      driver->Start([](Frame frame, std::shared_ptr<APICaller> caller) {
        processEvent(std::move(frame), std::move(caller));
      });
    });
  }
}

void RangeBot(const std::function<bool(int64_t, Ctx&)>& visit) {
  Callers().Range([&](int64_t id, const std::shared_ptr<APICaller>& caller) {
    Ctx ctx(nullptr, caller);
    return visit(id, ctx);
  });
}

}  // namespace vantle
