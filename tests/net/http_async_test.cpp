#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/http_server.h"
#include "support/proc_status.h"
#include "support/silent_port.h"
#include "support/test_ca.h"
#include "vantle/async.h"
#include "vantle/loop_io.h"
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

// One end of a socket pair watched by the loop, as the bot's own
// connections are: it must hear its peer however the web client's sockets
// come and go around it.
struct Bystander {
  explicit Bystander(int mine, int theirs, std::shared_ptr<std::atomic<int>> heard)
      : descriptor(loop::Context(), mine), peer(theirs) {
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [heard](const boost::system::error_code& ec) {
                            if (!ec) ++*heard;
                          });
  }
  ~Bystander() { ::close(peer); }
  boost::asio::posix::stream_descriptor descriptor;
  int peer;
};

// Connections the client closes in every way (the server closes after its
// answer, a body past its bound in the clear and through TLS, a time-out,
// a refused connection), more than a host's share at once, with the loop's
// other descriptors opened between them under the numbers the closed ones
// had: every one of those still hears its peer, and every request ends as
// it should (the loop never stops watching a number once it means another
// file, nor watches a closed one).
TEST(HttpOnTheLoop, SocketsClosedByTheClientLeaveTheLoopsOtherDescriptorsWatched) {
  HttpServer server;
  server.Route("/short", {200, {{"Connection", "close"}}, "bye"});
  vantle::testing::HttpReply endless;
  endless.Endless = true;
  server.Route("/endless", endless);
  vantle::testing::HttpReply stall;
  stall.Stall = true;
  server.Route("/stall", stall);
  vantle::testing::TestCa ca;
  HttpServer secure(ca.Issue());
  secure.Route("/endless", endless);
  Options trusting;
  trusting.CaFile = ca.CaFile();
  Configure(trusting);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(vantle::testing::FreePort()) + "/";
  loop::EnsureRunning();
  const int rounds = std::getenv("QEMU_LD_PREFIX") != nullptr ? 10 : 40;
  constexpr int kAtOnce = 16;
  auto heard = std::make_shared<std::atomic<int>>(0);
  auto bystanders = std::make_shared<std::vector<std::unique_ptr<Bystander>>>();
  auto out = std::make_shared<Outcome>();
  auto left = std::make_shared<int>(kAtOnce);
  std::promise<void> done;
  loop::Post([&] {
    for (int k = 0; k < kAtOnce; ++k) {
      Spawn([&, k]() -> Task<void> {
        for (int i = 0; i < rounds; ++i) {
          const int kind = (k + i) % 5;
          Request r;
          r.Url = kind == 3   ? refused
                  : kind == 4 ? secure.Url("/endless")
                              : server.Url(kind == 0 ? "/short" : kind == 1 ? "/endless" : "/stall");
          r.Headers = {{"Connection", "close"}};
          r.MaxBody = 40000;
          r.Timeout = kind == 2 ? 30ms : 5s;
          auto [response, error] = co_await Do(std::move(r));
          const bool right = kind == 0 ? !error && response.Body == "bye"
                             : kind == 1 || kind == 4
                                 ? error && error->Text.find("exceeds") != std::string::npos
                             : kind == 2
                                 ? error && error->Text.find("Timeout") != std::string::npos
                                 : error && error->Text.find("connect") != std::string::npos;
          if (right) {
            ++out->ok;
          } else {
            ++out->failed;
            out->error = error ? error->Text : response.Body;
          }
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            bystanders->push_back(std::make_unique<Bystander>(pair[0], pair[1], heard));
          }
        }
        if (--*left == 0) done.set_value();
      });
    }
  });
  done.get_future().get();
  Configure({});
  EXPECT_EQ(out->ok, kAtOnce * rounds) << out->error;
  std::promise<std::size_t> count;
  loop::Post([&] {
    for (auto& b : *bystanders) EXPECT_EQ(::write(b->peer, "x", 1), 1);
    count.set_value(bystanders->size());
  });
  const std::size_t all = count.get_future().get();
  EXPECT_EQ(all, static_cast<std::size_t>(kAtOnce * rounds));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (heard->load() < static_cast<int>(all) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(heard->load(), static_cast<int>(all)) << "descriptors no longer watched";
  std::promise<void> gone;
  loop::Post([&] {
    bystanders->clear();
    gone.set_value();
  });
  gone.get_future().get();
}

}  // namespace
}  // namespace vantle::net
