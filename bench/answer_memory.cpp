// Load run: the memory one large web answer costs the real program. The
// program runs as a child against the simulator, its fortune and GitHub card
// pointed at a loopback server; for each answer the child's peak resident
// size is reset, the command is sent, its reply awaited, and the peak, the
// size left afterwards and the reply's length are printed.
//
//   answer_memory [MiB...]   answer sizes to try (default 20 and 1.9)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/json.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;

// A result page: the result element first, then paragraphs up to the size.
std::string fortunePage(std::size_t size) {
  std::string out = R"(<html><body><span id="shindanResult">小明是<b>猫</b></span>)";
  while (out.size() + 40 < size) out += "<p>filler filler filler filler</p>";
  return out + "</body></html>";
}

// A search answer of many hits, as dense as the API writes them.
std::string searchAnswer(std::size_t size) {
  std::string out = R"({"total_count":100000,"incomplete_results":false,"items":[)";
  int i = 0;
  while (out.size() + 400 < size) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"full_name":"owner/repo)" + std::to_string(i) +
           R"(","description":"a repository","watchers":1,"forks":2,"open_issues":3,)"
           R"("language":"C++","license":{"key":"mit"},"pushed_at":"2021-01-01T00:00:00Z",)"
           R"("html_url":"https://example.test/owner/repo","topics":["a","b","c"]})";
    ++i;
  }
  return out + "]}";
}

// One hit whose description is the whole answer.
std::string longDescription(std::size_t size) {
  return R"({"total_count":1,"items":[{"full_name":"o/r","description":")" +
         std::string(size, 'd') + R"(","watchers":1,"forks":1,"open_issues":1}]})";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stod(argv[i]));
  if (sizes.empty()) sizes = {20, 1.9};

  HttpServer web;
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  const std::string base = web.Url("/");
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n[shindan]\nbase_url = \"" +
                               base + "\"\ntoken = \"t\"\ncookie = \"c\"\n[github]\napi_url = \"" +
                               web.Url("") + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  if (!sim.NextAction("get_login_info", 10s)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const pid_t pid = bot.Pid();

  std::printf("%-28s %10s %10s %10s %10s %10s  %s\n", "answer", "bytes", "rest kB", "peak kB",
              "after kB", "frame B", "reply");
  auto run = [&](const std::string& name, const std::string& path, const std::string& body,
                 const std::string& command) {
    web.Route(path, HttpReply{200, {{"Content-Type", "text/html"}}, body});
    const long rest = StatusField(pid, "VmRSS");
    ResetPeak(pid);
    sim.ClearActions();
    // In a group, where no persona takes the fortune's word; the fortune's
    // limiter allows five in a row.
    sim.GroupMessage(100001, 20003, command);
    auto sent = sim.NextAction("send_group_msg", 30s);
    std::this_thread::sleep_for(1500ms);  // the handler finishing its walk
    const long peak = StatusField(pid, "VmHWM");
    const long after = StatusField(pid, "VmRSS");
    std::size_t reply = 0;
    std::string head;
    if (sent) {
      reply = sent->Frame.size();
      const vantle::Json& text = sent->Params["message"][0]["data"]["text"];
      if (text.is_string()) head = text.get<std::string>().substr(0, 60);
    }
    std::printf("%-28s %10zu %10ld %10ld %10ld %10zu  %s%s\n", name.c_str(), body.size(), rest,
                peak, after, reply, head.c_str(), sent ? "" : "(no reply)");
    std::fflush(stdout);
  };
  // The first requests load the web client and the HTML parser: small
  // answers first, so that what follows is the answers' own cost.
  run("fortune page, small", "/360578", fortunePage(4096), "卖萌");
  run("github search answer, small", "/search/repositories", searchAnswer(4096), ">github json");
  for (double mib : sizes) {
    const auto n = static_cast<std::size_t>(mib * (1u << 20));
    run("fortune page", "/360578", fortunePage(n), "卖萌");
    run("github search answer", "/search/repositories", searchAnswer(n), ">github json");
  }
  run("github 1 MiB description", "/search/repositories", longDescription(1u << 20),
      ">github json");
  bot.Kill();
  return 0;
}
