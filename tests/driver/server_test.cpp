// The reverse websocket through the simulator dialling the real server on
// loopback, and several accounts of one bot through the engine.
#include "vantle/detail/driver.h"
#include "vantle/driver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "plugins/timer/timer_rig.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/bot.h"
#include "vantle/detail/callermap.h"
#include "vantle/detail/decode.h"
#include "vantle/driver/beast.h"
#include "vantle/engine.h"
#include "vantle/message/message.h"
#include "vantle/metrics.h"

namespace vantle::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::LogCapture;
using vantle::testing::OnLoop;

constexpr int64_t kBotA = 10000;
constexpr int64_t kBotB = 10001;
constexpr int64_t kGroup = 100001;
constexpr int64_t kMember = 20003;
constexpr int64_t kOnlyB = 100009;  // a group only account B is in

// Bounds on how late something may come: ten times wider under the board's
// emulator (qemu reads QEMU_LD_PREFIX).
std::chrono::milliseconds slack(std::chrono::milliseconds bound) {
  return std::getenv("QEMU_LD_PREFIX") != nullptr ? bound * 10 : bound;
}

template <class F>
bool waitFor(std::chrono::milliseconds limit, F done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Seen {
  int64_t selfID = 0;
  std::string text;
  std::shared_ptr<APICaller> caller;
};

// The events the server handed on, for the test's thread.
class Events {
 public:
  detail::FrameStage Stage() {
    return [this](detail::Frame frame, std::shared_ptr<APICaller> caller) {
      Json v = frame.Value;
      if (frame.Decoded) v = Json::parse(frame.Text);
      if (v.value("post_type", "") == "meta_event") return;
      std::lock_guard lock(mu_);
      seen_.push_back({v.value("self_id", int64_t{0}), frame.Text, std::move(caller)});
      cv_.notify_all();
    };
  }
  std::optional<Seen> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !seen_.empty(); })) return std::nullopt;
    Seen s = std::move(seen_.front());
    seen_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Seen> seen_;
};

// A server on a free loopback port and simulators that dial it.
class ReverseTest : public ::testing::Test {
 protected:
  void start(std::string token = "", WSServerOptions options = {}) {
    options.Host = "127.0.0.1";
    options.Port = 0;
    options.AccessToken = std::move(token);
    options.Call = slack(2s);
    server = std::make_shared<WSServer>(options);
    ASSERT_EQ(server->Bind(), std::nullopt);
    OnLoop([&] { server->Start(events.Stage()); });
  }
  void TearDown() override {
    if (server) server->Stop();
    OnLoop([] {});
  }
  std::string url(std::string_view path = "/onebot/v11/ws") const {
    return "ws://127.0.0.1:" + std::to_string(server->Port()) + std::string(path);
  }
  onebot_sim::ReverseDial dial(std::string role = "Universal", std::string path = "/onebot/v11/ws") {
    onebot_sim::ReverseDial d;
    d.Url = url(path);
    d.Role = std::move(role);
    return d;
  }
  static bool registered(int64_t id) {
    return waitFor(5s, [&] { return detail::Callers().Load(id) != nullptr; });
  }

  Events events;
  std::shared_ptr<WSServer> server;
};

TEST_F(ReverseTest, AUniversalConnectionCarriesEventsAndCalls) {
  start();
  onebot_sim::Server sim;
  sim.Start();
  ASSERT_EQ(sim.Dial(dial()), 101);
  ASSERT_TRUE(registered(kBotA));
  sim.PrivateMessage(kMember, "hello");
  auto seen = events.Next();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->selfID, kBotA);
  EXPECT_EQ(seen->caller, detail::Callers().Load(kBotA));
  auto [response, error] = seen->caller->CallApi({"get_login_info", nullptr, 0});
  ASSERT_FALSE(error) << error->Text;
  EXPECT_EQ(response.Data["user_id"], kBotA);
  EXPECT_EQ(server->Accounts(), std::vector<int64_t>{kBotA});
  EXPECT_EQ(sim.Handshakes().back().Status, 101);
}

// Split: events on one connection, calls and their answers on the other,
// whatever the letter case of the role (one implementation sends "Api").
TEST_F(ReverseTest, SplitRolesAreTwoConnectionsOfOneAccount) {
  start();
  const std::pair<std::string, std::string> spellings[] = {{"API", "Event"}, {"Api", "event"}};
  for (const auto& [api, event] : spellings) {
    SCOPED_TRACE(api);
    onebot_sim::Server sim;
    sim.Start();
    ASSERT_EQ(sim.Dial(dial(event, "/onebot/v11/ws/event")), 101);
    sim.PrivateMessage(kMember, "before the API connection");
    auto early = events.Next();
    ASSERT_TRUE(early);
    // Not callable yet: nothing would carry its calls.
    EXPECT_THAT(early->caller->CallApi({"get_login_info", nullptr, 0}).second->Text,
                HasSubstr("not connected"));
    EXPECT_EQ(detail::Callers().Load(kBotA), nullptr);
    ASSERT_EQ(sim.Dial(dial(api, "/onebot/v11/ws/api")), 101);
    ASSERT_TRUE(registered(kBotA));
    sim.ClearActions();
    sim.PrivateMessage(kMember, "after");
    auto seen = events.Next();
    ASSERT_TRUE(seen);
    EXPECT_THAT(seen->text, HasSubstr("after"));
    EXPECT_EQ(events.Next(200ms), std::nullopt) << "an event came twice";
    auto [response, error] = seen->caller->CallApi({"get_status", nullptr, 0});
    EXPECT_FALSE(error);
    EXPECT_TRUE(sim.NextAction("get_status", 1s));
    sim.Stop();
    ASSERT_TRUE(waitFor(5s, [] { return detail::Callers().Load(kBotA) == nullptr; }));
  }
}

TEST_F(ReverseTest, TakesTheTokenAsAHeaderOrInTheQueryOnEveryPath) {
  start("tok-51ab");
  struct Case {
    const char* path;
    bool inQuery;
  };
  const Case cases[] = {{"/onebot/v11/ws", false}, {"/onebot/v11/ws/", true}, {"/onebot", false},
                        {"/onebot/", true},        {"/", false},              {"/api", true},
                        {"/onebot/event/", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    onebot_sim::Server sim;
    sim.Start();
    auto d = dial("Universal", c.path);
    d.Token = "tok-51ab";
    d.TokenInQuery = c.inQuery;
    EXPECT_EQ(sim.Dial(d), 101);
    EXPECT_TRUE(registered(kBotA));
    sim.Stop();
    ASSERT_TRUE(waitFor(5s, [] { return detail::Callers().Load(kBotA) == nullptr; }));
  }
}

TEST_F(ReverseTest, EveryRefusalHasItsStatusAndOneLineNamingCauseAndPeer) {
  start("tok-51ab");
  struct Case {
    const char* name;
    onebot_sim::ReverseDial dial;
    int status;
    const char* why;
  };
  auto with = [&](auto change) {
    auto d = dial();
    d.Token = "tok-51ab";
    change(d);
    return d;
  };
  const Case cases[] = {
      {"no token", with([](auto& d) { d.Token.reset(); }), 401, "no access token"},
      {"wrong token", with([](auto& d) { d.Token = "tok-51ac"; }), 401, "wrong access token"},
      {"wrong token in the query", with([](auto& d) { d.Token = "x"; d.TokenInQuery = true; }),
       401, "wrong access token"},
      {"no account", with([](auto& d) { d.SelfId = ""; }), 400, "no X-Self-ID"},
      {"account not a number", with([](auto& d) { d.SelfId = "10000x"; }), 400, "bad X-Self-ID"},
      {"account zero", with([](auto& d) { d.SelfId = "0"; }), 400, "bad X-Self-ID"},
      {"unknown role", with([](auto& d) { d.Role = "Observer"; }), 403, "unknown X-Client-Role"},
      {"unknown path", with([&](auto& d) { d.Url = url("/ws/other"); }), 404, "unknown path"},
  };
  onebot_sim::Server sim;
  sim.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(sim.Dial(c.dial), c.status);
    ASSERT_TRUE(log.WaitFor("refused", 1, 2s));
    auto lines = log.Matching("reverse websocket");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[WARNING]"));
    EXPECT_THAT(lines[0], HasSubstr("from 127.0.0.1:"));
    EXPECT_THAT(lines[0], HasSubstr("(" + std::to_string(c.status) + "): " + c.why));
    EXPECT_THAT(lines[0], Not(HasSubstr("tok-")));
  }
  EXPECT_EQ(detail::Callers().Load(kBotA), nullptr);
}

// A redial after a silent break: the newer connection takes the account,
// the older one gets a close frame, and its call ends at once as failed.
TEST_F(ReverseTest, ASecondConnectionReplacesTheFirstMidCall) {
  start();
  onebot_sim::Server first;
  first.Start();
  first.SetScript([](const onebot_sim::Action& a) -> std::optional<onebot_sim::Answer> {
    if (a.Name != "get_status") return std::nullopt;
    onebot_sim::Answer never;
    never.What = onebot_sim::Answer::Kind::Silence;
    return never;
  });
  ASSERT_EQ(first.Dial(dial()), 101);
  ASSERT_TRUE(registered(kBotA));
  auto older = detail::Callers().Load(kBotA);
  auto call = std::async(std::launch::async, [&] { return older->CallApi({"get_status", nullptr, 0}); });
  ASSERT_TRUE(first.NextAction("get_status", 2s));

  onebot_sim::Server second;
  second.Start();
  const auto replaced = std::chrono::steady_clock::now();
  ASSERT_EQ(second.Dial(dial()), 101);
  auto [response, error] = call.get();
  ASSERT_TRUE(error);
  EXPECT_THAT(error->Text, HasSubstr("replaced"));
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, slack(1500ms))
      << "ended only by its time limit";
  EXPECT_TRUE(waitFor(5s, [&] { return first.ConnectionCount() == 0; }));
  EXPECT_EQ(first.CloseCodes(), std::vector<int>{1000});
  auto [now, nowError] = detail::Callers().Load(kBotA)->CallApi({"get_login_info", nullptr, 0});
  EXPECT_FALSE(nowError);
  EXPECT_TRUE(second.NextAction("get_login_info", 1s));
  EXPECT_EQ(first.NextAction("get_login_info", 0ms), std::nullopt);
}

// A dialler that never finishes its upgrade is dropped at the time limit,
// and past the bound of connections a dial is closed at once.
TEST_F(ReverseTest, HandshakesHaveATimeLimitAndConnectionsABound) {
  WSServerOptions options;
  options.Handshake = slack(300ms);
  options.MaxConnections = 2;
  start("", options);
  namespace net = boost::asio;
  net::io_context io;
  auto silent = [&] {
    auto s = std::make_unique<net::ip::tcp::socket>(io);
    s->connect({net::ip::make_address("127.0.0.1"), server->Port()});
    return s;
  };
  auto closedWithin = [](net::ip::tcp::socket& s) {
    const auto began = std::chrono::steady_clock::now();
    char byte = 0;
    boost::system::error_code ec;
    s.read_some(net::buffer(&byte, 1), ec);
    return std::make_pair(ec, std::chrono::steady_clock::now() - began);
  };
  auto a = silent();
  auto b = silent();
  std::this_thread::sleep_for(slack(50ms));  // both taken before the third comes
  auto c = silent();
  auto [cEnd, cTook] = closedWithin(*c);
  EXPECT_EQ(cEnd, net::error::eof);
  EXPECT_LT(cTook, slack(250ms));
  auto [aEnd, aTook] = closedWithin(*a);
  EXPECT_TRUE(aEnd == net::error::eof || aEnd == net::error::connection_reset) << aEnd.message();
  EXPECT_LT(aTook, 5s);
  // Their places are free again.
  ASSERT_TRUE(waitFor(5s, [&] {
    onebot_sim::Server sim;
    sim.Start();
    return sim.Dial(dial()) == 101;
  }));
}

TEST_F(ReverseTest, EachAccountIsShownUpOrDownWithItsEvents) {
  start();
  onebot_sim::Server sim(onebot_sim::WorldOf(kBotB));
  sim.Start();
  ASSERT_EQ(sim.Dial(dial()), 101);
  ASSERT_TRUE(registered(kBotB));
  // Counted where events are dispatched; this stage does not dispatch.
  Json accounts = metrics::Status()["accounts"];
  auto shown = std::find_if(accounts.begin(), accounts.end(),
                            [](const Json& a) { return a["self_id"] == kBotB; });
  ASSERT_NE(shown, accounts.end()) << accounts.dump();
  EXPECT_EQ((*shown)["up"], true);
  EXPECT_GT((*shown)["since"].get<int64_t>(), 0);
  EXPECT_THAT(metrics::Prometheus(), HasSubstr("vantle_account_up{self_id=\"10001\"} 1\n"));
  sim.Stop();
  ASSERT_TRUE(waitFor(5s, [] {
    return metrics::Prometheus().find("vantle_account_up{self_id=\"10001\"} 0\n") !=
           std::string::npos;
  }));
}

// Two accounts of one bot in one group, through the engine: each event is
// handled with the account it came for, and one message is answered once.
class TwoAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSServerOptions options;
    options.Call = 3s;
    server = std::make_shared<WSServer>(options);
    ASSERT_EQ(server->Bind(), std::nullopt);
    OnKeyword("ping")->Handle([](Ctx& ctx) -> Task<void> { co_await ctx.Send("pong"); });
    Config config;
    config.NickName = {"棠棠"};
    config.CommandPrefix = "/";
    config.Driver = {server};
    loop::EnsureRunning();
    vantle::Run(config);
    a = new onebot_sim::Server(onebot_sim::WorldOf(kBotA, {kBotB}));
    onebot_sim::World onlyB = onebot_sim::WorldOf(kBotB, {kBotA});
    onebot_sim::GroupTable g;
    g.GroupId = kOnlyB;
    g.GroupName = "乙群";
    for (int64_t id : {kBotB, kMember}) {
      onebot_sim::Member m;
      m.UserId = id;
      m.Nickname = "m" + std::to_string(id);
      g.Members.push_back(m);
    }
    onlyB.Groups.push_back(g);
    b = new onebot_sim::Server(std::move(onlyB));
    for (auto* sim : {a, b}) {
      sim->Start();
      onebot_sim::ReverseDial d;
      d.Url = "ws://127.0.0.1:" + std::to_string(server->Port()) + "/onebot/v11/ws";
      ASSERT_EQ(sim->Dial(d), 101);
    }
    ASSERT_TRUE(waitFor(5s, [] { return server->Accounts().size() == 2; }));
  }
  static void TearDownTestSuite() {
    server->Shutdown(5s);
    delete a;
    delete b;
  }
  void SetUp() override {
    a->ClearActions();
    b->ClearActions();
  }

  // One group message as each account's implementation reports it: its own
  // message id, the same time and text.
  static void say(std::initializer_list<onebot_sim::Server*> to, int64_t user, const std::string& text) {
    static int64_t id = 500;
    const int64_t at = std::time(nullptr) + (++id);  // a message of its own each time
    for (auto* sim : to) {
      sim->PushEvent({{"post_type", "message"},
                      {"message_type", "group"},
                      {"sub_type", "normal"},
                      {"time", at},
                      {"message_id", ++id},
                      {"group_id", kGroup},
                      {"user_id", user},
                      {"message", text},
                      {"raw_message", text},
                      {"font", 0},
                      {"sender", {{"user_id", user}, {"nickname", "n"}, {"role", "member"}}}});
    }
  }
  // The sends each account made within limit.
  static std::pair<int, int> sends(std::chrono::milliseconds limit = 400ms) {
    int fromA = 0;
    int fromB = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (a->NextAction("send_group_msg", 20ms)) ++fromA;
      if (b->NextAction("send_group_msg", 20ms)) ++fromB;
    }
    return {fromA, fromB};
  }

  static inline std::shared_ptr<WSServer> server;
  static inline onebot_sim::Server* a = nullptr;
  static inline onebot_sim::Server* b = nullptr;
};

TEST_F(TwoAccounts, APlainMessageSeenByBothIsAnsweredOnce) {
  say({a, b}, kMember, "ping");
  auto [fromA, fromB] = sends();
  EXPECT_EQ(fromA + fromB, 1);
  // The same text again later is another message, answered again.
  say({b, a}, kMember, "ping");
  auto [againA, againB] = sends();
  EXPECT_EQ(againA + againB, 1);
}

TEST_F(TwoAccounts, AMentionIsAnsweredByTheMentionedAccount) {
  for (int64_t mentioned : {kBotA, kBotB}) {
    SCOPED_TRACE(mentioned);
    say({a, b}, kMember, "[CQ:at,qq=" + std::to_string(mentioned) + "]ping");
    auto [fromA, fromB] = sends();
    EXPECT_EQ(fromA, mentioned == kBotA ? 1 : 0);
    EXPECT_EQ(fromB, mentioned == kBotB ? 1 : 0);
  }
  // The first of the bot's accounts mentioned answers.
  say({a, b}, kMember, "[CQ:at,qq=10001][CQ:at,qq=10000]ping");
  EXPECT_EQ(sends(), std::make_pair(0, 1));
}

TEST_F(TwoAccounts, AMessageOfAnotherOfTheBotsAccountsIsNoCommand) {
  say({a}, kBotB, "ping");
  say({b}, kBotA, "ping");
  EXPECT_EQ(sends(), std::make_pair(0, 0));
  say({a}, kMember, "ping");  // while a user is still answered
  EXPECT_EQ(sends(), std::make_pair(1, 0));
}

// Through the group lists, asked once, then the accounts' own join and
// leave notices; a reminder goes through the account found.
TEST_F(TwoAccounts, AGroupIsReachedThroughAnAccountInIt) {
  auto callerFor = [](int64_t group) {
    return vantle::testing::RunTask<std::shared_ptr<APICaller>>(
        [group] { return CallerForGroup(group); });
  };
  const auto botA = detail::Callers().Load(kBotA);
  const auto botB = detail::Callers().Load(kBotB);
  EXPECT_EQ(callerFor(kOnlyB), botB);
  EXPECT_TRUE(b->NextAction("get_group_list", 0ms));
  EXPECT_EQ(callerFor(kGroup), botA);
  a->ClearActions();

  auto notice = [](const char* type, const char* sub) {
    b->PushEvent({{"post_type", "notice"},
                  {"notice_type", type},
                  {"sub_type", sub},
                  {"group_id", kOnlyB},
                  {"user_id", kBotB},
                  {"operator_id", 0}});
  };
  notice("group_decrease", "kick_me");
  // In no group of theirs now: any account serves.
  EXPECT_TRUE(waitFor(5s, [&] { return callerFor(kOnlyB) == botA; }));
  notice("group_increase", "approve");
  EXPECT_TRUE(waitFor(5s, [&] { return callerFor(kOnlyB) == botB; }));
  EXPECT_EQ(a->NextAction("get_group_list", 0ms), std::nullopt) << "asked again";
  EXPECT_EQ(b->NextAction("get_group_list", 0ms), std::nullopt) << "asked again";

  timer::testing::TimerRig rig(utils::FromLocal(2024, 6, 3, 12, 0));
  rig.Start();
  rig.Register({timer::testing::MakeTimer(-1, -1, 0, -1, -1, "tea", kOnlyB)});
  auto sent = b->NextAction("send_group_msg", 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kOnlyB);
  EXPECT_EQ(a->NextAction("send_group_msg", 200ms), std::nullopt);
}

}  // namespace
}  // namespace vantle::driver
