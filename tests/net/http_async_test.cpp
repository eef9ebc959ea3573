#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "support/http_server.h"
#include "vantle/async.h"
#include "vantle/net/http.h"

namespace vantle::net {
namespace {

using namespace std::chrono_literals;
using vantle::testing::HttpServer;

int threadsNow() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A port that takes connections into its backlog and never reads them: a
// service that never answers, without a thread of its own.
struct Silent {
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
  int fd;
  int port;
};

struct Outcome {
  int ok = 0, failed = 0, threadsDuring = 0;
  std::string body, error;
};

Task<void> fetch(Request r, std::shared_ptr<Outcome> out, std::shared_ptr<int> left,
                 std::promise<void>* done) {
  auto [response, error] = co_await Do(std::move(r));
  if (error) {
    ++out->failed;
    out->error = error->Text;
  } else {
    ++out->ok;
    out->body = response.Body;
  }
  if (--*left == 0) done->set_value();
}

// Starts n requests on the loop at once and waits here for all of them.
Outcome fetchAll(const Request& r, int n) {
  loop::EnsureRunning();
  auto out = std::make_shared<Outcome>();
  auto left = std::make_shared<int>(n);
  std::promise<void> done;
  loop::Post([&] {
    for (int i = 0; i < n; ++i) Spawn(fetch(r, out, left, &done));
    out->threadsDuring = threadsNow();
  });
  done.get_future().get();
  return *out;
}

TEST(HttpOnTheLoop, ARequestSuspendsAndComesBackWithItsAnswer) {
  HttpServer server;
  server.Route("/a", {200, {}, "hello"});
  Request r;
  r.Url = server.Url("/a");
  Outcome o = fetchAll(r, 3);
  EXPECT_EQ(o.ok, 3);
  EXPECT_EQ(o.body, "hello");
}

TEST(HttpOnTheLoop, HundredsOfRequestsToASilentServiceHoldNoThread) {
  Silent silent;
  Request r;
  r.Url = "http://127.0.0.1:" + std::to_string(silent.port) + "/never";
  r.Timeout = 300ms;
  loop::EnsureRunning();
  // The library's resolver threads come and go with lookups; a literal
  // address needs none, so the count stays what it was at rest.
  const int rest = threadsNow();
  Outcome o = fetchAll(r, 300);
  EXPECT_EQ(o.failed, 300);
  EXPECT_NE(o.error.find("http: "), std::string::npos) << o.error;
  EXPECT_LE(o.threadsDuring, rest + 1);
}

}  // namespace
}  // namespace vantle::net
