// What the bot has done since it started, for its status page and for
// monitoring: events, replies, API calls, web requests and the connection.
// Counting is cheap enough for the dispatch path; reading (Status,
// Prometheus) walks small tables and reads /proc.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantle::metrics {

// Distinct action and service names kept apart; the rest are counted under
// "other", so names from outside cannot grow memory.
inline constexpr std::size_t kMaxLabels = 64;
// A longer name is counted under "other" too.
inline constexpr std::size_t kMaxLabelSize = 100;

enum class CallResult { kOk, kFailed, kTimeout };
enum class Connection { kDisconnected, kConnecting, kConnected };

namespace detail {
// 32-bit relaxed counters: one instruction pair on the board, where 64-bit
// atomics go through libatomic's locks. They wrap after 4 billion, which a
// scraper reads as a counter reset.
inline std::atomic<std::uint32_t> events{0};
inline std::atomic<std::uint32_t> replies{0};
inline std::atomic<std::uint32_t> droppedEvents{0};

// Looks at the event and reply totals taken every ten seconds, for the
// rates of the last minute without a clock read per event. Not locked.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point at, std::uint32_t events, std::uint32_t replies);
  // Per minute: before a minute of looks, what came since the first one;
  // after, the window back to the newest look at least a minute old, scaled
  // to a minute.
  std::pair<double, double> PerMinute(Clock::time_point now, std::uint32_t events,
                                      std::uint32_t replies) const;

 private:
  struct Look {
    Clock::time_point at;
    std::uint32_t events = 0;
    std::uint32_t replies = 0;
  };
  std::array<Look, 7> looks_{};  // a minute and one step
  std::size_t count_ = 0;        // filled slots
  std::size_t next_ = 0;         // slot of the next look
};

// The totals an activity minute is the difference of.
struct ActivityTotals {
  std::uint32_t events = 0;
  std::uint32_t replies = 0;
  std::uint32_t apiFailed = 0;  // failed or timed out
  std::uint32_t webFailed = 0;
};

// The last day, minute by minute: four counts a minute in a fixed ring
// (11 KiB), each saturated at 65535. Not locked.
class ActivityRing {
 public:
  static constexpr std::size_t kMinutes = 24 * 60;
  static constexpr std::size_t kSeries = 4;

  // Starts counting from these totals at wall time atMs (milliseconds since
  // the epoch).
  void Start(const ActivityTotals& now, std::int64_t atMs);
  // Ends the minute under way: what came since the last close (or start) is
  // stored as one minute, the oldest falling out past kMinutes.
  void Close(const ActivityTotals& now, std::int64_t atMs);
  // {"step_s": 60, "end_ms": <wall time of the last close>, "now_ms",
  // "names": [...], "minutes": [[events, replies, api_failed, web_failed],
  // ...] oldest first, "current": [...] the minute under way}.
  nlohmann::json Json(const ActivityTotals& now, std::int64_t nowMs) const;
  std::size_t Size() const { return count_; }

 private:
  std::array<std::array<std::uint16_t, kSeries>, kMinutes> minutes_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  ActivityTotals last_;
  std::int64_t lastMs_ = 0;
};
}  // namespace detail

// One event handed to dispatch. Any thread.
inline void CountEvent() { detail::events.fetch_add(1, std::memory_order_relaxed); }
// One event dropped by the bound on events under way. Any thread.
inline void CountDroppedEvent() { detail::droppedEvents.fetch_add(1, std::memory_order_relaxed); }

// Taken when a call is sent, handed back when it ends.
struct CallMark {
  std::chrono::steady_clock::time_point Sent;
  std::uint8_t Action = 0;  // index into the action table
};

// A call is sent: counts a reply for the message-sending actions. Any thread.
CallMark CallStarted(std::string_view action);
// The call ended: counted by action and result, its latency in the histogram.
void CallEnded(const CallMark& mark, CallResult result);

// A web request ended; the service is the URL's host. failed: no complete
// response, or the service answered with a server error (5xx).
void WebRequest(std::string_view url, bool failed);

// The driver's view of its connection.
void SetConnection(Connection state);
void CountReconnect();
// The account behind the connection (0 and empty while unknown).
void SetAccount(std::int64_t selfID, std::string_view nickname);
// One account of the bot (a forward connection's after its lookup, or a
// reverse connection's): up or down since when, and its events and replies.
// Accounts past kMaxAccounts are not shown. Any thread.
inline constexpr std::size_t kMaxAccounts = 32;
void SetAccountUp(std::int64_t selfID, bool up);
// Lock-free: a look through at most kMaxAccounts numbers.
void CountAccountEvent(std::int64_t selfID);
void CountAccountReply(std::int64_t selfID, std::string_view action);
// The program's version string, shown as it is.
void SetVersion(std::string_view version);

// {"state", "self_id", "nickname", "uptime_s", "version", "events_per_min",
// "replies_per_min", "api_failed", "api_timeout", "web": [{"service",
// "requests", "failures"}], "accounts": [{"self_id", "up", "since",
// "events", "replies"}], "rss_kb", "threads"}; "state" is "connected" while
// any account is. Any thread.
nlohmann::json Status();

// Starts keeping the last day's activity, a minute at a time (the console
// does, as it starts; a bot without it keeps none). On the loop, or before
// it runs.
void StartActivity();
// The ring's Json; an empty "minutes" before StartActivity. Any thread.
nlohmann::json Activity();

// The text exposition format of Prometheus (version 0.0.4).
std::string Prometheus();

// The host of an http(s) URL, lower case, without user or port; what
// WebRequest counts under.
std::string ServiceOf(std::string_view url);

// Escapes a label value: backslash, double quote and newline.
std::string EscapeLabel(std::string_view value);

}  // namespace vantle::metrics
