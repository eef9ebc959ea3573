// Load run of the web client in this process, against loopback servers:
//
//  1. what one new HTTPS request costs the loop (its thread's CPU time) with
//     extra roots configured ([http] ca_file), each request on a connection
//     of its own;
//  2. floods of web requests at once (silent, trickling and endless chunked
//     answers, over HTTPS): how late the loop runs what is posted to it
//     meanwhile (a stand-in for the connection's frames, posted every 10 ms
//     from another thread), and the memory at rest before and after each
//     flood and at its peak.
//
//   web_flood [requests per flood (500)] [new connections (100)]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/silent_port.h"
#include "support/test_ca.h"
#include "vantle/async.h"
#include "vantle/net/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::SilentPort;
using vantle::testing::StatusField;
using vantle::testing::TestCa;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double onLoopCpuMs() {
  std::promise<double> at;
  vantle::loop::Post([&] { at.set_value(threadCpuMs()); });
  return at.get_future().get();
}

struct Tally {
  std::atomic<int> left{0};
  std::atomic<int> failed{0};
  std::promise<void> done;
  std::string lastError;
};

vantle::Task<void> fetch(vantle::net::Request r, std::shared_ptr<Tally> tally) {
  auto [response, error] = co_await vantle::net::Do(std::move(r));
  if (error) {
    ++tally->failed;
    tally->lastError = error->Text;
  }
  if (--tally->left == 0) tally->done.set_value();
}

// Starts n requests on the loop at once, to the addresses in turn; the
// future is ready when all ended.
std::shared_ptr<Tally> start(const vantle::net::Request& r, int n,
                             std::vector<std::string> urls = {}) {
  auto tally = std::make_shared<Tally>();
  tally->left = n;
  vantle::loop::Post([r, n, tally, urls] {
    for (int i = 0; i < n; ++i) {
      vantle::net::Request one = r;
      if (!urls.empty()) one.Url = urls[i % urls.size()];
      vantle::Spawn(fetch(std::move(one), tally));
    }
  });
  return tally;
}

struct Memory {
  long rssKb;
  double heapMb;  // taken
  double freeMb;  // held by the heap, free
};

Memory memoryNow() {
  Memory m{StatusField(::getpid(), "VmRSS"), 0, 0};
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  struct mallinfo2 i = mallinfo2();
  m.heapMb = i.uordblks / 1048576.0;
  m.freeMb = i.fordblks / 1048576.0;
#endif
  return m;
}

void newConnections(int n) {
  TestCa ca;
  HttpServer server(ca.Issue());
  server.Route("/x", HttpReply{200, {}, "secure"});
  vantle::net::Options o;
  o.CaFile = ca.CaFile();
  vantle::net::Configure(o);
  vantle::net::Request r;
  r.Url = server.Url("/x");
  // A connection of its own for each request.
  r.AddHeader("Connection", "close");
  // The first loads the libraries and whatever is parsed once.
  const double before = onLoopCpuMs();
  auto first = start(r, 1);
  first->done.get_future().get();
  const double firstMs = onLoopCpuMs() - before;
  const double from = onLoopCpuMs();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto t = start(r, 1);
    t->done.get_future().get();
    failed += t->failed;
  }
  const double each = (onLoopCpuMs() - from) / n;
  std::printf(
      "new HTTPS request with ca_file: first %.2f ms of loop CPU, then %.3f ms each "
      "(%d requests, %d failed)\n",
      firstMs, each, n, failed);
  vantle::net::Configure({});
}

void flood(const char* name, const vantle::net::Request& r, int n,
           std::vector<std::string> urls = {}) {
  const Memory rest = memoryNow();
  vantle::testing::ResetPeak(::getpid());
  std::vector<double> late;
  std::atomic<bool> stop{false};
  std::thread probe([&] {
    while (!stop) {
      const auto posted = Clock::now();
      std::promise<void> ran;
      vantle::loop::Post([&] { ran.set_value(); });
      ran.get_future().get();
      late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto began = Clock::now();
  auto tally = start(r, n, std::move(urls));
  tally->done.get_future().get();
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  probe.join();
  const long peak = StatusField(::getpid(), "VmHWM");
  std::this_thread::sleep_for(1s);
  const Memory after = memoryNow();
  std::sort(late.begin(), late.end());
  auto at = [&](double q) { return late.empty() ? 0.0 : late[std::size_t(q * (late.size() - 1))]; };
  std::printf(
      "%-16s %4d requests in %5.1f s, %3d failed; loop late median %6.2f ms, p99 %7.2f "
      "ms, max %7.2f ms (%zu probes); rest %6ld kB -> %6ld kB (peak %6ld kB), heap "
      "%.1f+%.1f free -> %.1f+%.1f free MB\n",
      name, n, took, tally->failed.load(), at(0.5), at(0.99), late.empty() ? 0 : late.back(),
      late.size(), rest.rssKb, after.rssKb, peak, rest.heapMb, rest.freeMb, after.heapMb,
      after.freeMb);
  if (tally->failed > 0) std::printf("%-16s last error: %s\n", "", tally->lastError.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::stoi(argv[1]) : 500;
  const int connections = argc > 2 ? std::stoi(argv[2]) : 100;
  vantle::loop::EnsureRunning();
  newConnections(connections);

  TestCa ca;
  vantle::net::Options o;
  o.CaFile = ca.CaFile();
  o.Timeout = 3s;
  vantle::net::Configure(o);
  SilentPort silent;
  HttpServer web(ca.Issue());
  web.Route("/small", HttpReply{200, {}, std::string(2000, 's')});
  HttpReply trickle;
  trickle.Endless = true;
  trickle.Body = "t";
  trickle.TrickleEvery = 200ms;
  web.Route("/trickle", trickle);
  HttpReply endless;
  endless.Endless = true;
  web.Route("/endless", endless);
  // More services, each with its own connections.
  std::vector<std::unique_ptr<HttpServer>> more;
  std::vector<std::string> endlessUrls;
  for (int i = 0; i < 5; ++i) {
    more.push_back(std::make_unique<HttpServer>(ca.Issue()));
    more.back()->Route("/endless", endless);
    endlessUrls.push_back(more.back()->Url("/endless"));
  }

  vantle::net::Request r;
  r.Url = web.Url("/small");
  flood("warm-up", r, 20);
  for (int round = 0; round < 2; ++round) {
    r.Url = "https://" + silent.Host() + "/never";
    flood("silent", r, requests);
    r.Url = web.Url("/trickle");
    flood("trickling", r, requests);
    r.Url = web.Url("/endless");
    flood("endless chunked", r, requests);
    flood("endless, 5 hosts", r, requests, endlessUrls);
  }
  for (auto& server : more) server->Stop();
  web.Stop();
  return 0;
}
