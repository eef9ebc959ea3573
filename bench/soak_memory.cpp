// Load run: what the real program keeps in memory through an operator's
// months, against the simulator and a loopback web server. In turn:
//
//  1. closes of the connection by the OneBot side, each answered by a
//     redial and a help on the new connection;
//  2. mixed events (chat, messages to the bot, helps, pokes, notices,
//     heartbeats) from a pool of users, with closes among them;
//  3. floods of GitHub searches at once, over HTTPS, against an answer that
//     never comes, one that trickles, an endless chunked body and a normal
//     answer; meanwhile a help is asked again and again and how long it
//     waits for its answer is printed.
//
// Before and after each, at rest, the program's resident size and its
// heap (taken and free, read by heap_probe inside it), and the peak
// between.
//
//   soak_memory [closes (1000)] [events (1000000)] [closes among them (100)]
//               [requests per flood (500)]
//
// VANTLE_BENCH_PROGRAM names another program to run in its place (the
// board's build under qemu, or the program under a heap profiler);
// VANTLE_BENCH_PROBE another heap_probe (the board's); empty for none.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "tools/onebot-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;
using vantle::testing::TestCa;

constexpr std::int64_t kMarker = 29999;  // asks the helps the runs wait for
constexpr std::int64_t kGroups[] = {100001, 100002, 100003};
// Users of a few big groups: a bot's users are many, but not a new one for
// every event.
constexpr std::int64_t kFirstUser = 30000;
constexpr int kUsers = 2000;

struct Memory {
  long rssKb = -1;
  double takenMb = -1, freeMb = -1;
};

std::string probePath;

Memory measure(pid_t pid) {
  Memory m;
  m.rssKb = StatusField(pid, "VmRSS");
  if (probePath.empty()) return m;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, probePath.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char line[96] = {};
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    unsigned long long taken = 0, free = 0, mapped = 0;
    if (n > 0 && std::sscanf(line, "%llu %llu %llu", &taken, &free, &mapped) == 3) {
      m.takenMb = taken / 1048576.0;
      m.freeMb = free / 1048576.0;
    }
  }
  ::close(fd);
  return m;
}

std::string mb(double v) {
  if (v < 0) return "-";
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", v);
  return s;
}

// Waits for the marker's help answered, taking every action that came
// before it; false after limit.
bool awaitMarker(onebot_sim::Server& sim, std::chrono::milliseconds limit,
                 const std::function<void(const onebot_sim::Action&)>& other = nullptr) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto a = sim.NextAction(50ms);
    if (!a) continue;
    if (a->Name == "send_private_msg" && a->Params.value("user_id", 0LL) == kMarker) return true;
    if (other) other(*a);
  }
  return false;
}

// A help asked until it is answered: one asked while the bot redials is
// lost with the connection it was sent on.
bool answered(onebot_sim::Server& sim) {
  for (int i = 0; i < 50; ++i) {
    sim.PrivateMessage(kMarker, "help");
    if (awaitMarker(sim, 300ms)) return true;
  }
  return false;
}

// Closes the connection and waits for the redial and a help answered on it.
bool closeAndRedial(onebot_sim::Server& sim) {
  const std::size_t accepted = sim.AcceptedCount();
  sim.CloseConnections();
  const auto deadline = Clock::now() + 10s;
  while (sim.AcceptedCount() == accepted && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  sim.ClearActions();
  return answered(sim);
}

std::string groupMessage(std::int64_t id, std::int64_t group, std::int64_t user,
                         const std::string& text) {
  std::string t = text;  // JSON-safe by construction
  return R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
         R"("sub_type":"normal","message_id":)" +
         std::to_string(id) + R"(,"group_id":)" + std::to_string(group) + R"(,"user_id":)" +
         std::to_string(user) + R"(,"anonymous":null,"message":")" + t + R"(","raw_message":")" +
         t + R"(","font":0,"sender":{"user_id":)" + std::to_string(user) +
         R"(,"nickname":"用户)" + std::to_string(user) + R"(","card":"","role":"member"}})";
}

std::string privateMessage(std::int64_t id, std::int64_t user, const std::string& text) {
  return R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
         R"("sub_type":"friend","message_id":)" +
         std::to_string(id) + R"(,"user_id":)" + std::to_string(user) + R"(,"message":")" + text +
         R"(","raw_message":")" + text + R"(","font":0,"sender":{"user_id":)" +
         std::to_string(user) + R"(,"nickname":"用户"}})";
}

// The i-th event of the mix.
std::string mixedEvent(std::int64_t i) {
  const std::int64_t user = kFirstUser + (i * 7919) % kUsers;
  const std::int64_t group = kGroups[i % 3];
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      return groupMessage(i, group, user, "今天的天气不错，出去走走吧 " + std::to_string(i));
    case 3:
      return groupMessage(i, group, user,
                          "[CQ:face,id=178][CQ:image,file=abc" + std::to_string(i % 50) +
                              ".image,url=http://127.0.0.1:1/x.png] 看这个");
    case 4:
      return groupMessage(i, group, user, "[CQ:at,qq=10000] 你好呀");
    case 5:
      return privateMessage(i, user, "help");
    case 6:
      return R"({"time":1700000000,"self_id":10000,"post_type":"notice","notice_type":"notify",)"
             R"("sub_type":"poke","group_id":)" +
             std::to_string(group) + R"(,"user_id":)" + std::to_string(user) +
             R"(,"target_id":10000})";
    case 7:
      return R"({"time":1700000000,"self_id":10000,"post_type":"meta_event",)"
             R"("meta_event_type":"heartbeat","status":{"online":true,"good":true},)"
             R"("interval":5000})";
    case 8:
      return R"({"time":1700000000,"self_id":10000,"post_type":"notice",)"
             R"("notice_type":"group_recall","group_id":)" +
             std::to_string(group) + R"(,"user_id":)" + std::to_string(user) +
             R"(,"operator_id":)" + std::to_string(user) + R"(,"message_id":)" +
             std::to_string(i - 8) + "}";
    default:
      return privateMessage(i, user, "我想问一个问题 " + std::to_string(i % 100));
  }
}

struct Row {
  std::string name;
  Memory before, after;
  long peakKb;
  std::string note;
};

std::vector<Row> rows;

void print(const Row& r) {
  const double change =
      r.before.rssKb > 0 ? (r.after.rssKb - r.before.rssKb) * 100.0 / r.before.rssKb : 0;
  std::printf("%-30s %9ld %9ld %+7.1f%% %9ld %8s %8s %8s %8s  %s\n", r.name.c_str(),
              r.before.rssKb, r.after.rssKb, change, r.peakKb, mb(r.before.takenMb).c_str(),
              mb(r.before.freeMb).c_str(), mb(r.after.takenMb).c_str(),
              mb(r.after.freeMb).c_str(), r.note.c_str());
  std::fflush(stdout);
}

// Runs one load between two readings at rest; its text goes in the row.
bool phase(pid_t pid, const std::string& name, const std::function<bool(std::string&)>& load) {
  Row r;
  r.name = name;
  r.before = measure(pid);
  ResetPeak(pid);
  const bool ok = load(r.note);
  std::this_thread::sleep_for(2s);  // at rest
  r.peakKb = StatusField(pid, "VmHWM");
  r.after = measure(pid);
  print(r);
  rows.push_back(r);
  return ok;
}

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int closes = argc > 1 ? std::stoi(argv[1]) : 1000;
  const std::int64_t events = argc > 2 ? std::stoll(argv[2]) : 1'000'000;
  const int eventCloses = argc > 3 ? std::stoi(argv[3]) : 100;
  const int floodRequests = argc > 4 ? std::stoi(argv[4]) : 500;

  onebot_sim::Server sim;
  sim.Start();
  TestCa ca;
  HttpServer web(ca.Issue());
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() +
                               "\"\n[log]\nlevel = \"warning\"\n[http]\ntimeout = 5\nca_file = \"" +
                               ca.CaFile() + "\"\n[github]\napi_url = \"" + web.Url("") +
                               "\"\n");
  const char* program = std::getenv("VANTLE_BENCH_PROGRAM");
  const char* probe = std::getenv("VANTLE_BENCH_PROBE");
  const std::string probeLib = probe != nullptr ? probe : VANTLE_HEAP_PROBE_LIB;
  if (!probeLib.empty()) {
    probePath = (dir.Path() / "heap.sock").string();
    ::setenv("LD_PRELOAD", probeLib.c_str(), 1);
    ::setenv("VANTLE_HEAP_PROBE", probePath.c_str(), 1);
  }
  Process bot(program != nullptr && *program != 0 ? program : VANTLE_PROGRAM, {}, dir.Path());
  ::unsetenv("LD_PRELOAD");
  if (!sim.NextAction("get_login_info", 60s) || !answered(sim)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const pid_t pid = bot.Pid();

  std::printf("%-30s %9s %9s %8s %9s %8s %8s %8s %8s\n", "", "rest kB", "after kB", "change",
              "peak kB", "heap MB", "free MB", "heap MB", "free MB");
  bool ok = true;

  ok = ok && phase(pid, std::to_string(closes) + " closes", [&](std::string& note) {
    for (int i = 0; i < closes; ++i) {
      if (!closeAndRedial(sim)) {
        note = "no answer after close " + std::to_string(i + 1);
        return false;
      }
    }
    return true;
  });

  ok = ok && phase(pid,
                   std::to_string(events) + " events, " + std::to_string(eventCloses) + " closes",
                   [&](std::string& note) {
                     const auto began = Clock::now();
                     constexpr int kBatch = 1000;
                     const std::int64_t closeEvery =
                         eventCloses > 0 ? std::max<std::int64_t>(events / eventCloses, 1) : 0;
                     std::int64_t closed = 0;
                     for (std::int64_t i = 0; i < events; ++i) {
                       sim.PushText(mixedEvent(i));
                       if ((i + 1) % kBatch == 0 || i + 1 == events) {
                         sim.PrivateMessage(kMarker, "help");
                         if (!awaitMarker(sim, 60s)) {
                           note = "no answer after event " + std::to_string(i + 1);
                           return false;
                         }
                         sim.ClearActions();
                       }
                       if (closeEvery > 0 && (i + 1) % closeEvery == 0 && closed < eventCloses) {
                         ++closed;
                         if (!closeAndRedial(sim)) {
                           note = "no answer after a close";
                           return false;
                         }
                       }
                     }
                     const double s = std::chrono::duration<double>(Clock::now() - began).count();
                     char t[64];
                     std::snprintf(t, sizeof t, "%.0f events/s", events / s);
                     note = t;
                     return true;
                   });

  struct Flood {
    const char* name;
    HttpReply reply;
  };
  HttpReply silent;
  silent.Stall = true;
  HttpReply trickle;
  trickle.Endless = true;
  trickle.Body = "t";
  trickle.TrickleEvery = 200ms;
  HttpReply endless;
  endless.Endless = true;
  endless.Chunked = true;
  HttpReply normal{200,
                   {{"Content-Type", "application/json"}},
                   R"({"total_count":1,"incomplete_results":false,"items":[{"id":1,)"
                   R"("full_name":"owner/repo","description":"a repository","watchers":1,)"
                   R"("forks":2,"open_issues":3,"language":"C++","license":{"key":"mit"},)"
                   R"("pushed_at":"2021-01-01T00:00:00Z","html_url":"https://example.test/o/r"}]})"};
  // The web client's libraries open their pages at first use, as
  // designed: a few normal answers first, so that the floods show their own.
  const Flood floods[] = {{"normal answer", normal},
                          {"silent", silent},
                          {"trickling", trickle},
                          {"endless chunked", endless},
                          {"normal answer", normal}};
  bool first = true;
  for (const Flood& f : floods) {
    web.Route("/search/repositories", f.reply);
    const int requests = first ? 5 : floodRequests;
    first = false;
    ok = ok && phase(pid, std::to_string(requests) + " web, " + f.name, [&](std::string& note) {
      sim.ClearActions();
      const auto began = Clock::now();
      for (int i = 0; i < requests; ++i) {
        sim.PushText(groupMessage(i, kGroups[i % 3], kFirstUser + i % kUsers,
                                  ">github repo" + std::to_string(i)));
      }
      int replies = 0, errors = 0;
      std::vector<double> waits;
      double longest = 0, longestAt = 0;  // the longest wait, and when it began
      const auto deadline = Clock::now() + 300s;
      while (replies < requests && Clock::now() < deadline) {
        const auto asked = Clock::now();
        sim.PrivateMessage(kMarker, "help");
        const bool got = awaitMarker(sim, 30s, [&](const onebot_sim::Action& a) {
          if (a.Name != "send_group_msg") return;
          ++replies;
          if (a.Frame.find("ERROR") != std::string::npos) ++errors;
        });
        if (!got) break;
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (waits.back() > longest) {
          longest = waits.back();
          longestAt = std::chrono::duration<double>(asked - began).count();
        }
        std::this_thread::sleep_for(20ms);
      }
      const double s = std::chrono::duration<double>(Clock::now() - began).count();
      char t[240];
      std::snprintf(t, sizeof t,
                    "%d replies (%d errors) in %.1f s; help answered median %.1f ms, p99 %.1f "
                    "ms, max %.1f ms asked at %.1f s (%zu helps)",
                    replies, errors, s, at(waits, 0.5), at(waits, 0.99), longest, longestAt,
                    waits.size());
      note = t;
      return replies == requests;
    });
  }

  if (!rows.empty()) {
    const Row& first = rows.front();
    const Row& last = rows.back();
    std::printf("overall: rest %ld kB -> %ld kB (%+.1f%%), heap %s -> %s MB, peak %ld kB\n",
                first.before.rssKb, last.after.rssKb,
                (last.after.rssKb - first.before.rssKb) * 100.0 / first.before.rssKb,
                mb(first.before.takenMb).c_str(), mb(last.after.takenMb).c_str(),
                StatusField(pid, "VmHWM"));
  }
  // An orderly stop, so that a profiler around the program writes its data.
  bot.Signal(SIGTERM);
  bot.Wait(30s);
  return ok ? 0 : 1;
}
