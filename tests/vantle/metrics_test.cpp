// The counters under the real path: the real client against the simulator,
// the real web client against a loopback server; and the exposition text
// read back line by line as a scraper would.
#include "vantle/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/on_loop.h"
#include "support/prometheus_text.h"
#include "vantle/engine.h"
#include "vantle/net/http.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::parse;
using testing::scrape;
using testing::Series;
using testing::valueOf;

// Asks the predicate first and then about every 5 ms, so a condition that already holds returns at
// once. The steady clock keeps the limit independent of changes to the wall clock. A sleep that
// runs past the deadline is still followed by one more look before the wait gives up.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Blocks until the request has ended. The two halves of the pair tell different things: a status
// such as 503 comes back in the response with no error, while a refused connection sets the error.
// The lambda keeps its own copy of the address for the request.
std::pair<net::Response, MaybeError> fetch(std::string url) {
  return testing::RunTask<std::pair<net::Response, MaybeError>>(
      [url] { return net::Get(url, {}, 2s); });
}

// The client with a short call limit, so a silent answer times out soon.
class Metrics : public ::testing::Test {
 protected:
  // One simulator and one client serve the whole suite, so the tests share a connection and its
  // counters. The script and the handler are in place before the client starts, and the suite
  // begins only once the login answer has reached the status.
  static void SetUpTestSuite() {
    sim = new onebot_sim::Server();
    // An empty optional leaves an action to the simulator's usual answer. The one named action
    // gets silence, which makes the client run into its own call limit.
    sim->SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
      if (a.Name != "metrics_silent") return std::nullopt;
      onebot_sim::Answer silent;
      silent.What = onebot_sim::Answer::Kind::Silence;
      return silent;
    });
    sim->Start();
    driver::WSClientTimeouts timeouts;
    timeouts.Redial = 50ms;
    // Longer than the 0.25 s histogram bound on purpose: a call that times out after 300 ms must
    // land above that bucket and add at least 0.3 to the sum.
    timeouts.Call = 300ms;
    client = std::make_shared<driver::WSClient>(sim->Url(), "", timeouts);
    Config config;
    config.NickName = {"棠棠"};
    config.Driver = {client};
    loop::EnsureRunning();
    OnFullMatch("metrics ping")->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("pong"); });
    vantle::Run(config);
    // The request arriving at the simulator shows that the connection is up. Its answer still has
    // to travel back and be taken in, hence the second wait, on the status itself.
    ASSERT_TRUE(sim->NextAction("get_login_info", 5s));
    ASSERT_TRUE(eventually([] { return metrics::Status()["self_id"] == testing::kBot; }));
  }
  // The client goes first, while its server still exists; otherwise it would be left redialing a
  // deleted simulator.
  static void TearDownTestSuite() {
    client->Shutdown(5s);
    delete sim;
  }
  // Actions recorded by an earlier test are dropped, so a later wait for "get_login_info" or
  // "send_group_msg" cannot be met by an old one.
  void SetUp() override { sim->ClearActions(); }

  static onebot_sim::Server* sim;
  static std::shared_ptr<driver::WSClient> client;
};
onebot_sim::Server* Metrics::sim = nullptr;
std::shared_ptr<driver::WSClient> Metrics::client;

TEST_F(Metrics, TheRealPathMovesEachCounter) {
  HttpServer web;
  web.Route("/ok", {200, {}, "fine"});
  web.Route("/down", {503, {}, "down"});
  const auto before = scrape();
  const nlohmann::json statusBefore = metrics::Status();

  sim->GroupMessage(testing::kGroupA, testing::kMember, "metrics ping");
  auto sent = sim->NextAction("send_group_msg", 5s);
  ASSERT_TRUE(sent.has_value());
  auto [failed, failedError] = client->CallApi({"metrics_unknown", nlohmann::json::object(), 0});
  EXPECT_EQ(failed.Status, "failed");
  auto [silent, silentError] = client->CallApi({"metrics_silent", nlohmann::json::object(), 0});
  ASSERT_TRUE(silentError.has_value());
  EXPECT_EQ(silentError->Text, "timed out");
  EXPECT_FALSE(fetch(web.Url("/ok")).second.has_value());
  EXPECT_FALSE(fetch(web.Url("/down")).second.has_value()) << "a 503 is an answer, counted failed";
  HttpServer gone;
  const std::string refused = gone.Url("/x");
  gone.Stop();
  EXPECT_TRUE(fetch(refused).second.has_value());

  const auto after = scrape();
  auto moved = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return valueOf(after, name, labels) - valueOf(before, name, labels);
  };
  EXPECT_GE(moved("vantle_events_total"), 1);
  EXPECT_EQ(moved("vantle_replies_total"), 1);
  EXPECT_EQ(moved("vantle_api_calls_total", {{"action", "send_group_msg"}, {"result", "ok"}}), 1);
  EXPECT_EQ(moved("vantle_api_calls_total", {{"action", "metrics_unknown"}, {"result", "failed"}}),
            1);
  EXPECT_EQ(moved("vantle_api_calls_total", {{"action", "metrics_silent"}, {"result", "timeout"}}),
            1);
  EXPECT_EQ(moved("vantle_web_requests_total", {{"service", "127.0.0.1"}, {"result", "ok"}}), 1);
  EXPECT_EQ(moved("vantle_web_requests_total", {{"service", "127.0.0.1"}, {"result", "failed"}}),
            2);
  EXPECT_EQ(valueOf(after, "vantle_connection_up"), 1);
  EXPECT_GT(valueOf(after, "vantle_resident_memory_bytes"), 0);

  // The histogram: three more calls, the timed-out one past 0.25 s.
  EXPECT_EQ(moved("vantle_api_call_seconds_count"), 3);
  EXPECT_EQ(valueOf(after, "vantle_api_call_seconds_bucket", {{"le", "+Inf"}}),
            valueOf(after, "vantle_api_call_seconds_count"));
  EXPECT_GE(moved("vantle_api_call_seconds_sum"), 0.3);
  EXPECT_LE(moved("vantle_api_call_seconds_bucket", {{"le", "0.25"}}), 2);
  double last = -1;
  for (const Series& s : after) {
    if (s.name != "vantle_api_call_seconds_bucket") continue;
    EXPECT_GE(s.value, last) << "buckets are cumulative, le=" << s.labels.at("le");
    last = s.value;
  }

  const nlohmann::json status = metrics::Status();
  std::set<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"state", "self_id", "nickname", "uptime_s", "version",
                                         "events_per_min", "replies_per_min", "api_failed",
                                         "api_timeout", "web", "accounts", "rss_kb",
                                         "threads"}));
  EXPECT_EQ(status["state"], "connected");
  EXPECT_EQ(status["self_id"], testing::kBot);
  EXPECT_FALSE(status["nickname"].get<std::string>().empty());
  EXPECT_EQ(status["api_failed"].get<int64_t>() - statusBefore["api_failed"].get<int64_t>(), 1);
  EXPECT_EQ(status["api_timeout"].get<int64_t>() - statusBefore["api_timeout"].get<int64_t>(), 1);
  // Still in the first minute: everything since the connection.
  EXPECT_GE(status["events_per_min"].get<double>(), 1);
  EXPECT_GE(status["replies_per_min"].get<double>(), 1);
  bool listed = false;
  for (const auto& w : status["web"]) {
    if (w["service"] != "127.0.0.1") continue;
    listed = true;
    EXPECT_GE(w["requests"].get<int64_t>(), 3);
    EXPECT_GE(w["failures"].get<int64_t>(), 2);
  }
  EXPECT_TRUE(listed) << status.dump();
  // The forward connection's account, with what came for it and what it sent.
  ASSERT_EQ(status["accounts"].size(), 1u) << status.dump();
  const nlohmann::json& account = status["accounts"][0];
  EXPECT_EQ(account["self_id"], testing::kBot);
  EXPECT_EQ(account["up"], true);
  EXPECT_GE(account["events"].get<int64_t>(), 1);
  EXPECT_GE(account["replies"].get<int64_t>(), 1);
  EXPECT_EQ(valueOf(scrape(), "vantle_account_up", {{"self_id", "10000"}}), 1);
  EXPECT_GT(status["rss_kb"].get<int64_t>(), 0);
  EXPECT_GE(status["threads"].get<int64_t>(), 2) << "this thread and the loop's";
  EXPECT_GE(status["uptime_s"].get<int64_t>(), 0);
}

TEST_F(Metrics, ALostConnectionIsShownAndItsRedialCounted) {
  const double reconnects = valueOf(scrape(), "vantle_reconnects_total");
  sim->Stop();
  EXPECT_TRUE(eventually([] { return metrics::Status()["state"] != "connected"; }));
  EXPECT_EQ(valueOf(scrape(), "vantle_connection_up"), 0);
  EXPECT_EQ(valueOf(scrape(), "vantle_account_up", {{"self_id", "10000"}}), 0);
  sim->Start(sim->Port());
  ASSERT_TRUE(sim->NextAction("get_login_info", 10s));
  EXPECT_TRUE(eventually([] { return metrics::Status()["state"] == "connected"; }));
  EXPECT_GE(valueOf(scrape(), "vantle_reconnects_total") - reconnects, 1);
}

// Time is passed in as a value, so ninety seconds of looks are played through without sleeping.
TEST(MetricsRates, TheLastMinuteFromLooksEveryTenSeconds) {
  using Window = metrics::detail::RateWindow;
  const Window::Clock::time_point t0{std::chrono::hours(1)};
  // Looks every ten seconds: events e0 + 10 per look, replies 2 per look.
  auto filled = [&](int looks, std::uint32_t e0) {
    Window w;
    // Unsigned arithmetic lets the event count wrap. Starting from 0xFFFFFFF0, the look at 20 s
    // stores 4, and 4 minus 0xFFFFFFF0 is 20 in 32 bits, the true number of events since the first
    // look.
    for (int i = 0; i < looks; ++i) w.Add(t0 + std::chrono::seconds(10 * i), e0 + 10u * i, 2u * i);
    return w;
  };
  struct Case {
    std::string name;
    Window window;
    std::chrono::seconds at;  // after t0
    std::uint32_t events, replies;
    double eventsPerMin, repliesPerMin;
  } cases[] = {
      {"no look yet", Window{}, 0s, 5, 1, 0, 0},
      {"before a minute: all since the first look", filled(3, 0), 25s, 25, 5, 25, 5},
      // The newest look a minute old is the one at 10 s: 60 s back.
      {"a full window", filled(7, 0), 70s, 70, 14, 60, 12},
      // Between looks: the window is 65 s long, scaled to a minute.
      {"between looks", filled(7, 0), 75s, 75, 16, 60, 14 * 60.0 / 65},
      // Only the last seven looks are kept: the ones from 30 s to 90 s.
      {"the ring went round", filled(10, 0), 95s, 95, 19, 60, 12},
      {"across the counter's wrap", filled(3, 0xFFFFFFF0u), 20s, 0x4u, 4, 20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row "the ring went round" traced: at 95 s the newest look at least a minute old is the
    // one at 30 s, with 30 events and 6 replies. That leaves 65 events and 13 replies over 65 s,
    // scaled to 60 and 12. With no look that old, the difference since the first look is given
    // unscaled: 25 events in 25 s stay 25.
    auto [events, replies] = c.window.PerMinute(t0 + c.at, c.events, c.replies);
    EXPECT_NEAR(events, c.eventsPerMin, 1e-9);
    EXPECT_NEAR(replies, c.repliesPerMin, 1e-9);
  }
}

// The day's ring: each close stores what moved since the last, saturated,
// across a counter's wrap; past a day the oldest minutes fall out; the
// minute under way is told apart.
TEST(MetricsActivity, MinutesAreDifferencesKeptForADay) {
  using Ring = metrics::detail::ActivityRing;
  using Totals = metrics::detail::ActivityTotals;
  auto ring = std::make_unique<Ring>();
  const std::int64_t t0 = 1'700'000'000'000;
  ring->Start(Totals{0xFFFFFFF0u, 5, 0, 0}, t0);
  ring->Close(Totals{0x10u, 5, 2, 1}, t0 + 60'000);         // wraps: 0x20 events
  ring->Close(Totals{0x10u + 70'000, 6, 2, 1}, t0 + 120'000);  // saturates
  nlohmann::json j = ring->Json(Totals{0x10u + 70'003, 6, 3, 1}, t0 + 130'000);
  EXPECT_EQ(j["minutes"], nlohmann::json::parse("[[32,0,2,1],[65535,1,0,0]]"));
  EXPECT_EQ(j["current"], nlohmann::json::parse("[3,0,1,0]"));
  EXPECT_EQ(j["end_ms"], t0 + 120'000);
  EXPECT_EQ(j["now_ms"], t0 + 130'000);
  EXPECT_EQ(j["names"], nlohmann::json::parse(R"(["events","replies","api_failed","web_failed"])"));

  // A day and two minutes more, the n-th with n events: the first two of
  // those fall out with the minutes before them.
  ring = std::make_unique<Ring>();
  ring->Start(Totals{}, t0);
  std::uint32_t total = 0;
  for (std::uint32_t n = 1; n <= Ring::kMinutes + 2; ++n) {
    total += n;
    ring->Close(Totals{total, 0, 0, 0}, t0 + 60'000 * n);
  }
  j = ring->Json(Totals{total, 0, 0, 0}, t0);
  ASSERT_EQ(j["minutes"].size(), Ring::kMinutes);
  EXPECT_EQ(j["minutes"].front()[0], 3);
  EXPECT_EQ(j["minutes"].back()[0], Ring::kMinutes + 2);
  EXPECT_LE(sizeof(Ring), 12 * 1024u) << "a few kilobytes for the day";
}

TEST(MetricsLabels, ValuesAreEscapedAndReadBackWhole) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"plain", "plain"}, {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"}, {"a\nb", R"(a\nb)"},
      {"\\n", R"(\\n)"},  // a backslash before an n stays two characters
      {"", ""},           {"群消息", "群消息"},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics::EscapeLabel(c.raw), c.escaped) << c.raw;

  // Through the text: the scraper gets the name back as it was.
  const std::string odd = "odd\"action\\with\nnewline";
  // The expected 1 is a total, which works because no other test uses this name. It also needs a
  // free slot in the label table, or the call would be counted under "other".
  metrics::CallEnded(metrics::CallStarted(odd), metrics::CallResult::kFailed);
  EXPECT_EQ(valueOf(scrape(), "vantle_api_calls_total", {{"action", odd}, {"result", "failed"}}),
            1);
}

TEST(MetricsLabels, TheServiceIsTheHost) {
  struct Case {
    std::string url, service;
  } cases[] = {
      {"https://api.github.com/repos/a/b", "api.github.com"},
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1"},
      {"https://User:pw@Music.Example.COM:443#frag", "music.example.com"},
      {"http://[::1]:9000/path", "[::1]"},
      {"https://saucenao.com?q=1", "saucenao.com"},
      {"not a url", "not a url"},
      {"", ""},
  };
  // The scheme, user part, port, path, query and fragment are cut off and the host is put in lower
  // case, so spellings of one host share a label and a password in the address does not become
  // part of it. The brackets of an IPv6 host stay, and text without a scheme comes back as it was.
  for (const Case& c : cases) EXPECT_EQ(metrics::ServiceOf(c.url), c.service) << c.url;
}

TEST(MetricsText, AStoredVersionAndTheFormatOfEveryLine) {
  metrics::SetVersion("1.0.3 - test");
  EXPECT_EQ(metrics::Status()["version"], "1.0.3 - test");
  std::vector<std::string> faults;
  const auto all = parse(metrics::Prometheus(), faults);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  std::set<std::string> names;
  for (const Series& s : all) names.insert(s.name);
  for (const char* name :
       {"vantle_events_total", "vantle_replies_total", "vantle_api_call_seconds_bucket",
        "vantle_api_call_seconds_sum", "vantle_api_call_seconds_count", "vantle_reconnects_total",
        "vantle_connection_up", "vantle_resident_memory_bytes", "vantle_build_info",
        "vantle_process_start_time_seconds", "vantle_events_dropped_total"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_EQ(valueOf(all, "vantle_build_info", {{"version", "1.0.3 - test"}}), 1);
  const double started = valueOf(all, "vantle_process_start_time_seconds");
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_GT(started, now - 24 * 3600) << "the start of this test program";
  EXPECT_LE(started, now);

  // The parser itself finds the faults it is there for.
  struct Bad {
    std::string text, why;
  } bad[] = {
      {"# TYPE a_total counter\na_total 1\n", "no HELP"},
      {"# HELP a x\na 1\n", "no TYPE"},
      {"# HELP a x\n# TYPE a counter\na 1\n", "counter without _total"},
      {"# HELP a_total x\n# TYPE a_total counter\na_total{l=\"v} 1\n", "open quote"},
      {"# HELP a_total x\n# TYPE a_total counter\na_total one\n", "not a number"},
      {"# HELP a_total x\n# TYPE a_total counter\na_total 1", "no final newline"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> found;
    parse(b.text, found);
    EXPECT_FALSE(found.empty()) << b.why;
  }
}

}  // namespace
}  // namespace vantle
