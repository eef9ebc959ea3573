// Load run: events through the whole road, from the simulator's socket to the
// help menu's answer back on the same socket. Prints throughput, latency and
// the process's size.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/app.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/async.h"
#include "vantle/bot.h"
#include "vantle/driver/websocket.h"
#include "vantle/log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string status(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return line.substr(std::string(field).size());
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::stoi(argv[1]) : 20000;
  // Lines are formatted as usual but not written: the run measures the
  // road, not the terminal.
  vantle::log::SetStderr(false);

  onebot_sim::Server sim;
  sim.Start();
  auto client = std::make_shared<vantle::driver::WSClient>(sim.Url(), "");
  vantle::Config config;
  config.NickName = {"棠棠", "MEPO", "mepo", "梅波", "メポ"};
  config.CommandPrefix = "/";
  config.Driver = {client};
  // The loop on a thread of its own, so that this one can drive the
  // simulator and wait for its answers.
  vantle::loop::EnsureRunning();
  vantle::Run(config);
  vantle::app::RegisterHelp();
  sim.NextAction("get_login_info", 5s);
  std::printf("at rest, connected: VmRSS%s, threads%s\n", status("VmRSS:").c_str(),
              status("Threads:").c_str());

  // One at a time: the latency of a single answer.
  double total = 0;
  const int serial = 2000;
  for (int i = 0; i < serial; ++i) {
    auto start = Clock::now();
    sim.PrivateMessage(20001, "help");
    sim.NextAction("send_private_msg", 10s);
    total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  std::printf("one at a time: %.1f us from event to answer (mean of %d)\n", total / serial, serial);

  // Bursts: every event is pushed before the first answer is awaited.
  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) sim.PrivateMessage(20001, "help");
    int answered = 0;
    while (answered < n && sim.NextAction("send_private_msg", 10s)) ++answered;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("round %d: %d/%d answered in %.3f s: %.0f events/s, %.1f us per event\n", round + 1,
                answered, n, seconds, answered / seconds, 1e6 * seconds / answered);
  }

  std::printf("after the run: VmRSS%s, VmHWM%s, threads%s\n", status("VmRSS:").c_str(),
              status("VmHWM:").c_str(), status("Threads:").c_str());
  client->Stop();
  return 0;
}
