// The bot's status as the console shows it.
#pragma once

#include <nlohmann/json.hpp>

namespace vantle::metrics {

// {"state", "self_id", "nickname", "uptime_s", "version", "events_per_min",
// "replies_per_min", "api_failed", "api_timeout", "web", "rss_kb",
// "threads"}. On the loop.
nlohmann::json Status();

}  // namespace vantle::metrics
