#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/silent_port.h"
#include "vantle/async.h"
#include "vantle/net/http.h"

namespace vantle::net {
namespace {

using namespace std::chrono_literals;
using vantle::testing::HttpServer;
using vantle::testing::SilentPort;
using vantle::testing::ThreadsNow;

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
    out->threadsDuring = ThreadsNow();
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
  SilentPort silent;
  Request r;
  r.Url = "http://" + silent.Host() + "/never";
  r.Timeout = 300ms;
  loop::EnsureRunning();
  // The library's resolver threads come and go with lookups; a literal
  // address needs none, so the count stays what it was at rest.
  const int rest = ThreadsNow();
  Outcome o = fetchAll(r, 300);
  EXPECT_EQ(o.failed, 300);
  EXPECT_NE(o.error.find("http: "), std::string::npos) << o.error;
  EXPECT_LE(o.threadsDuring, rest + 1);
}

// One host gets a few connections at once; the other requests wait for one
// of them, and end at their own time-out like the rest.
TEST(HttpOnTheLoop, ConnectionsToOneHostAreCappedAndTheWaitingOnesTimeOut) {
  HttpServer server;
  vantle::testing::HttpReply stall;
  stall.Stall = true;
  server.Route("/stall", stall);
  Request r;
  r.Url = server.Url("/stall");
  r.Timeout = 2s;
  auto all = std::async(std::launch::async, [&] { return fetchAll(r, 20); });
  // Well before any time-out, every connection has sent its one request.
  std::this_thread::sleep_for(500ms);
  const std::size_t seen = server.Requests("/stall").size();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 6u);
  Outcome o = all.get();
  EXPECT_EQ(o.failed, 20);
  EXPECT_NE(o.error.find("Timeout"), std::string::npos) << o.error;
}

}  // namespace
}  // namespace vantle::net
