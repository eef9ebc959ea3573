// The label tables stay bounded whatever names come: in a process of its
// own, so the tests that need a free slot are not left without one.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/prometheus_text.h"
#include "vantle/metrics.h"

namespace vantle {
namespace {

using testing::scrape;
using testing::Series;
using testing::valueOf;

TEST(MetricsLabels, NamesPastTheBoundAreCountedAsOther) {
  // More actions and services than the bound; whatever other tests named
  // before, the tables never grow past it.
  const double otherBefore =
      valueOf(scrape(), "vantle_api_calls_total", {{"action", "other"}, {"result", "ok"}});
  constexpr int kNames = 3 * static_cast<int>(metrics::kMaxLabels);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "bound_action_" + std::to_string(i);
    metrics::CallEnded(metrics::CallStarted(name), metrics::CallResult::kOk);
    metrics::WebRequest("http://host-" + std::to_string(i) + ".example/", false);
  }
  const std::string tooLong(metrics::kMaxLabelSize + 1, 'x');
  metrics::CallEnded(metrics::CallStarted(tooLong), metrics::CallResult::kOk);

  const auto all = scrape();
  std::set<std::string> actions, services;
  for (const Series& s : all) {
    if (s.name == "vantle_api_calls_total") actions.insert(s.labels.at("action"));
    if (s.name == "vantle_web_requests_total") services.insert(s.labels.at("service"));
  }
  EXPECT_LE(actions.size(), metrics::kMaxLabels + 1);
  EXPECT_LE(services.size(), metrics::kMaxLabels + 1);
  EXPECT_TRUE(actions.count("other"));
  EXPECT_TRUE(services.count("other"));
  EXPECT_FALSE(actions.count(tooLong));
  // At least the names past the bound, and the long one.
  EXPECT_GE(
      valueOf(all, "vantle_api_calls_total", {{"action", "other"}, {"result", "ok"}}) - otherBefore,
      kNames - static_cast<int>(metrics::kMaxLabels) + 1);
  EXPECT_LE(metrics::Status()["web"].size(), metrics::kMaxLabels + 1);
}

}  // namespace
}  // namespace vantle
