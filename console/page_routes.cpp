#include "console/page_routes.h"

#include <chrono>
#include <memory>
#include <string>

#include "console/log_ring.h"
#include "console/reply.h"
#include "vantle/metrics.h"

namespace vantle::console {
namespace {

// How often an open page is told the status.
constexpr std::chrono::seconds kStatusEvery{5};

// Lives as long as the process: the log may call it until the very end.
const std::shared_ptr<LogRing>& ring() {
  static auto* kept = new std::shared_ptr<LogRing>(std::make_shared<LogRing>());
  return *kept;
}

void pushStatus() {
  Publish("status", metrics::Status());
  loop::After(kStatusEvery, pushStatus);
}

}  // namespace

Task<ApiReply> GetStatus(ApiRequest) { co_return ApiReply{200, metrics::Status()}; }

Task<ApiReply> GetActivity(ApiRequest) { co_return ApiReply{200, metrics::Activity()}; }

Task<ApiReply> GetLog(ApiRequest request) {
  std::optional<log::Level> min;
  if (std::string level = detail::QueryText(request, "level"); !level.empty()) {
    min = LogRing::ParseLevel(level);
    if (!min) co_return detail::Error(400, "level: one of DEBUG, INFO, WARNING, ERROR", "日志级别有误");
  }
  std::size_t limit = LogRing::kLines;
  if (std::string text = detail::QueryText(request, "limit"); !text.empty()) {
    auto n = text::ParseInt64(text);
    if (!n || *n < 1) co_return detail::Error(400, "limit: a positive number", "条数必须是正数");
    if (static_cast<uint64_t>(*n) < limit) limit = static_cast<std::size_t>(*n);
  }
  co_return ApiReply{
      200,
      nlohmann::json{{"lines", ring()->Query(min, detail::QueryText(request, "text"), limit)}}};
}

void AddPageRoutes() {
  ring()->OnLine([](nlohmann::json line) {
    // The log calls from its own thread; pushes go out on the loop.
    loop::Post([line = std::move(line)] { Publish("log", line); });
  });
  log::AddSink(ring());
  AddApi("GET", "/api/status", GetStatus);
  AddApi("GET", "/api/activity", GetActivity);
  AddApi("GET", "/api/log", GetLog);
  AddApi("GET", "/api/learned", GetLearned);
  AddApi("POST", "/api/learned", AddLearned);
  AddApi("DELETE", "/api/learned", DeleteLearned);
  AddApi("GET", "/api/reminders", GetReminders);
  AddApi("POST", "/api/reminders/preview", PreviewReminder);
  AddApi("POST", "/api/reminders", AddReminder);
  AddApi("DELETE", "/api/reminders", CancelReminder);
  AddApi("GET", "/api/switches", GetSwitches);
  AddApi("POST", "/api/switches", SetSwitch);
  AddApi("GET", "/api/groups", GetGroups);
  RememberStartSettings();
  AddApi("GET", "/api/settings", GetSettings);
  AddApi("POST", "/api/settings", SaveSettings);
  AddApi("POST", "/api/restart", RestartBot);
  // The console starts before the loop runs: the timer is set from it.
  loop::Post([] {
    loop::After(kStatusEvery, pushStatus);
    metrics::StartActivity();
  });
}

}  // namespace vantle::console
