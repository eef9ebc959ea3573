#include "vantle/bot.h"

#include "vantle/callermap.h"
#include "vantle/engine.h"
#include "vantle/task.h"

namespace vantle {

void Run(Config config) {
  SetRunningConfig(std::move(config));
  for (const auto& driver : RunningConfig().Driver) {
    driver->Connect();
    Go([driver] {
      ParkedWait forGood;  // the loop holds its thread for the life of the process
      driver->Listen(FrameStage(matchEvent));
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
