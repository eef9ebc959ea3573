// Load run: what events under way cost the real program. The program runs as
// a child against the simulator with the given bound; a flood of commands
// whose handlers wait for an answer that the simulator holds back is sent,
// then the answers are released. Prints the resident size and the threads at
// rest, at the flood's peak and after it has drained, and what one event
// under way costs.
//
//   queue_memory [events [bound]]   (default 100000 events, bound 2048)
//   queue_memory events help        a flood of helps whose sends are not answered
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/proc_status.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;

// The events the program said it dropped, summed over its warning lines.
long droppedEvents(const std::string& err) {
  long dropped = 0;
  const std::string told = " events under way): ";
  for (auto p = err.find(told); p != std::string::npos; p = err.find(told, p + 1)) {
    dropped += std::stol(err.substr(p + told.size()));
  }
  return dropped;
}

// Helps reply at once; their sends are left unanswered instead, so each help
// stays under way, waiting for its send's answer until the call limit
// (30 s). Prints the size at rest, at the peak, and after every send has
// timed out.
int helpFlood(long events) {
  onebot_sim::Server sim;
  std::atomic<bool> silent{false};
  sim.SetScript([&](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (!silent || a.Name != "send_private_msg") return std::nullopt;
    onebot_sim::Answer answer;
    answer.What = onebot_sim::Answer::Kind::Silence;
    return answer;
  });
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  if (!sim.NextAction("get_login_info", 10s)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  sim.PrivateMessage(20001, "help");
  sim.NextAction("send_private_msg", 10s);
  std::this_thread::sleep_for(2s);
  const long rest = StatusField(bot.Pid(), "VmRSS");
  const long restThreads = StatusField(bot.Pid(), "Threads");
  ResetPeak(bot.Pid());
  silent = true;
  for (long i = 0; i < events; ++i) sim.PrivateMessage(20001, "help");
  std::this_thread::sleep_for(5s);
  const long floodThreads = StatusField(bot.Pid(), "Threads");
  std::this_thread::sleep_for(35s);  // every send's time limit has passed
  const long peak = StatusField(bot.Pid(), "VmHWM");
  const long after = StatusField(bot.Pid(), "VmRSS");
  std::this_thread::sleep_for(60s);
  const long later = StatusField(bot.Pid(), "VmRSS");
  std::printf(
      "flood of %ld helps, sends unanswered: %ld dropped; rest %ld kB, peak %ld kB, 40 s after "
      "%ld kB, 100 s after %ld kB; threads at rest %ld, under the flood %ld\n",
      events, droppedEvents(bot.Stderr()), rest, peak, after, later, restThreads, floodThreads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::stol(argv[1]) : 100000;
  if (argc > 2 && std::string(argv[2]) == "help") return helpFlood(events);
  const long bound = argc > 2 ? std::stol(argv[2]) : 2048;
  constexpr int64_t kGroup = 100001;
  constexpr int64_t kOwner = 20001;

  onebot_sim::Server sim;
  std::atomic<bool> holding{false};
  std::atomic<long> held{0};
  sim.SetScript([&](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (!holding || a.Name != "get_group_member_info") return std::nullopt;
    ++held;
    onebot_sim::Answer answer;
    answer.What = onebot_sim::Answer::Kind::Hold;
    return answer;
  });
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() +
                               "\"\n[engine]\nmax_queued_events = " + std::to_string(bound) + "\n");
  Process bot(VANTLE_PROGRAM, {std::to_string(kOwner)}, dir.Path());
  if (!sim.NextAction("get_login_info", 10s)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  sim.PrivateMessage(kOwner, "help");
  sim.NextAction("send_private_msg", 10s);
  std::this_thread::sleep_for(2s);
  const long rest = StatusField(bot.Pid(), "VmRSS");
  const long restThreads = StatusField(bot.Pid(), "Threads");
  ResetPeak(bot.Pid());

  holding = true;
  for (long i = 0; i < events; ++i) sim.GroupMessage(kGroup, kOwner, "升为管理 20003");
  // Until the program has read the flood: its size stops growing.
  long last = -1;
  for (long now = StatusField(bot.Pid(), "VmRSS"); now != last;
       now = StatusField(bot.Pid(), "VmRSS")) {
    last = now;
    std::this_thread::sleep_for(1s);
  }
  const long peak = StatusField(bot.Pid(), "VmHWM");
  const long floodThreads = StatusField(bot.Pid(), "Threads");
  const long underWay = held.load();    // one held call per handler under way
  std::this_thread::sleep_for(1500ms);  // the last warning line is written
  const long dropped = droppedEvents(bot.Stderr());

  holding = false;
  sim.ReleaseHeld();
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    sim.ClearActions();
    sim.PrivateMessage(kOwner, "help");
    if (sim.NextAction("send_private_msg", 2s)) break;
  }
  const double drained =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(5s);
  const long after = StatusField(bot.Pid(), "VmRSS");
  std::this_thread::sleep_for(60s);
  const long later = StatusField(bot.Pid(), "VmRSS");

  std::printf("flood of %ld events, bound %ld: %ld dropped, %ld under way\n", events, bound,
              dropped, underWay);
  std::printf(
      "rest %ld kB, peak %ld kB, 5 s after draining %ld kB, 65 s after %ld kB; threads at rest "
      "%ld, under the flood %ld\n",
      rest, peak, after, later, restThreads, floodThreads);
  if (underWay > 0) {
    std::printf("about %.2f kB per event under way (peak over rest)\n",
                static_cast<double>(peak - rest) / static_cast<double>(underWay));
  }
  std::printf("help answered %.1f s after the answers were released\n", drained);
  return 0;
}
