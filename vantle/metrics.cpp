#include "vantle/metrics.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "vantle/async.h"
#include "vantle/text/text.h"

namespace vantle::metrics {

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point kStarted = Clock::now();
// For the start time of the process, which scrapers read as wall time.
const std::chrono::system_clock::time_point kStartedWall = std::chrono::system_clock::now();

// Upper bounds of the latency buckets in seconds: from a fast local answer
// to the call limit.
constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,    2.5,   5,    10,  30};

constexpr std::string_view kOther = "other";

struct ActionStats {
  std::string name;
  std::array<std::uint32_t, 3> ended{};  // by CallResult
};

struct WebStats {
  std::string name;
  std::uint32_t requests = 0;
  std::uint32_t failures = 0;
};

constexpr auto kSampleEvery = std::chrono::seconds(10);

// Everything but the hot counters, under one lock: API calls and web
// requests are few, each costs far more than the lock, and readers come from
// the console.
struct State {
  std::mutex mu;
  // The first kMaxLabels names seen, in order, and what came after them.
  std::vector<ActionStats> actions;
  ActionStats otherAction{std::string(kOther), {}};
  std::vector<WebStats> services;
  WebStats otherService{std::string(kOther), 0, 0};
  std::array<std::uint32_t, kBounds.size() + 1> buckets{};  // the last is +Inf
  double latencySum = 0;
  std::uint32_t latencyCount = 0;
  Connection connection = Connection::kDisconnected;
  std::uint32_t reconnects = 0;
  std::int64_t selfID = 0;
  std::string nickname;
  std::string version;
  bool sampling = false;
  detail::RateWindow rates;
  // Made when the console starts: a bot without it does not hold the ring.
  std::unique_ptr<detail::ActivityRing> activity;
};

State& state() {
  static State* s = new State;  // never destroyed: the loop may count at exit
  return *s;
}

// The slot of name: its own while there is room, else kMaxLabels, the
// "other" one. Slots never move, so a slot taken earlier stays right. Under
// the lock.
template <class Stats>
std::size_t slotOf(std::vector<Stats>& named, std::string_view name) {
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i].name == name) return i;
  }
  // The cap bounds memory and the number of series however many names turn up. The name "other"
  // itself goes to the shared slot, or two series would carry the same label.
  if (named.size() >= kMaxLabels || name.size() > kMaxLabelSize || name == kOther) {
    return kMaxLabels;
  }
  named.emplace_back().name = std::string(name);
  return named.size() - 1;
}

// slotOf's kMaxLabels is past the end of named, which never grows beyond that size, and so selects
// other. Use the reference only under the lock: a later emplace_back may move the elements.
template <class Stats>
Stats& at(std::vector<Stats>& named, Stats& other, std::size_t slot) {
  return slot < named.size() ? named[slot] : other;
}

void takeSample(State& s) {
  s.rates.Add(Clock::now(), detail::events.load(std::memory_order_relaxed),
              detail::replies.load(std::memory_order_relaxed));
}

void sampleLater() {
  loop::After(kSampleEvery, [] {
    State& s = state();
    {
      std::lock_guard lock(s.mu);
      takeSample(s);
    }
    sampleLater();
  });
}

// The samples start with the first look at the status (the console's), so a
// bot without the console never wakes for them.
void startSampling(State& s) {
  if (s.sampling) return;
  s.sampling = true;
  takeSample(s);
  // The first look may come from any thread; the timer is the loop's.
  loop::Post(sampleLater);
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Under the lock.
detail::ActivityTotals totals(const State& s) {
  detail::ActivityTotals out;
  out.events = detail::events.load(std::memory_order_relaxed);
  out.replies = detail::replies.load(std::memory_order_relaxed);
  auto tally = [&](const ActionStats& a) {
    out.apiFailed += a.ended[static_cast<std::size_t>(CallResult::kFailed)] +
                     a.ended[static_cast<std::size_t>(CallResult::kTimeout)];
  };
  for (const ActionStats& a : s.actions) tally(a);
  tally(s.otherAction);
  for (const WebStats& w : s.services) out.webFailed += w.failures;
  out.webFailed += s.otherService.failures;
  return out;
}

nlohmann::json activityNames() { return {"events", "replies", "api_failed", "web_failed"}; }

void closeMinuteLater() {
  loop::After(std::chrono::minutes(1), [] {
    State& s = state();
    {
      std::lock_guard lock(s.mu);
      s.activity->Close(totals(s), wallMs());
    }
    closeMinuteLater();
  });
}

bool isReply(std::string_view action) {
  return action == "send_msg" || action == "send_group_msg" || action == "send_private_msg";
}

// Slots are claimed once, under claimMu, and never given back, so a reader
// finds an account by its number without a lock.
struct AccountSlot {
  std::atomic<std::int64_t> id{0};
  std::atomic<bool> up{false};
  std::atomic<std::int64_t> since{0};  // Unix seconds of the last change
  std::atomic<std::uint32_t> events{0};
  std::atomic<std::uint32_t> replies{0};
};
std::array<AccountSlot, kMaxAccounts> accountSlots;
std::mutex claimMu;

AccountSlot* findAccount(std::int64_t id) {
  if (id == 0) return nullptr;
  for (AccountSlot& slot : accountSlots) {
    std::int64_t at = slot.id.load(std::memory_order_acquire);
    if (at == id) return &slot;
    if (at == 0) return nullptr;
  }
  return nullptr;
}

AccountSlot* claimAccount(std::int64_t id) {
  if (AccountSlot* slot = findAccount(id)) return slot;
  if (id == 0) return nullptr;
  std::lock_guard lock(claimMu);
  for (AccountSlot& slot : accountSlots) {
    std::int64_t at = slot.id.load(std::memory_order_relaxed);
    if (at == id) return &slot;
    if (at == 0) {
      slot.id.store(id, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

bool anyAccountUp() {
  for (const AccountSlot& slot : accountSlots) {
    if (slot.id.load(std::memory_order_acquire) == 0) break;
    if (slot.up.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

nlohmann::json accountsShown() {
  nlohmann::json out = nlohmann::json::array();
  for (const AccountSlot& slot : accountSlots) {
    std::int64_t id = slot.id.load(std::memory_order_acquire);
    if (id == 0) break;
    out.push_back({{"self_id", id},
                   {"up", slot.up.load(std::memory_order_relaxed)},
                   {"since", slot.since.load(std::memory_order_relaxed)},
                   {"events", slot.events.load(std::memory_order_relaxed)},
                   {"replies", slot.replies.load(std::memory_order_relaxed)}});
  }
  return out;
}

struct ProcStatus {
  std::int64_t rssKB = 0;
  std::int64_t threads = 0;
};

// From /proc/self/status; zeros where it cannot be read.
ProcStatus readProcStatus() {
  ProcStatus out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](std::string_view key, std::int64_t& into) {
      if (!line.starts_with(key)) return;
      // "VmRSS:   5120 kB" becomes "5120 kB", then "5120". A value that does not parse leaves the
      // field at zero.
      std::string_view v = text::TrimSpace(std::string_view(line).substr(key.size()));
      if (v.ends_with("kB")) v = text::TrimSpace(v.substr(0, v.size() - 2));
      if (auto n = text::ParseInt64(v)) into = *n;
    };
    field("VmRSS:", out.rssKB);
    field("Threads:", out.threads);
  }
  return out;
}

std::string_view stateName(Connection c) {
  switch (c) {
    case Connection::kConnected:
      return "connected";
    case Connection::kConnecting:
      return "connecting";
    case Connection::kDisconnected:
      break;
  }
  return "disconnected";
}

// Indexed like ActionStats::ended, so the order must follow the values of CallResult.
constexpr std::array<std::string_view, 3> kResultNames = {"ok", "failed", "timeout"};

}  // namespace

namespace detail {

// Writes into a ring: once it is full, next_ points at the oldest sample, which is overwritten,
// and count_ stays at the capacity.
void RateWindow::Add(Clock::time_point at, std::uint32_t events, std::uint32_t replies) {
  looks_[next_] = {at, events, replies};
  next_ = (next_ + 1) % looks_.size();
  if (count_ < looks_.size()) ++count_;
}

// Measures from the newest sample at least a minute old. With 130 events since a sample 65 seconds
// old the scale is 60/65 and the rate 120. While no sample is that old, the plain difference since
// the oldest is returned unscaled: 6 events in the first 20 seconds give 6, not 18.
std::pair<double, double> RateWindow::PerMinute(Clock::time_point now, std::uint32_t events,
                                                std::uint32_t replies) const {
  if (count_ == 0) return {0, 0};
  const Look* chosen = nullptr;
  const Look* oldest = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Look& x = looks_[i];
    if (oldest == nullptr || x.at < oldest->at) oldest = &x;
    if (now - x.at >= std::chrono::minutes(1) && (chosen == nullptr || x.at > chosen->at)) {
      chosen = &x;
    }
  }
  // Unsigned differences: right across a counter's wrap.
  if (chosen == nullptr) {
    return {static_cast<double>(events - oldest->events),
            static_cast<double>(replies - oldest->replies)};
  }
  // At least 60 seconds lie between the two, so there is no division by zero and the scale is at
  // most 1.
  const double scale = 60.0 / std::chrono::duration<double>(now - chosen->at).count();
  return {static_cast<double>(events - chosen->events) * scale,
          static_cast<double>(replies - chosen->replies) * scale};
}

void ActivityRing::Start(const ActivityTotals& now, std::int64_t atMs) {
  last_ = now;
  lastMs_ = atMs;
}

void ActivityRing::Close(const ActivityTotals& now, std::int64_t atMs) {
  // Unsigned differences: right across a counter's wrap.
  const std::array<std::uint32_t, kSeries> moved = {
      now.events - last_.events, now.replies - last_.replies, now.apiFailed - last_.apiFailed,
      now.webFailed - last_.webFailed};
  auto& minute = minutes_[next_];
  for (std::size_t i = 0; i < kSeries; ++i) {
    minute[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(moved[i], 0xffff));
  }
  next_ = (next_ + 1) % kMinutes;
  if (count_ < kMinutes) ++count_;
  last_ = now;
  lastMs_ = atMs;
}

nlohmann::json ActivityRing::Json(const ActivityTotals& now, std::int64_t nowMs) const {
  nlohmann::json minutes = nlohmann::json::array();
  for (std::size_t i = 0; i < count_; ++i) {
    const auto& m = minutes_[(next_ + kMinutes - count_ + i) % kMinutes];
    minutes.push_back({m[0], m[1], m[2], m[3]});
  }
  return {
      {"step_s", 60},
      {"end_ms", lastMs_},
      {"now_ms", nowMs},
      {"names", activityNames()},
      {"minutes", std::move(minutes)},
      {"current",
       {now.events - last_.events, now.replies - last_.replies, now.apiFailed - last_.apiFailed,
        now.webFailed - last_.webFailed}},
  };
}

}  // namespace detail

void StartActivity() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.activity) return;
  s.activity = std::make_unique<detail::ActivityRing>();
  s.activity->Start(totals(s), wallMs());
  closeMinuteLater();
}

nlohmann::json Activity() {
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::int64_t now = wallMs();
  if (!s.activity) {
    return {{"step_s", 60},
            {"end_ms", now},
            {"now_ms", now},
            {"names", activityNames()},
            {"minutes", nlohmann::json::array()},
            {"current", {0, 0, 0, 0}}};
  }
  return s.activity->Json(totals(s), now);
}

CallMark CallStarted(std::string_view action) {
  // Counted at the start, so a send that later fails or times out is still in the reply total.
  if (isReply(action)) detail::replies.fetch_add(1, std::memory_order_relaxed);
  State& s = state();
  std::lock_guard lock(s.mu);
  // The mark holds the slot in eight bits, so kMaxLabels, which is also the "other" slot, must not
  // exceed 255.
  return {Clock::now(), static_cast<std::uint8_t>(slotOf(s.actions, action))};
}

void CallEnded(const CallMark& mark, CallResult result) {
  // Read before the lock is taken, so waiting for it does not count as latency.
  const double seconds = std::chrono::duration<double>(Clock::now() - mark.Sent).count();
  State& s = state();
  std::lock_guard lock(s.mu);
  ++at(s.actions, s.otherAction, mark.Action).ended[static_cast<std::size_t>(result)];
  // Finds the first bound not below the time: 0.03 s passes 0.005, 0.01 and 0.025 and lands in
  // index 3, the 0.05 bucket. A time equal to a bound belongs to it, as "le" means; above 30 s b
  // ends at 12, the +Inf bucket.
  std::size_t b = 0;
  while (b < kBounds.size() && seconds > kBounds[b]) ++b;
  ++s.buckets[b];
  s.latencySum += seconds;
  ++s.latencyCount;
}

void WebRequest(std::string_view url, bool failed) {
  const std::string service = ServiceOf(url);
  State& s = state();
  std::lock_guard lock(s.mu);
  WebStats& w = at(s.services, s.otherService, slotOf(s.services, service));
  ++w.requests;
  if (failed) ++w.failures;
}

void SetConnection(Connection c) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.connection = c;
}

void CountReconnect() {
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.reconnects;
}

void SetAccount(std::int64_t selfID, std::string_view nickname) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.selfID = selfID;
  s.nickname = std::string(nickname);
}

void SetAccountUp(std::int64_t selfID, bool up) {
  AccountSlot* slot = claimAccount(selfID);
  if (slot == nullptr) return;
  slot->up.store(up, std::memory_order_relaxed);
  slot->since.store(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
}

void CountAccountEvent(std::int64_t selfID) {
  if (AccountSlot* slot = findAccount(selfID)) slot->events.fetch_add(1, std::memory_order_relaxed);
}

void CountAccountReply(std::int64_t selfID, std::string_view action) {
  if (!isReply(action)) return;
  if (AccountSlot* slot = findAccount(selfID)) {
    slot->replies.fetch_add(1, std::memory_order_relaxed);
  }
}

void SetVersion(std::string_view version) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.version = std::string(version);
}

nlohmann::json Status() {
  const ProcStatus proc = readProcStatus();
  const auto now = Clock::now();
  State& s = state();
  std::lock_guard lock(s.mu);
  startSampling(s);
  auto [events, replies] = s.rates.PerMinute(now, detail::events.load(std::memory_order_relaxed),
                                             detail::replies.load(std::memory_order_relaxed));
  std::uint64_t failed = 0;
  std::uint64_t timedOut = 0;
  auto tally = [&](const ActionStats& a) {
    failed += a.ended[static_cast<std::size_t>(CallResult::kFailed)];
    timedOut += a.ended[static_cast<std::size_t>(CallResult::kTimeout)];
  };
  for (const ActionStats& a : s.actions) tally(a);
  tally(s.otherAction);
  nlohmann::json web = nlohmann::json::array();
  auto show = [&](const WebStats& w) {
    web.push_back({{"service", w.name}, {"requests", w.requests}, {"failures", w.failures}});
  };
  for (const WebStats& w : s.services) show(w);
  if (s.otherService.requests > 0) show(s.otherService);
  return {
      {"state", anyAccountUp() ? stateName(Connection::kConnected) : stateName(s.connection)},
      {"self_id", s.selfID},
      {"nickname", s.nickname},
      {"uptime_s", std::chrono::duration_cast<std::chrono::seconds>(now - kStarted).count()},
      {"version", s.version},
      {"events_per_min", events},
      {"replies_per_min", replies},
      {"api_failed", failed},
      {"api_timeout", timedOut},
      {"web", std::move(web)},
      {"accounts", accountsShown()},
      {"rss_kb", proc.rssKB},
      {"threads", proc.threads},
  };
}

std::string Prometheus() {
  const ProcStatus proc = readProcStatus();
  std::string out;
  auto head = [&](std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  head("vantle_events_total", "counter", "Events handed to dispatch.");
  fmt::format_to(std::back_inserter(out), "vantle_events_total {}\n",
                 detail::events.load(std::memory_order_relaxed));
  head("vantle_events_dropped_total", "counter",
       "Events dropped because too many were under way ([engine] max_queued_events).");
  fmt::format_to(std::back_inserter(out), "vantle_events_dropped_total {}\n",
                 detail::droppedEvents.load(std::memory_order_relaxed));
  head("vantle_process_start_time_seconds", "gauge",
       "Start time of the process since the Unix epoch, in seconds.");
  fmt::format_to(std::back_inserter(out), "vantle_process_start_time_seconds {}\n",
                 std::chrono::duration_cast<std::chrono::seconds>(kStartedWall.time_since_epoch())
                     .count());
  head("vantle_replies_total", "counter",
       "Messages sent (send_msg, send_group_msg, send_private_msg).");
  fmt::format_to(std::back_inserter(out), "vantle_replies_total {}\n",
                 detail::replies.load(std::memory_order_relaxed));

  State& s = state();
  std::lock_guard lock(s.mu);
  head("vantle_build_info", "gauge", "Always 1; the version of the program in its label.");
  fmt::format_to(std::back_inserter(out), "vantle_build_info{{version=\"{}\"}} 1\n",
                 EscapeLabel(s.version.empty() ? "unknown" : s.version));
  head("vantle_api_calls_total", "counter", "OneBot API calls ended, by action and result.");
  auto calls = [&](const ActionStats& a) {
    for (std::size_t r = 0; r < kResultNames.size(); ++r) {
      if (a.ended[r] == 0) continue;
      fmt::format_to(std::back_inserter(out),
                     "vantle_api_calls_total{{action=\"{}\",result=\"{}\"}} {}\n",
                     EscapeLabel(a.name), kResultNames[r], a.ended[r]);
    }
  };
  for (const ActionStats& a : s.actions) calls(a);
  calls(s.otherAction);
  head("vantle_api_call_seconds", "histogram", "Time from a call's sending to its end.");
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < s.buckets.size(); ++b) {
    cumulative += s.buckets[b];
    const std::string le = b < kBounds.size() ? fmt::format("{}", kBounds[b]) : "+Inf";
    fmt::format_to(std::back_inserter(out), "vantle_api_call_seconds_bucket{{le=\"{}\"}} {}\n", le,
                   cumulative);
  }
  fmt::format_to(std::back_inserter(out), "vantle_api_call_seconds_sum {}\n", s.latencySum);
  fmt::format_to(std::back_inserter(out), "vantle_api_call_seconds_count {}\n", s.latencyCount);
  head("vantle_web_requests_total", "counter", "Web requests ended, by service and result.");
  auto requests = [&](const WebStats& w) {
    if (w.requests == 0) return;
    const std::string service = EscapeLabel(w.name);
    fmt::format_to(std::back_inserter(out),
                   "vantle_web_requests_total{{service=\"{}\",result=\"ok\"}} {}\n"
                   "vantle_web_requests_total{{service=\"{}\",result=\"failed\"}} {}\n",
                   service, w.requests - w.failures, service, w.failures);
  };
  for (const WebStats& w : s.services) requests(w);
  requests(s.otherService);
  head("vantle_reconnects_total", "counter", "Dials of the OneBot connection after the first.");
  fmt::format_to(std::back_inserter(out), "vantle_reconnects_total {}\n", s.reconnects);
  head("vantle_connection_up", "gauge", "1 while the OneBot connection is open.");
  fmt::format_to(std::back_inserter(out), "vantle_connection_up {}\n",
                 s.connection == Connection::kConnected || anyAccountUp() ? 1 : 0);
  head("vantle_account_up", "gauge", "1 while the account's connection is open.");
  const nlohmann::json accounts = accountsShown();
  for (const auto& a : accounts) {
    fmt::format_to(std::back_inserter(out), "vantle_account_up{{self_id=\"{}\"}} {}\n",
                   a["self_id"].get<std::int64_t>(), a["up"].get<bool>() ? 1 : 0);
  }
  head("vantle_account_events_total", "counter", "Events received for the account.");
  for (const auto& a : accounts) {
    fmt::format_to(std::back_inserter(out), "vantle_account_events_total{{self_id=\"{}\"}} {}\n",
                   a["self_id"].get<std::int64_t>(), a["events"].get<std::uint32_t>());
  }
  head("vantle_account_replies_total", "counter", "Messages the account sent.");
  for (const auto& a : accounts) {
    fmt::format_to(std::back_inserter(out), "vantle_account_replies_total{{self_id=\"{}\"}} {}\n",
                   a["self_id"].get<std::int64_t>(), a["replies"].get<std::uint32_t>());
  }
  head("vantle_resident_memory_bytes", "gauge", "Resident memory of the process.");
  fmt::format_to(std::back_inserter(out), "vantle_resident_memory_bytes {}\n", proc.rssKB * 1024);
  return out;
}

// Reduces a URL to its host: "u:p@Host:80/x" loses "/x", then "u:p@", then ":80", and comes out as
// "host".
std::string ServiceOf(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  // The path goes first, so that an "@" in it is not taken for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Must come before the port cut, which would otherwise stop at the ":" in "u:p@".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is kept up to "]", dropping a port after
  // it; without "]" the rest stays whole.
  if (rest.starts_with('[')) {
    rest =
        rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return text::ToLowerAscii(rest);
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vantle::metrics
