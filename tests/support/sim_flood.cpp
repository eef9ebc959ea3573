// A OneBot side under load, as a process of its own for tests that kill it:
// the simulator on 127.0.0.1:<port>, sending group messages (numbered, or
// the given CQ text) without pause and answering every action, until it is
// killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/onebot-sim/sim.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: sim_flood <port> [text]\n", stderr);
    return 2;
  }
  auto port = static_cast<uint16_t>(std::stoi(argv[1]));
  onebot_sim::Server sim;
  // The port was the previous process's a moment ago.
  for (int attempt = 0;; ++attempt) {
    try {
      sim.Start(port);
      break;
    } catch (const std::exception& e) {
      if (attempt == 200) {
        std::fprintf(stderr, "sim_flood: %s\n", e.what());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string text = argc == 3 ? argv[2] : "";
  for (int i = 0;; ++i) {
    sim.GroupMessage(100001, 20003, text.empty() ? "flood " + std::to_string(i) : text);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}
