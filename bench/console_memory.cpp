// Load run: what the console costs the real program in resident memory. The
// program runs as a child against the simulator, once with the console off
// and once on; for each the resident size is printed once connected and
// idle, and with the console on also the peak and the size left after page
// loads (every page file, the session, a sign-in, an event stream held
// open), with the bytes one page load transfers, and while 500 idle sockets
// that redial when closed press on it.
//
//   console_memory [loads]   page loads to make (default 20)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console/assets.h"
#include "console/client.h"
#include "support/free_port.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/socket_crowd.h"
#include "tools/onebot-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::ConsoleClient;
using vantle::testing::FreePort;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::stoi(argv[1]) : 20;
  std::printf("%-34s %10s %10s\n", "console", "rss kB", "peak kB");
  for (bool on : {false, true}) {
    onebot_sim::Server sim;
    sim.Start();
    TempDir dir;
    const unsigned short port = FreePort();
    std::string config = "[onebot]\nurl = \"" + sim.Url() + "\"\n";
    if (on) {
      config +=
          "[console]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\npassword = \"bench\"\n";
    }
    dir.Write("config.toml", config);
    Process bot(VANTLE_PROGRAM, {}, dir.Path());
    if (!sim.NextAction("get_login_info", 10s)) {
      std::fprintf(stderr, "the program did not connect\n");
      return 1;
    }
    std::this_thread::sleep_for(1s);
    const pid_t pid = bot.Pid();
    std::printf("%-34s %10ld %10ld\n", on ? "on, idle" : "off", StatusField(pid, "VmRSS"),
                StatusField(pid, "VmHWM"));
    if (!on) continue;

    ConsoleClient c(port);
    ResetPeak(pid);
    std::size_t bytes = 0;
    std::vector<boost::asio::ip::tcp::socket> streams;
    for (int i = 0; i < loads; ++i) {
      bytes = 0;
      auto in = c.Send("POST", "/api/signin", R"({"password":"bench"})");
      c.TakeCookie(in);
      bytes += c.Send("GET", "/").Message.body().size();
      for (const auto& asset : vantle::console::Assets()) {
        if (asset.Name == "index.html") continue;  // served at / already
        bytes += c.Send("GET", "/assets/" + std::string(asset.Name)).Message.body().size();
      }
      bytes += c.Send("GET", "/api/session").Message.body().size();
      if (streams.size() < 4) {
        streams.push_back(c.connect());
        std::string req =
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + c.Cookie() + "\r\n\r\n";
        boost::asio::write(streams.back(), boost::asio::buffer(req));
      }
    }
    std::this_thread::sleep_for(500ms);
    std::printf("%-34s %10ld %10ld\n",
                ("on, after " + std::to_string(loads) + " page loads").c_str(),
                StatusField(pid, "VmRSS"), StatusField(pid, "VmHWM"));
    std::printf("page load: %zu bytes (every page file, as served)\n", bytes);
    streams.clear();

    ResetPeak(pid);
    long redials = 0;
    {
      vantle::testing::SocketCrowd crowd(port, 500);
      std::this_thread::sleep_for(3s);
      // The owner still loads the page meanwhile.
      c.Send("GET", "/");
      std::printf("%-34s %10ld %10ld\n", "on, 500 sockets pressing", StatusField(pid, "VmRSS"),
                  StatusField(pid, "VmHWM"));
      redials = crowd.Redials();
    }
    std::printf("the crowd was closed and redialled %ld times in 3 s\n", redials);
    bot.Kill();
  }
  return 0;
}
