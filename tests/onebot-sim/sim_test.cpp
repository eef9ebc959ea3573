/*
 * Checks the OneBot simulator from both of its sides: through websocket connections, as a bot
 * would use it, and through the Server object that a test controls. A test pushes events or
 * installs a script on the server, sends actions with Client, and compares the frames it reads
 * with the tables that Snapshot returns. Each connection is greeted with a lifecycle event, which
 * has to be read before other frames make sense; SimTest's connect does that. The final test needs
 * no server and checks how messages are turned into readable text.
 */
#include "tools/onebot-sim/sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/onebot-sim/show.h"
#include "vantle/driver/beast.h"

namespace onebot_sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Long enough never to cut a healthy exchange short; it only keeps a broken
// simulator from hanging the test.
constexpr auto kLimit = 10s;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A bare websocket client, so the simulator is checked without the bot's own.
class Client {
 public:
  // Connects and completes the handshake before returning. A refused handshake doesn't throw;
  // open() and status() report it. A failed TCP connect does throw.
  Client(uint16_t port, Headers headers = {{"X-Client-Role", "Universal"}},
         std::string target = "/")
      : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The headers are captured by value because the decorator runs later, during the handshake.
    // set replaces a field of the same name.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // The asynchronous handshake keeps the response of a refusal.
    websocket::response_type res;
    // An empty optional means that the handler hasn't run. A plain error_code couldn't show that,
    // since its default value means success.
    std::optional<beast::error_code> result;
    ws_.async_handshake(res, "127.0.0.1", target, [&](beast::error_code ec) { result = ec; });
    // run_for returns as soon as no work is left, so the full limit is spent only when no reply
    // comes.
    io_.run_for(kLimit);
    handshakeError_ = result.value_or(net::error::timed_out);
    status_ = res.result_int();
  }

  // This tells how the handshake went and stays true after the connection has closed.
  bool open() const { return !handshakeError_; }
  unsigned status() const { return status_; }

  // Blocks until the frame is written and throws if that fails.
  void send(const std::string& text) { ws_.write(net::buffer(text)); }

  // The next frame, or nullopt when the connection ended (or nothing came
  // within the limit).
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
    // An io_context that ran out of work is stopped, and run_for would return at once without this
    // restart.
    io_.restart();
    io_.run_for(kLimit);
    if (!result) {
      // The pending read still refers to buffer and result. Closing the socket makes it finish
      // with an error, and the second run lets its handler go while both are alive.
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "no frame within the limit";
      return std::nullopt;
    }
    // A close frame and a broken connection both end here, with no test failure recorded; only the
    // time-out above adds one.
    if (*result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // Gives a null Json when the connection ended. Text that isn't JSON throws, so tests that expect
  // such a frame use read instead.
  Json next() {
    std::optional<std::string> frame = read();
    if (!frame) return nullptr;
    return Json::parse(*frame);
  }

  // Sends a request and returns the next response, skipping events.
  Json call(const std::string& action, Json params = Json::object()) {
    // The echo is not compared: the first frame that has one is returned. Responses to earlier
    // send calls must therefore be read first. Events skipped on the way are lost to the test.
    send(request(action, std::move(params), ++echo_));
    for (;;) {
      Json frame = next();
      if (frame.is_null() || frame.contains("echo")) return frame;
    }
  }

  // Takes the echo from the caller, so a test can choose one to recognise a response by, and it
  // may be of any JSON type.
  static std::string request(const std::string& action, Json params, Json echo) {
    return Json{{"action", action}, {"params", std::move(params)}, {"echo", std::move(echo)}}
        .dump();
  }

 private:
  // io_ is declared before ws_, which is built on it and must be destroyed first.
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code handshakeError_;
  unsigned status_ = 0;
  int64_t echo_ = 0;
};

// The framework builds a new fixture for each test, so each one works with a Server of its own.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.Start(); }

  // A client past the lifecycle event.
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>(sim_.Port());
    // ASSERT macros need a function that returns void, so EXPECT is used in this one.
    EXPECT_TRUE(c->open());
    Json hello = c->next();
    EXPECT_EQ(hello.value("meta_event_type", ""), "lifecycle");
    return c;
  }

  Server sim_;
};

TEST_F(SimTest, GreetsEachConnectionAndRecordsItsHandshake) {
  Client a(sim_.Port(), {{"X-Client-Role", "Universal"}, {"User-Agent", "Vantle/0.9.2"}});
  ASSERT_TRUE(a.open());
  Json hello = a.next();
  EXPECT_EQ(hello["post_type"], "meta_event");
  EXPECT_EQ(hello["meta_event_type"], "lifecycle");
  EXPECT_EQ(hello["sub_type"], "connect");
  EXPECT_EQ(hello["self_id"], 10000);
  // Each call takes one connection report. The second call below therefore waits for b, and only
  // then are the count and the push sure to include it.
  EXPECT_TRUE(sim_.WaitForConnection(kLimit));

  std::vector<Handshake> hs = sim_.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].Status, 101);
  // Header names match without regard to case, here and in the next check with capitals.
  EXPECT_EQ(hs[0].Header("x-client-role"), "Universal");
  EXPECT_EQ(hs[0].Header("USER-AGENT"), "Vantle/0.9.2");
  EXPECT_EQ(hs[0].Header("Authorization"), std::nullopt);

  // Pushed events reach every open connection.
  auto b = connect();
  EXPECT_TRUE(sim_.WaitForConnection(kLimit));
  EXPECT_EQ(sim_.ConnectionCount(), 2u);
  // The event has neither self_id nor time; the simulator has to add both before it goes out.
  sim_.PushEvent({{"post_type", "notice"}, {"notice_type", "custom"}});
  for (Client* c : {&a, b.get()}) {
    Json e = c->next();
    EXPECT_EQ(e["notice_type"], "custom");
    EXPECT_EQ(e["self_id"], 10000);
    EXPECT_TRUE(e["time"].is_number());
  }

  // The heartbeat comes last because beats may arrive between other frames from here on. The
  // interval is reported in milliseconds, so 5ms reads as 5.
  sim_.SetHeartbeat(5ms);
  Json beat = b->next();
  EXPECT_EQ(beat["meta_event_type"], "heartbeat");
  EXPECT_EQ(beat["interval"], 5);
  sim_.SetHeartbeat(0ms);
}

TEST_F(SimTest, AnswersLookupsFromTheTables) {
  auto c = connect();
  struct Case {
    std::string action;
    Json params;
    std::function<void(const Json& data)> check;
  };
  std::vector<Case> cases = {
      // The bot's account lookup sends null parameters.
      {"get_login_info", nullptr,
       [](const Json& d) {
         EXPECT_EQ(d["user_id"], 10000);
         EXPECT_EQ(d["nickname"], "棠棠");
       }},
      // Numbers may come as decimal texts.
      {"get_group_member_info",
       {{"group_id", "100001"}, {"user_id", "20003"}, {"no_cache", false}},
       [](const Json& d) {
         EXPECT_EQ(d["nickname"], "小明");
         EXPECT_EQ(d["card"], "明明");
         EXPECT_EQ(d["role"], "member");
       }},
      {"get_group_member_info",
       {{"group_id", 100001}, {"user_id", 10000}},
       [](const Json& d) { EXPECT_EQ(d["role"], "admin"); }},
      {"get_group_info",
       {{"group_id", 100001}},
       [](const Json& d) {
         EXPECT_EQ(d["group_name"], "测试群一");
         EXPECT_EQ(d["member_count"], 7);
       }},
      {"get_group_list", Json::object(), [](const Json& d) { EXPECT_EQ(d.size(), 3u); }},
      {"get_group_member_list",
       {{"group_id", 100002}},
       [](const Json& d) { EXPECT_EQ(d.size(), 5u); }},
      {"get_friend_list", Json::object(),
       [](const Json& d) {
         ASSERT_EQ(d.size(), 4u);
         EXPECT_EQ(d[3]["user_id"], 20007);
       }},
      {"get_stranger_info",
       {{"user_id", 20005}},
       [](const Json& d) { EXPECT_EQ(d["nickname"], "老王"); }},
  };
  // The cases share one connection and only look things up, so their order doesn't matter.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action + " " + k.params.dump());
    Json r = c->call(k.action, k.params);
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["retcode"], 0);
    k.check(r["data"]);
  }

  struct Failing {
    std::string action;
    Json params;
    int64_t retcode;
  };
  // 100 stands for a group or member that isn't in the tables, 1400 for a parameter that can't be
  // used and 1404 for an unknown action. "2000x" starts with digits but is refused, so the whole
  // text has to be a number.
  std::vector<Failing> failing = {
      {"get_group_info", {{"group_id", 999}}, 100},
      {"get_group_member_info", {{"group_id", 100001}, {"user_id", 29999}}, 100},
      {"get_group_member_info", {{"group_id", 100001}, {"user_id", "2000x"}}, 1400},
      {"no_such_action", Json::object(), 1404},
  };
  for (const Failing& k : failing) {
    SCOPED_TRACE(k.action + " " + k.params.dump());
    Json r = c->call(k.action, k.params);
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["retcode"], k.retcode);
  }

  // The echo comes back as it was sent, whatever its type.
  c->send(Client::request("get_status", Json::object(), {{"seq", "x"}}));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c->next()["echo"], (Json{{"seq", "x"}}));
}

TEST_F(SimTest, GroupActionsChangeTheTables) {
  auto c = connect();
  // Takes a new snapshot on each call, so it sees the latest change. FindMember points into w,
  // which ends with the lambda, so the member is copied out.
  auto member = [&](int64_t group, int64_t user) {
    World w = sim_.Snapshot();
    const Member* m = w.FindMember(group, user);
    return m ? std::optional<Member>(*m) : std::nullopt;
  };

  EXPECT_EQ(c->call("set_group_ban",
                    {{"group_id", 100001}, {"user_id", 20003}, {"duration", 600}})["status"],
            "ok");
  // The ban is stored as a time stamp, where 0 means not banned; a duration of 0 sets it back.
  // User 20003 is in both groups, which shows that the ban stays within one.
  EXPECT_GT(member(100001, 20003)->ShutUpTimestamp, 0);
  EXPECT_EQ(member(100002, 20003)->ShutUpTimestamp, 0) << "only that group";
  c->call("set_group_ban", {{"group_id", 100001}, {"user_id", 20003}, {"duration", 0}});
  EXPECT_EQ(member(100001, 20003)->ShutUpTimestamp, 0);

  c->call("set_group_card", {{"group_id", 100001}, {"user_id", 20004}, {"card", "莉莉酱"}});
  c->call("set_group_special_title",
          {{"group_id", 100001}, {"user_id", 20004}, {"special_title", "歌姬"}});
  c->call("set_group_admin", {{"group_id", 100001}, {"user_id", 20004}, {"enable", true}});
  std::optional<Member> lili = member(100001, 20004);
  EXPECT_EQ(lili->Card, "莉莉酱");
  EXPECT_EQ(lili->Title, "歌姬");
  EXPECT_EQ(lili->Role, "admin");
  // The same change must also show through the protocol, not just in the snapshot.
  Json info = c->call("get_group_member_info", {{"group_id", 100001}, {"user_id", 20004}});
  EXPECT_EQ(info["data"]["card"], "莉莉酱");

  c->call("set_group_whole_ban", {{"group_id", 100002}, {"enable", true}});
  // The snapshot is a temporary that lives to the end of the statement, so the pointer may be used
  // only within it.
  EXPECT_TRUE(sim_.Snapshot().FindGroup(100002)->WholeBan);

  // Nobody bans or kicks the owner; a refused action changes nothing.
  Json refused = c->call("set_group_kick", {{"group_id", 100001}, {"user_id", 20001}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_TRUE(member(100001, 20001).has_value());

  // Notices are switched on only for the kick. Its notice must follow the response: had it come
  // first, call would have skipped it and next would find nothing.
  sim_.SetActionNotices(true);
  c->call("set_group_kick",
          {{"group_id", 100001}, {"user_id", 20006}, {"reject_add_request", false}});
  EXPECT_FALSE(member(100001, 20006).has_value());
  Json notice = c->next();
  EXPECT_EQ(notice["notice_type"], "group_decrease");
  EXPECT_EQ(notice["sub_type"], "kick");
  EXPECT_EQ(notice["operator_id"], 10000);
  // A cached lookup still knows who just left; a fresh one does not.
  EXPECT_EQ(c->call("get_group_member_info",
                    {{"group_id", 100001}, {"user_id", 20006}})["data"]["nickname"],
            "Tom");
  EXPECT_EQ(c->call("get_group_member_info",
                    {{"group_id", 100001}, {"user_id", 20006}, {"no_cache", true}})["retcode"],
            100);

  c->call("set_group_leave", {{"group_id", 100003}, {"is_dismiss", true}});
  EXPECT_EQ(sim_.Snapshot().FindGroup(100003), nullptr);

  // Actions are queued as they arrive: two bans, then the card change. Asking by name takes the
  // card change out of the middle, and the call without a name then returns the oldest one left,
  // the first ban.
  std::optional<Action> a = sim_.NextAction("set_group_card", kLimit);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Params["card"], "莉莉酱");
  std::optional<Action> first = sim_.NextAction(kLimit);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, "set_group_ban") << "other actions stay queued in order";
}

TEST_F(SimTest, KeepsMessagesForGetMsg) {
  auto c = connect();
  // The returned id is the one in the event and the key for get_msg. The text travels as written:
  // "&amp;" is not decoded on the way.
  int64_t id = sim_.GroupMessage(100001, 20003, "[CQ:at,qq=10000] 你好&amp;");
  Json event = c->next();
  EXPECT_EQ(event["message_type"], "group");
  EXPECT_EQ(event["sub_type"], "normal");
  EXPECT_EQ(event["message_id"], id);
  EXPECT_EQ(event["message"], "[CQ:at,qq=10000] 你好&amp;");
  EXPECT_EQ(event["raw_message"], event["message"]);
  EXPECT_EQ(event["sender"]["card"], "明明");
  EXPECT_EQ(event["sender"]["role"], "member");

  Json got = c->call("get_msg", {{"message_id", id}});
  EXPECT_EQ(got["data"]["message"], "[CQ:at,qq=10000] 你好&amp;");
  EXPECT_EQ(got["data"]["sender"]["user_id"], 20003);

  // Sends get new ids and are kept too, a segment array as its CQ code text.
  Json sent = c->call("send_group_msg",
                      {{"group_id", 100001},
                       {"message", Json::array({{{"type", "text"}, {"data", {{"text", "a[b]"}}}},
                                                {{"type", "face"}, {"data", {{"id", "1"}}}}})}});
  int64_t sentId = sent["data"]["message_id"].get<int64_t>();
  EXPECT_NE(sentId, id);
  Json mine = c->call("get_msg", {{"message_id", sentId}});
  // The brackets in "a[b]" become &#91; and &#93; so that they can't be read as the start or end
  // of a CQ code. The face segment becomes a real code after them.
  EXPECT_EQ(mine["data"]["message"], "a&#91;b&#93;[CQ:face,id=1]");
  EXPECT_EQ(mine["data"]["sender"]["user_id"], 10000);

  int64_t privateId = sim_.PrivateMessage(20001, "hi");
  Json dm = c->next();
  EXPECT_EQ(dm["message_type"], "private");
  EXPECT_EQ(dm["sub_type"], "friend");
  EXPECT_EQ(c->call("get_msg", {{"message_id", privateId}})["data"]["message_type"], "private");

  EXPECT_EQ(c->call("send_group_msg", {{"group_id", 999}, {"message", "x"}})["retcode"], 100);
  EXPECT_EQ(c->call("send_private_msg", {{"user_id", 20001}, {"message", ""}})["status"], "failed");
  EXPECT_EQ(c->call("get_msg", {{"message_id", 1}})["retcode"], 100);
  // A wrong call on the server object throws in the test itself, whereas a wrong request over the
  // connection is answered with a failed status.
  EXPECT_THROW(sim_.GroupMessage(100002, 20004, "x"), std::invalid_argument) << "not a member";
}

TEST_F(SimTest, ScriptsShapeTheAnswers) {
  auto c = connect();
  // Returning nullopt leaves the normal answer in place. An Answer changes just the fields that
  // are set: with only Delay given, get_login_info still returns the usual data.
  sim_.SetScript([](const Action& a) -> std::optional<Answer> {
    Answer answer;
    if (a.Name == "set_group_ban") {
      answer.RetCode = 102;
    } else if (a.Name == "get_login_info") {
      answer.Delay = 200ms;
    } else if (a.Name == "get_status") {
      answer.What = Answer::Kind::Silence;
    } else if (a.Name == "get_version_info") {
      answer.Data = Json{{"app_name", "scripted"}};
    } else if (a.Name == "get_friend_list") {
      answer.Frame = "{not json";
    } else if (a.Name == "delete_msg") {
      answer.What = Answer::Kind::Close;
    } else {
      return std::nullopt;
    }
    return answer;
  });

  Json failed =
      c->call("set_group_ban", {{"group_id", 100001}, {"user_id", 20003}, {"duration", 60}});
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["retcode"], 102);
  // With a failing code from the script, the ban is not carried out either.
  EXPECT_EQ(sim_.Snapshot().FindMember(100001, 20003)->ShutUpTimestamp, 0);

  EXPECT_EQ(c->call("get_version_info")["data"]["app_name"], "scripted");

  // A delayed answer is overtaken by a later one: reading went on meanwhile.
  c->send(Client::request("get_login_info", Json::object(), 100));
  c->send(Client::request("get_group_list", Json::object(), 101));
  // Request 100 is held back for 200ms, so 101 is answered first although it was sent second.
  EXPECT_EQ(c->next()["echo"], 101);
  Json late = c->next();
  EXPECT_EQ(late["echo"], 100);
  EXPECT_EQ(late["data"]["user_id"], 10000);

  // Silence: the next answer is the next request's.
  c->send(Client::request("get_status", Json::object(), 200));
  c->send(Client::request("get_group_list", Json::object(), 201));
  EXPECT_EQ(c->next()["echo"], 201);

  c->send(Client::request("get_friend_list", Json::object(), 300));
  // Frame replaces the whole answer with raw text, which isn't JSON, so read is used in place of
  // next.
  EXPECT_EQ(c->read(), "{not json");

  // Frames that are not requests are counted and otherwise ignored.
  c->send("garbage");
  c->send("[1,2]");
  // "garbage" isn't JSON and "[1,2]" is JSON but no object. Waiting for this answer makes sure
  // that both have been handled before they are counted.
  EXPECT_EQ(c->call("get_group_list")["status"], "ok");
  EXPECT_EQ(sim_.IgnoredFrames(), 2u);

  c->send(Client::request("delete_msg", {{"message_id", 1}}, 400));
  EXPECT_EQ(c->read(), std::nullopt) << "closed instead of answered";
  // The action is recorded even though its answer was a close.
  EXPECT_TRUE(sim_.NextAction("delete_msg", kLimit).has_value());
}

TEST_F(SimTest, HeldAnswersWaitForTheirReleaseWhileOthersPass) {
  auto c = connect();
  sim_.SetScript([](const Action& a) -> std::optional<Answer> {
    if (a.Name != "send_group_msg") return std::nullopt;
    Answer answer;
    answer.What = Answer::Kind::Hold;
    return answer;
  });
  c->send(Client::request("send_group_msg", {{"group_id", 100001}, {"message", "held"}}, 500));
  ASSERT_TRUE(sim_.NextAction("send_group_msg", kLimit).has_value());
  // This request is handled after the held one, so its answer also shows that the first was put
  // aside before ReleaseHeld is called.
  EXPECT_EQ(c->call("get_group_list")["status"], "ok") << "reading went on";
  // ReleaseHeld returns how many answers it let go: 1 here and 0 on the second call.
  EXPECT_EQ(sim_.ReleaseHeld(), 1u);
  Json held = c->next();
  EXPECT_EQ(held["echo"], 500);
  EXPECT_EQ(held["status"], "ok");
  EXPECT_EQ(sim_.ReleaseHeld(), 0u) << "released once";
}

TEST_F(SimTest, FramesFromManyThreadsKeepEachThreadsOrderUpToAClose) {
  auto c = connect();
  ASSERT_TRUE(sim_.WaitForConnection(kLimit));
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  constexpr int kRequests = 20;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The references
    // stay valid since the threads are joined within the test.
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        sim_.PushEvent({{"post_type", "notice"}, {"notice_type", "custom"}, {"t", t}, {"i", i}});
      }
    });
  }
  // Answers go out on the connection's own thread while the pushes arrive.
  for (int e = 0; e < kRequests; ++e) {
    // The answers are left unread for now, so that requests and pushes overlap.
    c->send(Client::request("get_group_list", Json::object(), e));
  }
  for (auto& p : pushers) p.join();

  // next[t] is the i expected from thread t. Only the order within a thread is checked; the
  // threads may interleave in any way.
  std::vector<int> next(kThreads, 0);
  int answers = 0;
  auto take = [&](const std::string& frame) {
    Json j = Json::parse(frame);
    if (j.contains("echo")) {
      // Requests were sent with echoes 0 to 19, so the number of answers seen so far is also the
      // next echo.
      EXPECT_EQ(j["echo"], answers++);
      return;
    }
    int t = j["t"].get<int>();
    EXPECT_EQ(j["i"], next[t]++) << "thread " << t;
  };
  // An action is recorded just before its answer is queued, so the answers
  // are read first; every push was queued before the close.
  while (answers < kRequests) {
    std::optional<std::string> frame = c->read();
    ASSERT_TRUE(frame);
    take(*frame);
  }
  // Whatever was queued before the close still goes out ahead of it.
  sim_.CloseConnections();
  while (std::optional<std::string> frame = c->read()) take(*frame);
  EXPECT_EQ(answers, kRequests);
  // Each of the 4 threads pushed 50 events, so a lost frame would leave its entry below 50.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_F(SimTest, ClosesAndRestartsOnTheSamePort) {
  auto c = connect();
  ASSERT_TRUE(sim_.WaitForConnection(kLimit));
  sim_.CloseConnections();
  // The count must drop at once, before the client has read the close.
  EXPECT_EQ(sim_.ConnectionCount(), 0u);
  EXPECT_EQ(c->read(), std::nullopt);
  // A limit of 0ms only asks whether a report is waiting. The one for c was taken above.
  EXPECT_FALSE(sim_.WaitForConnection(0ms)) << "the dropped connection was already reported";

  auto again = connect();
  ASSERT_TRUE(sim_.WaitForConnection(kLimit));
  // The port is noted while the server runs so that Start can be given the same one after Stop.
  uint16_t port = sim_.Port();
  int64_t before =
      again->call("send_group_msg", {{"group_id", 100001}, {"message", "x"}})["data"]["message_id"]
          .get<int64_t>();
  sim_.Stop();
  EXPECT_EQ(again->read(), std::nullopt);
  sim_.Start(port);
  EXPECT_EQ(sim_.Port(), port);
  auto after = connect();
  EXPECT_TRUE(sim_.WaitForConnection(kLimit));
  EXPECT_EQ(after->call("get_msg", {{"message_id", before}})["status"], "ok")
      << "the tables outlive a restart";
}

TEST_F(SimTest, RefusesHandshakesWithoutTheToken) {
  // The server is already running: a token set now applies to the handshakes that follow.
  sim_.SetAccessToken("s3cret");
  struct Case {
    Headers headers;
    std::string target;
    unsigned status;
  };
  // No token gives 401 and a wrong one 403. The right one is accepted from the Authorization
  // header or from the query.
  std::vector<Case> cases = {
      {{}, "/", 401},
      {{{"Authorization", "Bearer wrong"}}, "/", 403},
      {{{"Authorization", "Bearer s3cret"}}, "/", 101},
      {{}, "/?access_token=s3cret", 101},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " " + std::to_string(k.status));
    Client client(sim_.Port(), k.headers, k.target);
    EXPECT_EQ(client.status(), k.status);
    EXPECT_EQ(client.open(), k.status == 101);
    if (client.open()) {
      EXPECT_EQ(client.next()["meta_event_type"], "lifecycle");
    }
    // Refused handshakes are recorded as well, and the latest is last.
    EXPECT_EQ(sim_.Handshakes().back().Status, static_cast<int>(k.status));
  }
}

TEST(ShowMessageTest, LabelsSegments) {
  World w = DefaultWorld();
  struct Case {
    Json message;
    std::string shown;
  };
  // A mention shows the member's card in that group, 明明 for 20003, and falls back to the number
  // for an unknown user. An image shows its url if it has one and its file otherwise. A segment
  // without a label stays as CQ code. The message may be CQ text, an array of segments or, in the
  // second music case, a single segment object.
  std::vector<Case> cases = {
      {"a&amp;b", "a&b"},
      {"[CQ:at,qq=20003] hi", "[@明明] hi"},
      {"[CQ:at,qq=all]", "[@全体成员]"},
      {"[CQ:at,qq=29999]", "[@29999]"},
      {"[CQ:image,file=a.jpg,url=http://x/a.jpg]", "[图片 http://x/a.jpg]"},
      {"[CQ:image,file=a.jpg]", "[图片 a.jpg]"},
      {"[CQ:record,file=http://x/v.mp3]", "[语音 http://x/v.mp3]"},
      {"[CQ:face,id=12][CQ:reply,id=77]", "[表情 12][回复 77]"},
      {Json::array({{{"type", "music"},
                     {"data", {{"type", "custom"}, {"url", "http://u"}, {"title", "晴天"}}}}}),
       "[音乐 晴天 http://u]"},
      {{{"type", "music"}, {"data", {{"type", "qq"}, {"id", "123"}}}}, "[音乐 qq 123]"},
      {"[CQ:dice]", "[CQ:dice]"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ShowMessage(k.message, w, 100001), k.shown) << k.message.dump();
  }
}

}  // namespace
}  // namespace onebot_sim
