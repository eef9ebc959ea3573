#include "vantle/detail/driver.h"
#include "vantle/driver/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include "support/bot_client.h"
#include "support/connect_proxy.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/on_loop.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/bot.h"
#include "vantle/context.h"
#include "vantle/detail/decode.h"
#include "vantle/loop_io.h"
#include "vantle/driver/connection.h"
#include "vantle/log.h"

namespace vantle::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantle::testing::BotClient;
using vantle::testing::LogCapture;
using vantle::testing::LoopbackServer;
namespace websocket = boost::beast::websocket;

constexpr int64_t kSelf = 10000;

enum class RecvStatus { kValue, kTimeout };

// What the loop hands to the test's thread, which may wait for it.
template <class T>
class Received {
 public:
  void Send(T value) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  RecvStatus RecvFor(std::chrono::milliseconds limit, T& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return RecvStatus::kTimeout;
    out = std::move(queue_.front());
    queue_.pop_front();
    return RecvStatus::kValue;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
};

onebot_sim::Answer silence() {
  onebot_sim::Answer a;
  a.What = onebot_sim::Answer::Kind::Silence;
  return a;
}

class WSClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.Start(); }

  // A client whose event frames land in events.
  std::unique_ptr<BotClient> connect(std::string token = "",
                                     WSClientTimeouts timeouts = vantle::testing::ShortTimeouts()) {
    auto client = std::make_unique<BotClient>(
        sim.Url(), std::move(token),
        // Event tasks may outlive the test: they hold the channel, not it.
        [events = events](std::string_view frame, std::shared_ptr<APICaller>) {
          events->Send(std::string(frame));
        },
        timeouts);
    return client;
  }

  // The next event frame that is not the simulator's lifecycle notice.
  std::optional<std::string> nextEvent(std::chrono::milliseconds limit = 2s) {
    for (;;) {
      std::string frame;
      if (events->RecvFor(limit, frame) != RecvStatus::kValue) return std::nullopt;
      if (frame.find("lifecycle") == std::string::npos) return frame;
    }
  }

  APIRequest request(std::string action, Json params = Json::object()) {
    return APIRequest{std::move(action), std::move(params), 0};
  }

  LogCapture log;
  onebot_sim::Server sim;
  std::shared_ptr<Received<std::string>> events = std::make_shared<Received<std::string>>();
};

// A connection whose end is seen by its destructor.
class EndingConnection final : public Connection {
 public:
  explicit EndingConnection(std::atomic<bool>& gone) : gone_(gone) {}
  ~EndingConnection() override { gone_ = true; }
  boost::asio::awaitable<error_code> Read(boost::beast::flat_buffer&, bool&) override {
    co_return error_code{};
  }
  void AsyncWrite(const std::string&, std::function<void(error_code)> done) override { done({}); }
  void AsyncClose(std::function<void(error_code)> done) override { done({}); }
  void Close() override {}
  void AsyncPing(std::function<void(error_code)> done) override { done({}); }

 private:
  std::atomic<bool>& gone_;
};

// The keep-alive sleeps for a quarter of the idle limit: a connection that
// broke meanwhile must not stay in memory until it wakes (a reconnecting
// board would hold every connection of the last 15 s), and its end must end
// the keep-alive too.
TEST(KeepAlive, HoldsNoConnectionThatEndedAndEndsWithIt) {
  std::atomic<bool> gone{false};
  std::atomic<bool> ended{false};
  auto c = std::make_shared<EndingConnection>(gone);
  vantle::testing::OnLoop([&] {
    boost::asio::co_spawn(loop::Context(), KeepAlive(c, std::chrono::hours(1), [] { return true; }),
                          [&ended](std::exception_ptr) { ended = true; });
  });
  auto asleep = [&] { return vantle::testing::OnLoop([&] { return c->keepAliveTick != nullptr; }); };
  for (int i = 0; i < 500 && !asleep(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asleep());
  vantle::testing::OnLoop([&] { c.reset(); });
  EXPECT_TRUE(gone) << "the keep-alive held the connection";
  for (int i = 0; i < 5000 && !ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended) << "the keep-alive still sleeps";
}

TEST_F(WSClientTest, HandshakeHeadersCarryTheTokenOnlyWhenThereIsOne) {
  struct Case {
    std::string token;
    std::optional<std::string> authorization;
  };
  for (const Case& c : {Case{"", std::nullopt}, Case{"t0k3n", "Bearer t0k3n"}}) {
    sim.SetAccessToken(c.token.empty() ? std::nullopt : std::optional<std::string>(c.token));
    auto client = connect(c.token);
    ASSERT_TRUE(sim.WaitForConnection(5s));
    const onebot_sim::Handshake h = sim.Handshakes().back();
    EXPECT_EQ(h.Status, 101);
    EXPECT_EQ(h.Header("X-Client-Role"), "Universal");
    EXPECT_EQ(h.Header("User-Agent"), "Vantle/0.9.2");
    EXPECT_EQ(h.Header("Authorization"), c.authorization);
    EXPECT_EQ(h.Target, "/");
    // On loopback: the implementation can read the bot's files by path.
    ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
    EXPECT_TRUE(client->Ptr()->PeerOnLoopback());
  }
  // The token is a secret: no log line shows it.
  EXPECT_THAT(log.Matching("t0k3n"), ::testing::IsEmpty());
}

// A token in the address's query reaches the server, never a log line: the
// dial lines show the address with the value masked, a failed dial's too.
TEST_F(WSClientTest, ATokenInTheAddresssQueryIsNeverLogged) {
  sim.SetAccessToken("s3cr3t");
  const std::string url = sim.Url() + "?access_token=s3cr3t";
  BotClient client(url, "", [](std::string_view, std::shared_ptr<APICaller>) {});
  ASSERT_TRUE(client.WaitRegistered(kSelf, 5s));
  EXPECT_EQ(sim.Handshakes().back().Target, "/?access_token=s3cr3t");
  EXPECT_THAT(log.Matching("[INFO]: 连接Websocket服务器: " + sim.Url() + "?access_token=*** 成功"),
              ::testing::SizeIs(1));

  sim.SetAccessToken("another");
  sim.CloseConnections();
  ASSERT_TRUE(log.WaitFor("时出现错误", 1, 5s));
  EXPECT_THAT(log.Matching("access_token=*** 时出现错误"), ::testing::SizeIs(::testing::Ge(1u)));
  EXPECT_THAT(log.Matching("s3cr3t"), ::testing::IsEmpty());
}

// Counts the lines that tell of an opened connection, as they are logged:
// the line comes just as the dial ends.
class ConnectedLines : public log::Sink {
 public:
  void Line(std::string_view line) noexcept override {
    if (line.find("成功") != std::string_view::npos) count.fetch_add(1);
  }
  std::atomic<int> count{0};
};

// A stop that comes as the opening ends, at whatever moment, ends the client:
// its connection closes and is not dialled again. Each round stops it a
// little later after the dial logged its success, so the rounds sweep the
// step from the dial into the reading.
TEST_F(WSClientTest, AStopAsTheDialEndsIsNeverLost) {
  static const auto lines = [] {
    auto sink = std::make_shared<ConnectedLines>();
    log::AddSink(sink);
    return sink;
  }();
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Call = 200ms;  // lookups that a stop leaves unanswered end soon
  for (int round = 0; round < 1000; ++round) {
    const int before = lines->count.load();
    const std::size_t accepted = sim.AcceptedCount();
    auto client = std::make_shared<WSClient>(sim.Url(), "", timeouts);
    vantle::testing::OnLoop(
        [client] { client->Start([](detail::Frame, std::shared_ptr<APICaller>) {}); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines->count.load() == before && std::chrono::steady_clock::now() < deadline) {
    }
    std::atomic<int> spin = round * 7 % 2000;
    while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
    }
    client->Stop();
    // A lost stop leaves the connection open, or dials it again. The server
    // counts a connection only once its answer to the handshake has gone,
    // which may be after the client has read it and closed.
    const auto closedBy = std::chrono::steady_clock::now() + 10s;
    while ((sim.AcceptedCount() == accepted || sim.ConnectionCount() != 0) &&
           std::chrono::steady_clock::now() < closedBy) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sim.ConnectionCount(), 0u) << "the stop was lost in round " << round;
  }
}

TEST_F(WSClientTest, RedialsWhileTheServerIsDownAndConnectsWhenItComesUp) {
  uint16_t port = sim.Port();
  sim.Stop();
  auto client = connect();
  ASSERT_TRUE(log.WaitFor("时出现错误", 3, 5s));
  EXPECT_THAT(log.Matching("[WARNING]: 连接到Websocket服务器 " + sim.Url() + " 时出现错误: "),
              ::testing::SizeIs(::testing::Ge(3u)));
  EXPECT_EQ(log.Matching("开始尝试连接到Websocket服务器: ").size(), 1u);
  EXPECT_EQ(events->Size(), 0u);

  sim.Start(port);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  EXPECT_THAT(log.Matching("[INFO]: 连接Websocket服务器: " + sim.Url() + " 成功"),
              ::testing::SizeIs(1));
}

TEST_F(WSClientTest, EchoNumbersStartAtOneAndContinueAcrossReconnections) {
  auto client = connect();
  auto lookup = sim.NextAction(5s);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->Name, "get_login_info");
  EXPECT_EQ(lookup->Echo, 1);
  EXPECT_EQ(lookup->Frame, R"({"action":"get_login_info","params":null,"echo":1})");
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  EXPECT_EQ(client->SelfID(), kSelf);

  auto [info, error] = client->CallApi(request("get_group_info", {{"group_id", 100001}}));
  ASSERT_FALSE(error);
  EXPECT_EQ(info.Echo, 2u);
  EXPECT_EQ(info.Status, "ok");
  EXPECT_EQ(sim.NextAction(1s)->Echo, 2);

  sim.CloseConnections();
  ASSERT_TRUE(sim.WaitForConnection(5s));
  auto again = sim.NextAction(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "get_login_info");
  EXPECT_EQ(again->Echo, 3);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  EXPECT_EQ(client->CallApi(request("get_friend_list")).first.Echo, 4u);
}

TEST_F(WSClientTest, AResponseCompletesOnlyItsOwnCall) {
  auto client = connect();
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  sim.ClearActions();
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "ask") return std::nullopt;
    return silence();
  });
  auto first = std::async(std::launch::async, [&] { return client->CallApi(request("ask")); });
  auto firstEcho = sim.NextAction("ask", 2s)->Echo;
  auto second = std::async(std::launch::async, [&] { return client->CallApi(request("ask")); });
  auto secondEcho = sim.NextAction("ask", 2s)->Echo;

  // An echo nobody waits for is dropped; the second call's answer completes
  // the second call alone, and a repeat of it is dropped.
  sim.PushText(R"({"status":"ok","retcode":0,"data":{"n":0},"echo":99999})");
  sim.PushText(
      Json{{"status", "ok"}, {"retcode", 0}, {"data", {{"n", 2}}}, {"echo", secondEcho}}.dump());
  sim.PushText(
      Json{{"status", "ok"}, {"retcode", 0}, {"data", {{"n", 3}}}, {"echo", secondEcho}}.dump());
  auto [r2, e2] = second.get();
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Data["n"], 2);
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);

  // A response without data completes its call with an empty data view;
  // msg and wording are read only when they are texts.
  sim.PushText(Json{
      {"status", "failed"}, {"retcode", "100"}, {"msg", 5}, {"wording", "w"}, {"echo", firstEcho}}
                   .dump());
  auto [r1, e1] = first.get();
  ASSERT_FALSE(e1);
  EXPECT_TRUE(r1.Data.is_null());
  EXPECT_EQ(r1.Status, "failed");
  EXPECT_EQ(r1.RetCode, 100);
  EXPECT_EQ(r1.Msg, "");
  EXPECT_EQ(r1.Wording, "w");
  // Responses are not events.
  EXPECT_EQ(nextEvent(100ms), std::nullopt);
}

// A failure's text comes in "msg" from most implementations and in
// "message" from others; "msg" wins when both carry one. The error line
// shows whichever the answer had.
TEST_F(WSClientTest, AFailedCallsTextIsReadFromMsgOrMessage) {
  auto client = connect();
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  struct Case {
    Json members;
    std::string msg, wording;
  } cases[] = {
      {{{"message", "请求参数错误"}, {"wording", "请求参数错误, 请检查参数"}},
       "请求参数错误",
       "请求参数错误, 请检查参数"},
      {{{"msg", "SEND_MSG_API_ERROR"}, {"message", "other"}}, "SEND_MSG_API_ERROR", ""},
      {{{"msg", ""}, {"message", "from message"}}, "from message", ""},
      {{{"message", 5}, {"wording", "w"}}, "", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.dump());
    sim.SetScript([&](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
      if (a.Name != "send_private_msg") return std::nullopt;
      return silence();
    });
    sim.ClearActions();
    log.Clear();
    Ctx ctx(detail::DecodeEvent(R"({"post_type":"message","user_id":20001})"), client->Ptr());
    auto sent = std::async(std::launch::async, [&] {
      return vantle::testing::RunTask<APIResponse>(
          [&] { return ctx.CallAction("send_private_msg", {}); });
    });
    auto echo = sim.NextAction("send_private_msg", 2s)->Echo;
    Json frame = c.members;
    frame["status"] = "failed";
    frame["retcode"] = 1404;
    frame["data"] = nullptr;
    frame["echo"] = echo;
    sim.PushText(frame.dump());
    APIResponse r = sent.get();
    EXPECT_EQ(r.Msg, c.msg);
    EXPECT_EQ(r.Wording, c.wording);
    EXPECT_EQ(log.Matching("调用 API: send_private_msg 时出现错误, RetCode: 1404, Msg: " + c.msg +
                           ", Wording: " + c.wording)
                  .size(),
              1u);
  }
}

TEST_F(WSClientTest, AnUnansweredCallTimesOutAndItsLateAnswerIsDropped) {
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Call = 300ms;
  auto client = connect("", timeouts);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "slow") return std::nullopt;
    return silence();
  });
  auto [response, error] = client->CallApi(request("slow"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text, "timed out");
  EXPECT_EQ(response.Status, "");
  auto late = sim.NextAction("slow", 1s);
  ASSERT_TRUE(late);

  sim.PushText(
      Json{{"status", "ok"}, {"retcode", 0}, {"data", nullptr}, {"echo", late->Echo}}.dump());
  sim.MemberJoin(100001, 30001, "newcomer");
  EXPECT_THAT(nextEvent().value_or(""), HasSubstr("\"group_increase\""));
  auto [ok, okError] = client->CallApi(request("get_login_info"));
  EXPECT_FALSE(okError);
  EXPECT_EQ(json::GetInt(ok.Data, "user_id"), kSelf);
}

// Its answer can never come: the call fails when the connection breaks, not
// at its time limit, which here is never reached.
TEST_F(WSClientTest, ACallWaitingWhenTheConnectionBreaksFailsAtOnce) {
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Call = std::chrono::hours(1);
  auto client = connect("", timeouts);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "slow") return std::nullopt;
    return silence();
  });
  auto call = std::async(std::launch::async, [&] { return client->CallApi(request("slow")); });
  ASSERT_TRUE(sim.NextAction("slow", 5s));
  sim.CloseConnections();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto [response, error] = call.get();
  ASSERT_TRUE(error);
  EXPECT_NE(error->Text, "timed out");
  EXPECT_EQ(response.Status, "");

  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  auto [ok, okError] = client->CallApi(request("get_login_info"));
  EXPECT_FALSE(okError);
}

// A call that does not wait is told, on the reading thread, what a waiting
// call would have returned: its answer, its time limit, or the broken
// connection; and nothing of it is left behind.
TEST_F(WSClientTest, APostedCallIsToldItsAnswerItsTimeLimitOrTheBreak) {
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Call = 300ms;
  timeouts.Idle = 400ms;  // the keep-alive looks at late answers every 100 ms
  auto client = connect("", timeouts);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "slow") return std::nullopt;
    return silence();
  });
  using Told = std::pair<APIResponse, MaybeError>;
  auto told = std::make_shared<Received<Told>>();
  auto post = [&](std::string action) {
    client->Ptr()->PostApi(request(std::move(action)), [told](APIResponse r, MaybeError e) {
      told->Send({std::move(r), std::move(e)});
    });
  };
  Told got;

  post("get_login_info");
  ASSERT_EQ(told->RecvFor(5s, got), RecvStatus::kValue);
  EXPECT_FALSE(got.second);
  EXPECT_EQ(json::GetInt(got.first.Data, "user_id"), kSelf);

  post("slow");
  ASSERT_EQ(told->RecvFor(5s, got), RecvStatus::kValue);
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.second->Text, "timed out");
  EXPECT_EQ(told->RecvFor(300ms, got), RecvStatus::kTimeout);  // told once

  timeouts.Call = std::chrono::hours(1);
  auto patient = connect("", timeouts);
  sim.ClearActions();
  ASSERT_TRUE(patient->WaitRegistered(kSelf, 5s));
  patient->Ptr()->PostApi(request("slow"), [told](APIResponse r, MaybeError e) {
    told->Send({std::move(r), std::move(e)});
  });
  ASSERT_TRUE(sim.NextAction("slow", 5s));
  sim.CloseConnections();
  ASSERT_EQ(told->RecvFor(5s, got), RecvStatus::kValue);
  ASSERT_TRUE(got.second);
  EXPECT_NE(got.second->Text, "timed out");
}

// Whatever the keep-alive does (off, or looking far less often than the
// call limit), an unanswered posted call ends at its time limit, and so does
// a waiting one.
TEST_F(WSClientTest, CallsEndAtTheirTimeLimitWhateverTheKeepAlive) {
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "slow") return std::nullopt;
    return silence();
  });
  for (auto idle :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(1))}) {
    WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
    timeouts.Call = 300ms;
    timeouts.Idle = idle;
    auto client = connect("", timeouts);
    ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
    using Told = std::pair<APIResponse, MaybeError>;
    auto told = std::make_shared<Received<Told>>();
    constexpr int kCalls = 50;
    for (int i = 0; i < kCalls; ++i) {
      client->Ptr()->PostApi(request("slow"), [told](APIResponse r, MaybeError e) {
        told->Send({std::move(r), std::move(e)});
      });
    }
    for (int i = 0; i < kCalls; ++i) {
      Told got;
      ASSERT_EQ(told->RecvFor(5s, got), RecvStatus::kValue) << "idle " << idle.count() << ", " << i;
      ASSERT_TRUE(got.second);
      EXPECT_EQ(got.second->Text, "timed out");
    }
    auto [response, error] = client->CallApi(request("slow"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Text, "timed out");
  }
}

TEST_F(WSClientTest, EventFramesReachTheHandlerAndOnlyTextFramesCount) {
  auto client = connect();
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  sim.PushBinary(R"({"post_type":"message"})");
  sim.PushText(
      R"({"time":1,"self_id":10000,"post_type":"meta_event","meta_event_type":"heartbeat","interval":5000})");
  sim.PushText("not json {");
  // Each event has a task of its own, so they arrive in no fixed order.
  std::vector<std::string> got = {nextEvent().value_or(""), nextEvent().value_or("")};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(HasSubstr("\"heartbeat\""), "not json {"));
  EXPECT_EQ(nextEvent(100ms), std::nullopt);
  // The heartbeat is handed on but not logged; other events are.
  EXPECT_THAT(log.Matching("heartbeat"), ::testing::IsEmpty());
  EXPECT_THAT(log.Matching("[DEBUG]: 接收到事件: not json {"), ::testing::SizeIs(1));
  EXPECT_THAT(log.Matching("[DEBUG]: 向服务器发送请求: {\"action\":\"get_login_info\""),
              ::testing::SizeIs(1));
  EXPECT_THAT(log.Matching("[DEBUG]: 接收到API调用返回: {"), ::testing::SizeIs(::testing::Ge(1u)));
}

TEST_F(WSClientTest, ReconnectsAndRegistersAgainAfterTheConnectionBreaks) {
  auto client = connect();
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));

  // Held silent, the lookup on the new connection keeps the bot out of the
  // registry: nothing outside an event reaches it meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  sim.SetScript([released](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name == "get_login_info") released.wait();
    return std::nullopt;
  });
  sim.CloseConnections();
  ASSERT_TRUE(client->WaitUnregistered(kSelf, 5s));
  ASSERT_TRUE(sim.WaitForConnection(5s));
  EXPECT_THAT(log.Matching("[WARNING]: Websocket服务器连接断开..."), ::testing::SizeIs(1));
  // It had carried answers: a break, not a refusal.
  EXPECT_THAT(log.Matching("refused"), ::testing::IsEmpty());
  int visited = 0;
  RangeBot([&](int64_t, Ctx&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
  release.set_value();
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));

  // A restart of the server: the same again.
  uint16_t port = sim.Port();
  sim.Stop();
  ASSERT_TRUE(client->WaitUnregistered(kSelf, 5s));
  sim.Start(port);
  ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
  RangeBot([&](int64_t id, Ctx& ctx) {
    EXPECT_EQ(id, kSelf);
    Json info = vantle::testing::RunTask<Json>([&] { return ctx.GetLoginInfo(); });
    EXPECT_EQ(json::GetInt(info, "user_id"), kSelf);
    return ++visited, true;
  });
  EXPECT_EQ(visited, 1);
}

TEST_F(WSClientTest, AFailedAccountLookupRegistersUnderZero) {
  sim.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "get_login_info") return std::nullopt;
    return silence();
  });
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Call = 200ms;
  auto client = connect("", timeouts);
  ASSERT_TRUE(client->WaitRegistered(0, 5s));
  EXPECT_EQ(client->SelfID(), 0);
  detail::Callers().LoadAndDelete(0);
}

TEST_F(WSClientTest, DialsThroughAnHttpConnectProxyFromTheEnvironment) {
  vantle::testing::ConnectProxy proxy(sim.Port());
  // A documentation address, never dialled itself: only the proxy can reach
  // the simulator for it.
  std::string url = "ws://192.0.2.7:" + std::to_string(sim.Port()) + "/onebot";
  setenv("HTTP_PROXY", ("http://bot:pw@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto client =
      std::make_unique<BotClient>(url, "", [](std::string_view, std::shared_ptr<APICaller>) {});
  bool registered = client->WaitRegistered(kSelf, 5s);
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(registered);
  // The socket's peer is the proxy on loopback; the implementation is not.
  EXPECT_FALSE(client->Ptr()->PeerOnLoopback());
  EXPECT_EQ(proxy.Requests().front(),
            "CONNECT 192.0.2.7:" + std::to_string(sim.Port()) + " HTTP/1.1");
  EXPECT_THAT(proxy.Headers(), ::testing::Contains("Proxy-Authorization: Basic Ym90OnB3"));
  EXPECT_EQ(sim.Handshakes().back().Target, "/onebot");
  EXPECT_EQ(sim.Handshakes().back().Header("Host"), "192.0.2.7:" + std::to_string(sim.Port()));
}

// A peer that accepts and then neither reads nor writes (a hung
// implementation, a half-open connection): its pings go unanswered, so the
// client gives the connection up and dials again, with the usual lines.
TEST_F(WSClientTest, ASilentServerIsNoticedAndDialledAgain) {
  LoopbackServer silent([](LoopbackServer::Socket& socket) {
    websocket::stream<LoopbackServer::Socket&> ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
  });
  WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
  timeouts.Idle = 1s;
  BotClient client(
      silent.Url(), "", [](std::string_view, std::shared_ptr<APICaller>) {}, timeouts);
  ASSERT_TRUE(log.WaitFor("[INFO]: 连接Websocket服务器: " + silent.Url() + " 成功", 1, 5s));
  // The idle limit, then a margin for a loaded machine.
  ASSERT_TRUE(log.WaitFor("[WARNING]: Websocket服务器连接断开...", 1, 1s + 3s));
  ASSERT_TRUE(log.WaitFor("[INFO]: 连接Websocket服务器: " + silent.Url() + " 成功", 2, 3s));
  EXPECT_GE(silent.Accepted(), 2);
  EXPECT_THAT(log.Matching("[INFO]: 开始尝试连接到Websocket服务器: " + silent.Url()),
              ::testing::SizeIs(::testing::Ge(2u)));
}

// A server that keeps talking is not idle, however long it takes: with
// heartbeats more often than the limit the connection stays. Without them,
// a server that answers the client's pings keeps it as well.
TEST_F(WSClientTest, HeartbeatsOrAnsweredPingsKeepAQuietConnection) {
  for (bool heartbeats : {true, false}) {
    SCOPED_TRACE(heartbeats ? "heartbeats" : "pings only");
    log.Clear();
    std::size_t before = sim.Handshakes().size();
    sim.SetHeartbeat(heartbeats ? 200ms : 0ms);
    WSClientTimeouts timeouts = vantle::testing::ShortTimeouts();
    timeouts.Idle = 600ms;
    auto client = connect("", timeouts);
    ASSERT_TRUE(client->WaitRegistered(kSelf, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_THAT(log.Matching("连接断开"), ::testing::IsEmpty());
    EXPECT_EQ(sim.Handshakes().size(), before + 1);
  }
}

// A failed opening names the status only when the server sent one.
TEST_F(WSClientTest, AFailedHandshakeNamesOnlyAStatusThatWasReceived) {
  struct Case {
    std::string name;
    std::string head;  // sent after the request was read
    bool flood;        // then endless header bytes
    std::string error;
  };
  const Case cases[] = {
      {"header flood after the status line", "HTTP/1.1 101 Switching Protocols\r\nX-Flood: ", true,
       "websocket: header limit exceeded"},
      {"flood without a status line", "", true, ""},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false,
       "websocket: The WebSocket handshake was declined by the remote peer (403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    LoopbackServer server([&c](LoopbackServer::Socket& socket) {
      boost::system::error_code ec;
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(c.head), ec);
      const std::string chunk(64 * 1024, 'a');
      for (std::size_t sent = 0; c.flood && !ec && sent < (10u << 20); sent += chunk.size()) {
        boost::asio::write(socket, boost::asio::buffer(chunk), ec);
      }
    });
    BotClient client(server.Url(), "", [](std::string_view, std::shared_ptr<APICaller>) {});
    ASSERT_TRUE(log.WaitFor("时出现错误: ", 1, 5s));
    std::string line = log.Matching("时出现错误: ").front();
    std::string error = line.substr(line.find("时出现错误: ") + std::string("时出现错误: ").size());
    error = error.substr(0, error.size() - 2);  // the line's " \n"
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_THAT(error, ::testing::StartsWith("websocket: "));
    if (c.head.rfind("HTTP/1.1 403", 0) != 0) {
      EXPECT_THAT(error, ::testing::Not(::testing::ContainsRegex("\\([0-9]+\\)")));
    }
  }
}

// The redial rule shortened a hundredfold: 2 s doubling to 60 s is 20 ms
// doubling to 600 ms, and 30 s is 300 ms.
WSClientTimeouts refusalTimeouts() {
  WSClientTimeouts t = vantle::testing::ShortTimeouts();
  t.Redial = 20ms;
  t.RedialLimit = 600ms;
  return t;
}
constexpr auto kScaledHalfMinute = 300ms;

// The pauses that the refusal lines announce, in their order.
std::vector<std::string> announcedPauses(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Matching("refused the access token")) {
    const std::string_view mark = "dialling again in ";
    const std::size_t at = line.find(mark);
    out.push_back(at == std::string::npos
                      ? line
                      : line.substr(at + mark.size(), line.size() - at - mark.size() - 2));
  }
  return out;
}

// What one implementation does to a token it does not take: it accepts the
// upgrade, answers with a failed frame that answers no call, and closes.
void refuseWith1403(LoopbackServer::Socket& socket) {
  websocket::stream<LoopbackServer::Socket&> ws(socket);
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return;
  ws.text(true);
  const std::string refusal =
      R"({"status":"failed","retcode":1403,"data":null,"message":"token验证失败","wording":"token验证失败","echo":null})";
  ws.write(boost::asio::buffer(refusal), ec);
  ws.close(websocket::close_code::normal, ec);
  socket.shutdown(LoopbackServer::Socket::shutdown_both, ec);
}

// A refused token is told once per dial, after the dial's own line, and the
// dials back off: at most 8 in the (scaled) half minute where a dial every
// 20 ms would make 15.
TEST_F(WSClientTest, ATokenRefusedAfterTheUpgradeIsToldOnceAndTheDialsBackOff) {
  LoopbackServer server(refuseWith1403);
  auto client = std::make_unique<BotClient>(
      server.Url(), "wrong", [](std::string_view, std::shared_ptr<APICaller>) {},
      refusalTimeouts());
  std::this_thread::sleep_for(kScaledHalfMinute);
  client.reset();
  const int dials = server.Accepted();
  EXPECT_GE(dials, 2);
  EXPECT_LE(dials, 8);

  const auto lines = log.Lines();
  const auto opened = log.Matching("[INFO]: 连接Websocket服务器: " + server.Url() + " 成功");
  const auto refused = log.Matching(
      "[ERROR]: the implementation refused the access token (retcode 1403); dialling again in ");
  // The stop may have come between the last dial's line and its refusal.
  EXPECT_LE(refused.size(), opened.size());
  EXPECT_GE(refused.size() + 1, opened.size());
  EXPECT_EQ(log.Matching("refused the access token").size(), refused.size());
  ASSERT_GE(refused.size(), 2u);
  EXPECT_LT(std::find(lines.begin(), lines.end(), opened.front()),
            std::find(lines.begin(), lines.end(), refused.front()));
  const std::vector<std::string> pauses = announcedPauses(log);
  EXPECT_EQ(pauses[0], "20 ms");
  EXPECT_EQ(pauses[1], "40 ms");
  EXPECT_THAT(log.Matching("wrong"), ::testing::IsEmpty());
}

// A close right after the opening, before anything came, is a refusal too
// (with its code); a connection that carried an event sets the pause back.
TEST_F(WSClientTest, AnAtOnceCloseIsARefusalAndACarryingConnectionEndsTheBackOff) {
  std::atomic<int> round{0};
  LoopbackServer server([&round](LoopbackServer::Socket& socket) {
    websocket::stream<LoopbackServer::Socket&> ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    // The fourth connection carries an event, then breaks a while later.
    if (round.fetch_add(1) == 3) {
      ws.text(true);
      ws.write(
          boost::asio::buffer(std::string(
              R"({"time":1,"self_id":10000,"post_type":"meta_event","meta_event_type":"heartbeat","interval":5000})")),
          ec);
      std::this_thread::sleep_for(50ms);
    }
    ws.close(websocket::close_code::policy_error, ec);
    socket.shutdown(LoopbackServer::Socket::shutdown_both, ec);
  });
  BotClient client(
      server.Url(), "", [](std::string_view, std::shared_ptr<APICaller>) {}, refusalTimeouts());
  ASSERT_TRUE(log.WaitFor("refused the access token", 4, 10s));
  EXPECT_THAT(announcedPauses(log), ::testing::ElementsAre("20 ms", "40 ms", "80 ms", "20 ms"));
  EXPECT_THAT(log.Matching("[ERROR]: the implementation refused the access token (closed with "
                           "code 1008 right after the opening); dialling again in "),
              ::testing::SizeIs(4));
}

// A refusal at the upgrade itself (401 without a token, 403 with a wrong
// one) keeps its one warning line per dial, and backs off the same way.
TEST_F(WSClientTest, AnUpgradeRefusedWith401Or403BacksOff) {
  sim.SetAccessToken("right");
  for (const auto& [token, status] :
       {std::pair<std::string, std::string>{"", "401"}, {"wrong", "403"}}) {
    SCOPED_TRACE(status);
    log.Clear();
    const std::size_t before = sim.Handshakes().size();
    auto client = std::make_unique<BotClient>(
        sim.Url(), token, [](std::string_view, std::shared_ptr<APICaller>) {}, refusalTimeouts());
    std::this_thread::sleep_for(kScaledHalfMinute);
    client.reset();
    const std::size_t dials = sim.Handshakes().size() - before;
    EXPECT_GE(dials, 2u);
    EXPECT_LE(dials, 8u);
    EXPECT_THAT(
        log.Matching("declined by the remote peer (" + status + ")"),
        ::testing::SizeIs(::testing::AllOf(::testing::Ge(dials - 1), ::testing::Le(dials))));
  }
}

}  // namespace
}  // namespace vantle::driver
