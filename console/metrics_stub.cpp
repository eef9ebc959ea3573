// Stands in for the counters until they are kept: the shape of the status
// with what can be told without them.
#include "vantle/bot.h"
#include "vantle/metrics.h"

namespace vantle::metrics {

nlohmann::json Status() {
  int64_t self = 0;
  RangeBot([&](int64_t id, Ctx&) {
    self = id;
    return false;
  });
  return {{"state", self != 0 ? "connected" : "disconnected"},
          {"self_id", self},
          {"nickname", ""},
          {"uptime_s", 0},
          {"version", ""},
          {"events_per_min", 0},
          {"replies_per_min", 0},
          {"api_failed", 0},
          {"api_timeout", 0},
          {"web", nlohmann::json::array()},
          {"rss_kb", 0},
          {"threads", 0}};
}

}  // namespace vantle::metrics
