// The status route hands the page every field it shows, in its type.
#include <gtest/gtest.h>

#include "console/pages.h"
#include "support/on_loop.h"

namespace vantle::console {
namespace {

TEST(StatusRoute, AnswersEveryFieldOfTheSnapshot) {
  ApiReply r = testing::RunTask<ApiReply>([] {
    return GetStatus(ApiRequest{"GET", "/api/status", {}, nullptr});
  });
  // Stops at any other status, since the checks below read the body as a snapshot.
  ASSERT_EQ(r.Status, 200);
  const nlohmann::json& s = r.Body;
  EXPECT_TRUE(s["state"] == "connected" || s["state"] == "connecting" ||
              s["state"] == "disconnected")
      << s.dump();
  // contains runs first because operator[] on a const json must not be given a missing key.
  // is_number_integer takes 3 and refuses 3.0.
  for (const char* n : {"self_id", "uptime_s", "api_failed", "api_timeout", "rss_kb", "threads"}) {
    EXPECT_TRUE(s.contains(n) && s[n].is_number_integer()) << n << " in " << s.dump();
  }
  // Rates may be whole or fractional, so 3 and 2.5 both pass here.
  for (const char* n : {"events_per_min", "replies_per_min"}) {
    EXPECT_TRUE(s.contains(n) && s[n].is_number()) << n;
  }
  for (const char* n : {"nickname", "version"}) EXPECT_TRUE(s.contains(n) && s[n].is_string()) << n;
  EXPECT_TRUE(s["web"].is_array());
}

}  // namespace
}  // namespace vantle::console
