// Load run: the memory the real program keeps after the OneBot side closes
// its connection again and again. The program runs as a child against the
// simulator; after each round of closes (each answered by a redial and a
// help answered on the new connection) the size at rest is printed, and at
// the end the peak.
//
//   reconnect_memory [closes [rounds]]   default 1000 closes in 4 rounds
//
// VANTLE_BENCH_PROGRAM names another program to run in its place, such as a
// script that runs the program under a heap profiler.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A help asked until it is answered: one asked while the bot redials is
// lost with the connection it was sent on.
bool answered(onebot_sim::Server& sim) {
  for (int i = 0; i < 50; ++i) {
    sim.PrivateMessage(20001, "help");
    if (sim.NextAction("send_private_msg", 200ms)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int closes = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;

  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  // Each close waits for the redial (a few ms after a break) and a help
  // answered on the new connection.
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n[log]\nlevel = \"info\"\n");
  const char* program = std::getenv("VANTLE_BENCH_PROGRAM");
  Process bot(program != nullptr && *program != 0 ? program : VANTLE_PROGRAM, {}, dir.Path());
  if (!sim.NextAction("get_login_info", 10s) || !answered(sim)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const pid_t pid = bot.Pid();
  const long before = StatusField(pid, "VmRSS");
  ResetPeak(pid);
  std::printf("%8s %12s %12s\n", "closes", "rest kB", "change");
  std::printf("%8d %12ld %12s\n", 0, before, "");
  std::fflush(stdout);

  int done = 0;
  for (int r = 1; r <= rounds; ++r) {
    const int until = closes * r / rounds;
    for (; done < until; ++done) {
      const std::size_t accepted = sim.AcceptedCount();
      sim.CloseConnections();
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (sim.AcceptedCount() == accepted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      sim.ClearActions();
      if (!answered(sim)) {
        std::fprintf(stderr, "no answer after close %d\n", done + 1);
        return 1;
      }
    }
    std::this_thread::sleep_for(1s);  // at rest
    const long rest = StatusField(pid, "VmRSS");
    std::printf("%8d %12ld %+11.1f%%\n", done, rest, (rest - before) * 100.0 / before);
    std::fflush(stdout);
  }
  std::printf("peak %ld kB\n", StatusField(pid, "VmHWM"));
  // An orderly stop, so that a profiler around the program writes its data.
  bot.Signal(SIGTERM);
  bot.Wait(30s);
  return 0;
}
