// Awaits written the way handlers are written: temporaries, lambdas and
// braced lists inside the co_await expression. A compiler that destroys such
// a temporary twice aborts these with a double free (or the address
// sanitizer names it); one that rejects the braced lists fails to build
// this file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "vantle/async.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/net/http.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

// Long enough to live on the heap, where a second destruction is a fault
// rather than a quiet rewrite of a small buffer.
const std::string kNote = "a note long enough to be allocated on the heap";

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!OnLoop(pred)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<APIRequest> requestsOf(const FakeCaller& caller, std::string_view action) {
  std::vector<APIRequest> found;
  for (auto& r : caller.Requests()) {
    if (r.Action == action) found.push_back(r);
  }
  return found;
}

std::string sentText(const APIRequest& r) { return r.Params.value("message", Json()).dump(); }

class AwaitForms : public EngineTest {
 protected:
  // Runs the handler for one group message and waits until it has ended.
  void run(Handler handler) {
    OnMessage()->Handle(std::move(handler));
    Dispatch(GroupMessage(1, 2, "go"));
    ASSERT_TRUE(eventually([] { return vantle::detail::EventsInFlight() == 0; }));
  }
};

TEST_F(AwaitForms, AConditionalOfStringsSendsTheChosenText) {
  for (bool pick : {true, false}) {
    SCOPED_TRACE(pick);
    caller->Clear();
    const std::string other = kNote + " (the other)";
    run([pick, other](Ctx& ctx) -> Task<void> {
      co_await ctx.Send(pick ? std::string(kNote) : other);
    });
    auto sends = requestsOf(*caller, "send_group_msg");
    ASSERT_EQ(sends.size(), 1u);
    const std::string text = sentText(sends[0]);
    EXPECT_NE(text.find(pick ? kNote : other), std::string::npos) << text;
    EXPECT_EQ(text.find("(the other)") != std::string::npos, !pick) << text;
    OnLoop([] {
      auto listed = vantle::detail::ListedMatchers();
      for (const auto& m : *listed) m->Delete();
    });
  }
}

TEST_F(AwaitForms, ACapturingLambdaCoroutineAwaitedInPlaceKeepsItsCaptures) {
  auto got = std::make_shared<std::string>();
  run([got](Ctx& ctx) -> Task<void> {
    const std::string note = kNote;
    co_await [note, &ctx, got]() -> Task<void> {
      *got = note;
      co_await ctx.Send(note);
      // Still the closure's after a suspension.
      *got += " / " + note;
    }();
  });
  EXPECT_EQ(*got, kNote + " / " + kNote);
  auto sends = requestsOf(*caller, "send_group_msg");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sentText(sends[0]).find(kNote), std::string::npos);
}

TEST_F(AwaitForms, BlockingWorkWithAStringCapturedByValueComesBackWithIt) {
  auto got = std::make_shared<std::string>();
  run([got](Ctx&) -> Task<void> {
    const std::string note = kNote;
    *got = co_await Blocking([note] { return note + " (from the pool)"; });
  });
  EXPECT_EQ(*got, kNote + " (from the pool)");
}

TEST_F(AwaitForms, BracedListsInsideTheAwaitReachTheCall) {
  HttpServer server;
  server.Route("/a", {200, {}, "hello"});
  const std::string url = server.Url("/a");
  auto body = std::make_shared<std::string>();
  auto withHeader = std::make_shared<std::string>();
  run([url, body, withHeader](Ctx& ctx) -> Task<void> {
    co_await ctx.CallAction("set_group_whole_ban", {{"group_id", 1}, {"enable", true}});
    auto [plain, plainError] = co_await net::Do(net::Request{.Url = url});
    *body = plainError ? "error: " + plainError->Text : plain.Body;
    auto [headed, headedError] =
        co_await net::Do(net::Request{.Url = url, .Headers = {{"X-Note", kNote}}});
    *withHeader = headedError ? "error: " + headedError->Text : headed.Body;
  });
  auto calls = requestsOf(*caller, "set_group_whole_ban");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Params.value("group_id", Json()), 1);
  EXPECT_EQ(calls[0].Params.value("enable", Json()), true);
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(*withHeader, "hello");
  auto seen = server.Requests("/a");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Header("X-Note"));
  EXPECT_EQ(seen[1].Header("X-Note").value_or(""), kNote);
}

}  // namespace
}  // namespace vantle::testing
