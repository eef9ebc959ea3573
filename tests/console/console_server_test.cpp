// The console's server on the loop, spoken to over loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/assets.h"
#include "console/client.h"
#include "console/routes.h"
#include "console/server.h"
#include "console/session.h"
#include "console/signin_code.h"
#include "support/bot_world.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/socket_crowd.h"
#include "support/test_ca.h"
#include "vantle/text/text.h"

namespace vantle::console {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::Answer;
using vantle::testing::ConsoleClient;
using vantle::testing::OnLoop;

// The wrong guess in the sign-in test is this without its last digit, so a comparison of just a
// prefix would be caught.
constexpr char kPassword[] = "pw-Quokka-5521";

// What the change route was last handed.
json lastBody;

// Routes are registered once for the whole process, though each test that starts a server calls
// this. They outlast Stop, so later tests find them without a second registration.
void addRoutes() {
  static bool added = false;
  if (added) return;
  added = true;
  AddApi("GET", "/api/test/read", [](ApiRequest req) -> Task<ApiReply> {
    json query = json::object();
    // Echoes the query as the server decoded it, so a test can compare the decoded values.
    for (auto& [k, v] : req.Query) query[k] = v;
    co_return ApiReply{200, json{{"query", query}}};
  });
  AddApi("POST", "/api/test/change", [](ApiRequest req) -> Task<ApiReply> {
    lastBody = req.Body;
    // Makes the route suspend once, so the reply comes from a resumed coroutine and not from one
    // that ran straight through.
    co_await loop::Sleep(std::chrono::milliseconds(0));
    co_return ApiReply{200, json{{"ok", true}}};
  });
  AddApi("GET", "/api/test/throws", [](ApiRequest) -> Task<ApiReply> {
    throw std::runtime_error("broken route");
    // Never reached, but its co_return is what makes the lambda a coroutine. Without it the
    // exception would leave the call itself instead of surfacing when the task is awaited.
    co_return ApiReply{};
  });
}

class ConsoleServer : public ::testing::Test {
 protected:
  void start(std::string password, std::string cert = "", std::string key = "",
             std::string listen = "127.0.0.1:0", std::string proxy = "") {
    addRoutes();
    Options o;
    o.Listen = std::move(listen);
    o.TrustedProxy = std::move(proxy);
    o.Password = std::move(password);
    o.CertFile = std::move(cert);
    o.KeyFile = std::move(key);
    o.DevicesFile = devicesFile_;
    auto error = OnLoop([&] { return Start(o); });
    ASSERT_EQ(error, std::nullopt);
    port_ = OnLoop([] { return Port(); });
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    OnLoop([] { Stop(); });
  }

  ConsoleClient client(std::string from = "127.0.0.1") { return ConsoleClient(port_, from); }

  // Signs in and returns the CSRF token; the client keeps the cookie.
  std::string signIn(ConsoleClient& c) {
    Answer a = c.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
    EXPECT_EQ(a.Status, 200) << a.Body();
    c.TakeCookie(a);
    return json::parse(a.Body(), nullptr, false).value("csrf", "");
  }

  unsigned short port_ = 0;
  // Where start keeps the device hashes; empty: in memory only.
  std::string devicesFile_;
};

// The value a Set-Cookie of the answer gives name ("name=value"), or "".
std::string setCookie(const Answer& a, const std::string& name) {
  for (const auto& field : a.Message) {
    if (field.name() != boost::beast::http::field::set_cookie) continue;
    std::string value(field.value());
    if (value.starts_with(name + "=")) return value.substr(0, value.find(';'));
  }
  return {};
}

// Reads until the peer closes; false when it had not within the limit.
bool closedWithin(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
    if (ec) return false;
  }
}

// How much slower this build runs than a plain one on the PC.
int slowness() { return std::getenv("QEMU_LD_PREFIX") != nullptr ? 10 : 1; }

TEST_F(ConsoleServer, WithoutASessionReadsAndChangesAreRefused) {
  start(kPassword);
  ConsoleClient c = client();
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 401);
  EXPECT_EQ(c.Send("POST", "/api/test/change", "{}").Status, 401);
  EXPECT_EQ(c.Send("GET", "/api/events").Status, 401);
  EXPECT_EQ(c.Send("GET", "/api/events?since=1").Status, 401);
  EXPECT_EQ(c.Send("POST", "/api/signout", "{}").Status, 401);
  c.SetCookie("vantle_session=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 401);

  json session = json::parse(c.Send("GET", "/api/session").Body());
  EXPECT_EQ(session["signed_in"], false);
  EXPECT_EQ(session["password_required"], true);
  EXPECT_FALSE(session.contains("csrf"));
}

TEST_F(ConsoleServer, SignInGivesACookieAndATokenThatChangesNeed) {
  start(kPassword);
  ConsoleClient c = client();
  Answer wrong = c.Send("POST", "/api/signin", R"({"password":"pw-Quokka-552"})");
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");

  Answer right = c.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  ASSERT_EQ(right.Status, 200);
  std::string cookie = right.Header("Set-Cookie");
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(cookie, HasSubstr("Path=/"));
  EXPECT_THAT(cookie, Not(HasSubstr("Secure")));
  c.TakeCookie(right);
  std::string csrf = json::parse(right.Body())["csrf"];
  ASSERT_GE(csrf.size(), 32u);

  EXPECT_EQ(c.Send("GET", "/api/test/read?a=1&b=x%20y+z").Body(),
            R"({"query":{"a":"1","b":"x y z"}})");
  json session = json::parse(c.Send("GET", "/api/session").Body());
  EXPECT_EQ(session["signed_in"], true);
  EXPECT_EQ(session["csrf"], csrf);

  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{}, 403},
      {{{"X-CSRF-Token", ""}}, 403},
      {{{"X-CSRF-Token", csrf.substr(0, csrf.size() - 1)}}, 403},
      {{{"X-CSRF-Token", csrf + "0"}}, 403},
      {{{"X-CSRF-Token", csrf}}, 200},
  };
  for (const auto& k : cases) {
    lastBody = nullptr;
    Answer a = c.Send("POST", "/api/test/change", R"({"n":7})", k.headers);
    EXPECT_EQ(a.Status, k.status) << a.Body();
    if (k.status == 403) {
      EXPECT_EQ(a.Body(), R"({"error":"csrf","message":"页面已过期，请刷新后重试"})");
      EXPECT_TRUE(lastBody.is_null()) << "the route ran without the token";
    } else {
      EXPECT_EQ(lastBody, (json{{"n", 7}}));
    }
  }

  // The token of one session is worth nothing in another.
  ConsoleClient other = client();
  signIn(other);
  EXPECT_EQ(other.Send("POST", "/api/test/change", "{}", {{"X-CSRF-Token", csrf}}).Status, 403);

  EXPECT_EQ(c.Send("POST", "/api/signout", "", {{"X-CSRF-Token", csrf}}).Status, 200);
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 401);
  EXPECT_EQ(other.Send("GET", "/api/test/read").Status, 200);
}

TEST_F(ConsoleServer, FailedSignInsFromOneAddressAreSlowedAndOthersStillSignIn) {
  start(kPassword);
  ConsoleClient c = client();
  // These failures are still answered as plain wrong passwords, but the last of them starts the
  // delay. What follows counts on reaching the server before Throttle::kFirst has passed.
  for (int i = 0; i < Throttle::kFree; ++i) {
    EXPECT_EQ(c.Send("POST", "/api/signin", R"({"password":"guess"})").Status, 401) << i;
  }
  // Refused unheard, even the right password, until the delay has passed.
  Answer refused = c.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  EXPECT_EQ(refused.Status, 429);
  EXPECT_NE(refused.Header("Retry-After"), "");
  // Guessing through the metrics' bearer meets the same wall.
  EXPECT_EQ(c.Send("GET", "/metrics", "", {{"Authorization", "Bearer guess"}}).Status, 429);

  ConsoleClient elsewhere = client("127.0.0.2");
  EXPECT_FALSE(signIn(elsewhere).empty());
  EXPECT_EQ(elsewhere.Send("GET", "/api/test/read").Status, 200);
}

TEST(ConsoleThrottle, TheDelayGrowsWithEachFailureAndIsBounded) {
  Throttle t;
  auto now = Clock::now();
  for (int i = 0; i < Throttle::kFree - 1; ++i) t.Failed("a", "", now);
  EXPECT_EQ(t.Wait("a", "", now), Clock::duration::zero());
  t.Failed("a", "", now);
  EXPECT_EQ(t.Wait("a", "", now), Throttle::kFirst);
  t.Failed("a", "", now);
  EXPECT_EQ(t.Wait("a", "", now), 2 * Throttle::kFirst);
  for (int i = 0; i < 40; ++i) t.Failed("a", "", now);
  EXPECT_EQ(t.Wait("a", "", now), Throttle::kLongest);
  EXPECT_EQ(t.Wait("a", "", now + Throttle::kLongest), Clock::duration::zero());
  // Waiting it out forgets nothing: the next failure doubles on.
  t.Failed("a", "", now + Throttle::kLongest);
  EXPECT_EQ(t.Wait("a", "", now + Throttle::kLongest), Throttle::kLongest);
  EXPECT_EQ(t.Wait("b", "", now + Throttle::kLongest), Clock::duration::zero());
  // Only a sign-in clears it.
  t.Succeeded("a", "", now + Throttle::kLongest);
  EXPECT_EQ(t.Wait("a", "", now + Throttle::kLongest), Clock::duration::zero());
}

TEST(ConsoleThrottle, OtherAddressesNeverPushASlowedOneOut) {
  Throttle t(256);
  auto now = Clock::now();
  const int failures = Throttle::kFree + 2;
  for (int i = 0; i < failures; ++i) t.Failed("10.0.0.1", "", now);
  // 256 others, spaced so that the bound over every address hears them all.
  for (int i = 0; i < 256; ++i) {
    now += std::chrono::seconds(3);
    t.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "", now);
  }
  EXPECT_EQ(t.Size(), 256u);
  // Its count is whole: one more failure doubles the last delay.
  t.Failed("10.0.0.1", "", now);
  Clock::duration want = Throttle::kFirst;
  for (int i = Throttle::kFree; i < failures + 1; ++i) want *= 2;
  EXPECT_EQ(t.Wait("10.0.0.1", "", now), want);

  // A table of slowed addresses alone takes no more: a new one goes
  // uncounted there, and the table never grows.
  Throttle full(2);
  for (const char* a : {"x", "y"}) {
    for (int i = 0; i < Throttle::kFree; ++i) full.Failed(a, "", now);
  }
  full.Failed("z", "", now + std::chrono::minutes(2));
  EXPECT_EQ(full.Size(), 2u);
  EXPECT_GT(full.Wait("x", "", now), Clock::duration::zero());
  EXPECT_GT(full.Wait("y", "", now), Clock::duration::zero());
  // Among unslowed ones, the one idle longest goes.
  Throttle mixed(2);
  mixed.Failed("old", "", now);
  mixed.Failed("new", "", now + std::chrono::seconds(1));
  mixed.Failed("third", "", now + std::chrono::seconds(2));
  mixed.Failed("old", "", now + std::chrono::seconds(3));
  mixed.Failed("old", "", now + std::chrono::seconds(3));
  EXPECT_EQ(mixed.Wait("old", "", now + std::chrono::seconds(3)), Clock::duration::zero())
      << "old was pushed out and counted afresh";
}

TEST(ConsoleThrottle, ManyAddressesShareOneBoundPerMinute) {
  Throttle t;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < Throttle::kPerMinute; ++i) {
    t.Failed("10.2.0." + std::to_string(i), "", start + i * std::chrono::milliseconds(100));
  }
  const auto then = start + Throttle::kPerMinute * std::chrono::milliseconds(100);
  // A fresh address waits until the first of them is a minute old.
  EXPECT_EQ(t.Wait("10.9.9.9", "", then), start + std::chrono::minutes(1) - then);
  EXPECT_EQ(t.Wait("10.9.9.9", "", start + std::chrono::minutes(1)), Clock::duration::zero());
}

TEST(ConsoleThrottle, ABrowserThatSignedInIsHeardWhateverOthersDid) {
  Throttle t;
  auto now = Clock::now();
  const std::string device = t.Succeeded("10.0.0.1", "", now);
  ASSERT_EQ(device.size(), 32u);
  for (int i = 0; i < 50; ++i) t.Failed("10.0.0.1", "", now);
  EXPECT_GT(t.Wait("10.0.0.1", "", now), Clock::duration::zero());
  EXPECT_GT(t.Wait("10.0.0.1", "forged", now), Clock::duration::zero());
  EXPECT_EQ(t.Wait("10.0.0.1", device, now), Clock::duration::zero());
  EXPECT_EQ(t.Wait("10.0.0.7", device, now), Clock::duration::zero());
  // Its own again at the next sign-in, which clears its failures.
  t.Failed("10.0.0.1", device, now);
  EXPECT_EQ(t.Succeeded("10.0.0.1", device, now), device);
  // A few wrong passwords with it, and it is worth nothing.
  for (int i = 0; i < Throttle::kDeviceFree; ++i) t.Failed("10.0.0.1", device, now);
  EXPECT_FALSE(t.KnownDevice(device));
  EXPECT_GT(t.Wait("10.0.0.1", device, now), Clock::duration::zero());

  // Bounded: the one used longest ago goes.
  Throttle few(256, 2);
  std::string a = few.Succeeded("1", "", now);
  std::string b = few.Succeeded("1", "", now + std::chrono::seconds(1));
  few.Succeeded("1", a, now + std::chrono::seconds(2));
  std::string c = few.Succeeded("1", "", now + std::chrono::seconds(3));
  EXPECT_EQ(few.Devices(), 2u);
  EXPECT_TRUE(few.KnownDevice(a));
  EXPECT_FALSE(few.KnownDevice(b));
  EXPECT_TRUE(few.KnownDevice(c));
}

TEST(ConsoleSessions, ExpireWhenIdleAndAreBounded) {
  // Two sessions at most, each ending after 12 idle hours. Session a is used at 11 h and b last at
  // 1 s, so opening c at 11 h pushes out b. At 24 h a has been idle for 13 hours and is gone.
  Sessions s(2, std::chrono::hours(12));
  auto now = Clock::now();
  std::string a = s.Open(now);
  std::string b = s.Open(now + std::chrono::seconds(1));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  ASSERT_NE(s.Find(a, now + std::chrono::hours(11)), nullptr);  // a used last now
  std::string c = s.Open(now + std::chrono::hours(11));
  EXPECT_EQ(s.Find(b, now + std::chrono::hours(11)), nullptr) << "the least recently used stays";
  EXPECT_NE(s.Find(c, now + std::chrono::hours(11)), nullptr);
  EXPECT_EQ(s.Find(a, now + std::chrono::hours(24)), nullptr);
  // Session c has been idle just as long but still counts: an expired session goes when it is
  // looked up, not when its time runs out.
  EXPECT_EQ(s.Size(), 1u);
}

TEST(ConsoleSecrets, ComparedWhole) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {{"", "", true},
               {"abc", "abc", true},
               {"abc", "abd", false},
               {"abc", "ab", false},
               {"ab", "abc", false},
               {"", "a", false},
               {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
  for (const auto& k : cases) {
    EXPECT_EQ(vantle::text::SameSecret(k.a, k.b), k.same) << k.a << "|" << k.b;
  }
}

// Query and form values, as both servers read them.
TEST(ConsoleSecrets, PercentDecoding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"a%20b+c", "a b c"}, {"%E4%BD%A0", "你"}, {"%zz%4", "%zz%4"},
               {"100%", "100%"},     {"%2B", "+"},        {"%00x", std::string_view("\0x", 2)}};
  for (const auto& k : cases) EXPECT_EQ(vantle::text::PercentDecode(k.in), k.out) << k.in;
}

TEST_F(ConsoleServer, BadRequestsGetA4xxAndTheServerGoesOn) {
  start(kPassword);
  ConsoleClient c = client();
  std::string csrf = signIn(c);
  const std::string cookie = c.Cookie();
  std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"header over 8 KiB",
       "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body over 64 KiB",
       "POST /api/test/change HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\nX-CSRF-Token: " +
           csrf + "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' '),
       413},
      {"chunked body over 64 KiB",
       "POST /api/test/change HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" +
           std::string(70000, ' ') + "\r\n0\r\n\r\n",
       413},
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"version", "GET / HTTP/9\r\n\r\n", 400},
      {"header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"JSON",
       "POST /api/test/change HTTP/1.1\r\n" + host + "Cookie: " + cookie +
           "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 8\r\n\r\n{\"n\": 7,",
       400},
      {"JSON not an object",
       "POST /api/test/change HTTP/1.1\r\n" + host + "Cookie: " + cookie +
           "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 3\r\n\r\n[1]",
       400},
      {"sign-in JSON", "POST /api/signin HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n{", 400},
  };
  for (const auto& k : cases) {
    Answer a = c.Raw(k.raw);
    EXPECT_EQ(a.Status, k.status) << k.name;
    if (a.Status != 0) {
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << k.name;
      const json body = json::parse(a.Body(), nullptr, false);
      EXPECT_TRUE(body.contains("error")) << k.name;
      // Said for a person in Chinese (a code point from U+4E00 on starts
      // with a byte from 0xE4).
      const std::string message = body.value("message", "");
      EXPECT_TRUE(std::any_of(message.begin(), message.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) >= 0xE4; }))
          << k.name << ": " << a.Body();
    }
    EXPECT_EQ(c.Send("GET", "/").Status, 200) << "after " << k.name;
  }
  // A route that throws answers 500 and harms nothing.
  EXPECT_EQ(c.Send("GET", "/api/test/throws").Body(),
            R"({"error":"internal error","message":"内部错误，详见日志"})");
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 200);
}

TEST_F(ConsoleServer, ConnectionsAreKeptAliveAndBounded) {
  start(kPassword);
  ConsoleClient c = client();
  auto socket = c.connect();
  std::string twice = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  twice += twice;
  boost::asio::write(socket, boost::asio::buffer(twice));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(ConsoleClient::readAnswer(socket, buffer).Status, 200);
  EXPECT_EQ(ConsoleClient::readAnswer(socket, buffer).Status, 200);

  // Idle connections from one address past its bound: the newest is
  // answered, and the oldest idle one was closed for it.
  ConsoleClient crowd = client("127.0.0.5");
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 12; ++i) held.push_back(crowd.connect());
  EXPECT_EQ(crowd.Send("GET", "/").Status, 200);
  EXPECT_TRUE(closedWithin(held.front(), std::chrono::seconds(5 * slowness())));
  // Another address kept its connection.
  boost::asio::write(socket,
                     boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  EXPECT_EQ(ConsoleClient::readAnswer(socket, buffer).Status, 200);
}

// Hundreds of sockets that connect, send a byte and wait, and reconnect as
// soon as they are closed, from a few addresses: the owner, elsewhere,
// signs in and loads the page, and every load is answered.
TEST_F(ConsoleServer, IdleAndReconnectingSocketsNeverKeepTheOwnerOut) {
  start(kPassword);
  auto crowd = std::make_unique<vantle::testing::SocketCrowd>(port_, 500);
  // Until the crowd holds every place it can and is being turned over.
  for (int i = 0; i < 500 * slowness() && crowd->Redials() < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(crowd->Redials(), 500);

  ConsoleClient owner = client();
  std::chrono::milliseconds slowest{0};
  int answered = 0;
  const int loads = 20;
  for (int i = 0; i < loads; ++i) {
    const auto began = std::chrono::steady_clock::now();
    bool ok = i == 0 ? !signIn(owner).empty() : true;
    ok = ok && owner.Send("GET", "/").Status == 200;
    ok = ok && owner.Send("GET", "/api/test/read").Status == 200;
    answered += ok ? 1 : 0;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began));
  }
  const long turned = crowd->Redials();
  crowd.reset();
  EXPECT_EQ(answered, loads);
  // A generous bound: a load is a few milliseconds here.
  EXPECT_LT(slowest, std::chrono::seconds(2 * slowness())) << slowest.count() << " ms";
  std::printf("slowest load %lld ms; the crowd was closed and redialled %ld times\n",
              static_cast<long long>(slowest.count()), turned);
}

TEST_F(ConsoleServer, RoutesAnswerJsonForUnknownPathsAndWrongMethods) {
  start(kPassword);
  ConsoleClient c = client();
  std::string csrf = signIn(c);
  // 405 is for a path that exists under another method, 404 for one that does not exist. The
  // dotted path is not resolved: it gets 404 although index.html is served under /assets/.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/nope", 404},
      {"POST", "/api/test/read", 405},
      {"DELETE", "/api/test/read", 405},
      {"GET", "/api/test/change", 405},
      {"GET", "/api/signin", 405},
      {"POST", "/api/session", 405},
      {"GET", "/nope", 404},
      {"GET", "/assets/../index.html", 404},
      {"GET", "/assets/", 404},
      {"POST", "/", 405},
  };
  for (const auto& k : cases) {
    // The token goes along with each request, so a refusal here is about the path or the method
    // and not a 403 for a missing token.
    Answer a = c.Send(k.method, k.target, k.method == "GET" ? "" : "{}", {{"X-CSRF-Token", csrf}});
    EXPECT_EQ(a.Status, k.status) << k.method << " " << k.target;
  }
  // A 405 names the method that the path does accept.
  EXPECT_EQ(c.Send("POST", "/api/test/read", "{}", {{"X-CSRF-Token", csrf}}).Header("Allow"),
            "GET");
}

TEST_F(ConsoleServer, PagesAreServedWithTheirTypeAndThePolicy) {
  start(kPassword);
  ConsoleClient c = client();
  // Every file of the folder, and the index at /.
  std::vector<std::string> names;
  // Walks the source folder, so a page added later is tested without a change here.
  for (auto& entry :
       std::filesystem::recursive_directory_iterator(VANTLE_SOURCE_DIR "/console/pages")) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().lexically_relative(VANTLE_SOURCE_DIR "/console/pages").string());
    }
  }
  // An empty folder would let the loop below pass without checking anything.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    Answer a = c.Send("GET", "/assets/" + name);
    ASSERT_EQ(a.Status, 200) << name;
    std::ifstream in(std::filesystem::path(VANTLE_SOURCE_DIR "/console/pages") / name,
                     std::ios::binary);
    // Read in binary and compared byte for byte with what the server sends.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(a.Body(), file) << name;
    // The expected type comes from ContentType itself, so this shows just that the server uses it;
    // the table at the end pins the types as literal text.
    EXPECT_EQ(a.Header("Content-Type"), std::string(ContentType(name))) << name;
    EXPECT_EQ(a.Header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: "
              "http: https:; connect-src 'self'");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    std::string etag = a.Header("ETag");
    ASSERT_FALSE(etag.empty());
    // Sending the tag back must give 304 and no body, which lets a browser keep its copy.
    Answer again = c.Send("GET", "/assets/" + name, "", {{"If-None-Match", etag}});
    EXPECT_EQ(again.Status, 304);
    EXPECT_EQ(again.Body(), "");
  }
  Answer index = c.Send("GET", "/");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Body(), c.Send("GET", "/assets/index.html").Body());

  struct Type {
    std::string name, type;
  } types[] = {{"a.js", "text/javascript; charset=utf-8"},
               {"a.css", "text/css; charset=utf-8"},
               {"x/b.svg", "image/svg+xml"},
               {"noext", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(ContentType(t.name), t.type);
}

TEST_F(ConsoleServer, MetricsNeedThePasswordAsBearer) {
  start(kPassword);
  ConsoleClient c = client();
  Answer none = c.Send("GET", "/metrics");
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Bearer");
  // The client never signed in, so the bearer alone opens the metrics.
  Answer right =
      c.Send("GET", "/metrics", "", {{"Authorization", std::string("Bearer ") + kPassword}});
  EXPECT_EQ(right.Status, 200);
  EXPECT_THAT(right.Header("Content-Type"), HasSubstr("text/plain"));
}

TEST_F(ConsoleServer, WithoutAPasswordLoopbackVisitorsAreSignedInButChangesStillNeedTheToken) {
  start("");
  ConsoleClient c = client();
  EXPECT_EQ(c.Send("GET", "/metrics").Status, 200);
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 200);
  EXPECT_EQ(c.Send("POST", "/api/test/change", "{}").Status, 403);

  Answer session = c.Send("GET", "/api/session");
  json s = json::parse(session.Body());
  EXPECT_EQ(s["signed_in"], true);
  EXPECT_EQ(s["password_required"], false);
  c.TakeCookie(session);
  ASSERT_FALSE(c.Cookie().empty());
  EXPECT_EQ(c.Send("POST", "/api/test/change", "{}", {{"X-CSRF-Token", s["csrf"]}}).Status, 200);

  // A page of another site whose name points at loopback sends its name.
  struct Case {
    std::string host;
    int status;
  } hosts[] = {{"localhost:1", 200},   {"127.0.0.1", 200},
               {"[::1]:80", 200},      {"127.0.0.2:8080", 200},
               {"127.255.0.9", 200},   {"127.1:80", 403},
               {"2130706433:80", 403}, {"[::2]:80", 403},
               {"[::1", 403},          {"10.0.0.1:80", 403},
               {"evil.example", 403},  {"127.0.0.1.evil.example:80", 403},
               {"localhost:8x", 403},  {"", 403}};
  for (const auto& h : hosts) {
    std::string raw = "GET /api/test/read HTTP/1.1\r\nHost: " + h.host + "\r\n\r\n";
    EXPECT_EQ(c.Raw(raw).Status, h.status) << h.host;
  }
}

TEST_F(ConsoleServer, EventsReachSignedInPagesAndASlowOneNeverHoldsTheLoop) {
  start(kPassword);
  ConsoleClient c = client();
  signIn(c);
  auto socket = c.connect();
  std::string req =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + c.Cookie() + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(req));
  std::string seen;
  auto readUntil = [&](const std::string& what) {
    char buf[4096];
    while (seen.find(what) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      seen.append(buf, n);
    }
    return true;
  };
  // The stream is open (and this page subscribed) once the first line came.
  ASSERT_TRUE(readUntil("retry:"));
  EXPECT_THAT(seen, HasSubstr("Content-Type: text/event-stream"));
  OnLoop([] { Publish("status\nevent: x", json{{"state", "connected"}}); });
  ASSERT_TRUE(
      readUntil("\n\n"
                "event: statuseventx\ndata: {\"state\":\"connected\"}\n\n"));
  // From another thread (a log line of the pool) it is carried to the loop.
  std::thread([] { Publish("log", json{{"line", "off the loop"}}); }).join();
  ASSERT_TRUE(readUntil("event: log\ndata: {\"line\":\"off the loop\"}\n\n"));

  // A page that reads nothing while far more is pushed than it may hold:
  // every push returns, and the server still answers.
  const std::string big(4000, 'x');
  OnLoop([&] {
    for (int i = 0; i < 2000; ++i) Publish("log", json{{"line", big}});
  });
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 200);
}

TEST_F(ConsoleServer, AnswersOverTlsWithTheTestAuthority) {
  vantle::testing::TestCa ca;
  auto leaf = ca.Issue();
  vantle::testing::TempDir dir;
  dir.Write("cert.pem", leaf.CertPem);
  dir.Write("key.pem", leaf.KeyPem);
  start(kPassword, (dir.Path() / "cert.pem").string(), (dir.Path() / "key.pem").string());

  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(ca.CaFile());
  context.set_verify_mode(ssl::verify_peer);
  ConsoleClient c = client();
  ssl::stream<boost::asio::ip::tcp::socket> stream(c.connect(), context);
  stream.handshake(ssl::stream_base::client);
  std::string req = "POST /api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(json{{"password", kPassword}}.dump().size()) + "\r\n\r\n" +
                    json{{"password", kPassword}}.dump();
  boost::asio::write(stream, boost::asio::buffer(req));
  Answer a = ConsoleClient::readAnswer(stream);
  EXPECT_EQ(a.Status, 200);
  EXPECT_THAT(a.Header("Set-Cookie"), HasSubstr("; Secure"));

  // Plain HTTP to the TLS port is told where to go, in plain text.
  Answer plain = c.Send("GET", "/");
  EXPECT_EQ(plain.Status, 400);
  EXPECT_THAT(plain.Body(), HasSubstr("https://127.0.0.1:" + std::to_string(port_) + "/"));
  Answer odd = c.Raw("GET / HTTP/1.1\r\nHost: <b>x</b>\r\n\r\n");
  EXPECT_EQ(odd.Status, 400);
  EXPECT_THAT(odd.Body(), Not(HasSubstr("<b>")));
}

TEST_F(ConsoleServer, AScrapeBetweenGuessesClearsNothing) {
  start(kPassword);
  ConsoleClient c = client();
  const std::map<std::string, std::string> bearer = {
      {"Authorization", std::string("Bearer ") + kPassword}};
  for (int i = 0; i < Throttle::kFree; ++i) {
    EXPECT_EQ(c.Send("GET", "/metrics", "", bearer).Status, 200) << i;
    EXPECT_EQ(c.Send("POST", "/api/signin", R"({"password":"guess"})").Status, 401) << i;
  }
  Answer slowed = c.Send("POST", "/api/signin", R"({"password":"guess"})");
  EXPECT_EQ(slowed.Status, 429);
  // The wait is told, in words and as Retry-After.
  EXPECT_EQ(json::parse(slowed.Body())["error"], "too many failed sign-ins");
  EXPECT_THAT(json::parse(slowed.Body())["message"].get<std::string>(),
              HasSubstr(slowed.Header("Retry-After") + " 秒后再试"));
}

// The owner's browser signed in before; an attacker on the same address
// (a shared NAT, the proxy) guesses on and is slowed, the owner is not.
TEST_F(ConsoleServer, TheOwnerSignsInWhileAnAttackerGuessesFromTheSameAddress) {
  start(kPassword);
  ConsoleClient owner = client();
  Answer first = owner.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  ASSERT_EQ(first.Status, 200);
  const std::string device = setCookie(first, "vantle_device");
  ASSERT_FALSE(device.empty());
  owner.TakeCookie(first);
  std::string csrf = json::parse(first.Body())["csrf"];
  ASSERT_EQ(owner.Send("POST", "/api/signout", "", {{"X-CSRF-Token", csrf}}).Status, 200);

  ConsoleClient attacker = client();
  int heard = 0;
  for (int i = 0; i < 10; ++i) {
    heard += attacker.Send("POST", "/api/signin", R"({"password":"guess"})").Status == 401;
  }
  EXPECT_EQ(heard, Throttle::kFree);
  attacker.SetCookie("vantle_device=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(attacker.Send("POST", "/api/signin", R"({"password":"guess"})").Status, 429);

  owner.SetCookie(device);
  Answer again = owner.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  EXPECT_EQ(again.Status, 200) << again.Body();
  EXPECT_EQ(setCookie(again, "vantle_device"), device);
  owner.TakeCookie(again);
  EXPECT_EQ(owner.Send("GET", "/api/test/read").Status, 200);
}

TEST_F(ConsoleServer, BehindTheTrustedProxyEachForwardedClientIsSlowedAlone) {
  start(kPassword, "", "", "127.0.0.1:0", "127.0.0.1");
  auto from = [](const std::string& who) {
    return std::map<std::string, std::string>{{"X-Forwarded-For", "198.51.100.1, " + who}};
  };
  ConsoleClient proxy = client();
  for (int i = 0; i < Throttle::kFree; ++i) {
    EXPECT_EQ(proxy.Send("POST", "/api/signin", R"({"password":"g"})", from("203.0.113.7")).Status,
              401);
  }
  const std::string right = json{{"password", kPassword}}.dump();
  EXPECT_EQ(proxy.Send("POST", "/api/signin", right, from("203.0.113.7")).Status, 429);
  EXPECT_EQ(proxy.Send("POST", "/api/signin", right, from("203.0.113.8")).Status, 200);

  // From anyone else the header is not believed.
  ConsoleClient other = client("127.0.0.2");
  for (int i = 0; i < Throttle::kFree; ++i) {
    EXPECT_EQ(other.Send("POST", "/api/signin", R"({"password":"g"})", from("203.0.113.9")).Status,
              401);
  }
  EXPECT_EQ(other.Send("POST", "/api/signin", right, from("203.0.113.10")).Status, 429);
}

TEST_F(ConsoleServer, AStreamEndsWithItsSession) {
  start(kPassword);
  for (const std::string how : {"signed out", "pushed out"}) {
    SCOPED_TRACE(how);
    ConsoleClient c = client();
    const std::string csrf = signIn(c);
    auto socket = c.connect();
    std::string req =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + c.Cookie() + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(req));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response_parser<boost::beast::http::empty_body> head;
    boost::beast::http::read_header(socket, buffer, head);
    ASSERT_EQ(head.get().result_int(), 200);
    if (how == "signed out") {
      EXPECT_EQ(c.Send("POST", "/api/signout", "", {{"X-CSRF-Token", csrf}}).Status, 200);
    } else {
      // Newer sign-ins past the table's bound push the oldest out.
      for (int i = 0; i < 32; ++i) {
        ConsoleClient later = client("127.0.0.3");
        signIn(later);
      }
      EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 401);
    }
    EXPECT_TRUE(closedWithin(socket, std::chrono::seconds(5 * slowness())));
  }
}

TEST_F(ConsoleServer, WithoutAPasswordCookielessVisitorsPushNoSessionOut) {
  start("");
  ConsoleClient page = client();
  Answer session = page.Send("GET", "/api/session");
  page.TakeCookie(session);
  const std::string csrf = json::parse(session.Body())["csrf"];
  for (int i = 0; i < 40; ++i) {
    ConsoleClient stranger = client("127.0.0." + std::to_string(2 + i % 5));
    EXPECT_EQ(stranger.Send("GET", "/api/session").Status, 200);
    EXPECT_EQ(stranger.Send("POST", "/api/signin", R"({"password":""})").Status, 200);
  }
  EXPECT_EQ(page.Send("POST", "/api/test/change", "{}", {{"X-CSRF-Token", csrf}}).Status, 200);
}

TEST_F(ConsoleServer, AnyLoopbackAddressItListensOnIsTakenAsLoopback) {
  start("", "", "", "127.0.0.2:0");
  ConsoleClient c(port_, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(c.Send("GET", "/").Status, 200);
  EXPECT_EQ(c.Send("GET", "/api/test/read").Status, 200);
  Answer session = c.Send("GET", "/api/session");
  ASSERT_EQ(session.Status, 200);
  c.TakeCookie(session);
  const std::string csrf = json::parse(session.Body())["csrf"];
  EXPECT_EQ(c.Send("POST", "/api/test/change", "{}", {{"X-CSRF-Token", csrf}}).Status, 200);
}

TEST(ConsoleStart, RefusesWhatCannotServe) {
  vantle::testing::TempDir dir;
  dir.Write("bad.pem", "not a certificate");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::string bad = (dir.Path() / "bad.pem").string();
  struct Case {
    Options options;
    std::string line;
  } cases[] = {
      {{"0.0.0.0:8080", "", "", "", ""},
       "console: a password is required to listen on 0.0.0.0:8080"},
      {{"192.168.1.5:8080", "", "", "", ""},
       "console: a password is required to listen on 192.168.1.5:8080"},
      {{"localhost:8080", "", "", "", ""},
       "console: listen must be an address and a port, such as 127.0.0.1:8080"},
      {{"127.0.0.1", "", "", "", ""},
       "console: listen must be an address and a port, such as 127.0.0.1:8080"},
      {{"127.0.0.1:99999", "", "", "", ""},
       "console: listen must be an address and a port, such as 127.0.0.1:8080"},
      {{"::1:8080", "", "", "", ""},
       "console: listen must be an address and a port, such as 127.0.0.1:8080"},
      {{"127.0.0.1:0", "", bad, "", ""},
       "console: cert_file and key_file are set together or not at all"},
      {{"127.0.0.1:0", "", bad, bad, ""}, "console: cannot read the certificate file"},
      {{"127.0.0.1:0", "", "", "", "proxy.example"},
       "console: trusted_proxy must be an address, such as 127.0.0.1"},
      {{busy, "", "", "", ""}, "console: cannot listen on " + busy + ": Address already in use"},
  };
  for (const auto& k : cases) {
    auto error = OnLoop([&] { return Start(k.options); });
    EXPECT_EQ(error.value_or("started"), k.line) << k.options.Listen;
    EXPECT_EQ(OnLoop([] { return Port(); }), 0) << k.options.Listen;
    OnLoop([] { Stop(); });
  }
  struct Parse {
    std::string text;
    bool ok, loopback;
  } parses[] = {{"127.0.0.1:8080", true, true}, {"[::1]:8080", true, true},
                {"127.3.4.5:1", true, true},    {"10.0.0.1:80", true, false},
                {"[::]:80", true, false},       {":80", false, false},
                {"1.2.3.4:", false, false},     {"1.2.3.4:+80", false, false}};
  for (const auto& p : parses) {
    auto e = ParseListen(p.text);
    EXPECT_EQ(e.has_value(), p.ok) << p.text;
    if (e) EXPECT_EQ(e->Loopback, p.loopback) << p.text;
  }
}

TEST(ConsoleSignInCodes, AreUsedUpBoundedAndExpire) {
  SignInCodes codes;
  const auto now = Clock::now();
  std::string a = codes.Issue(now);
  EXPECT_EQ(a.size(), SignInCodes::kDigits);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos) << a;
  EXPECT_FALSE(codes.Take("", now));
  EXPECT_FALSE(codes.Take(a + "0", now));
  EXPECT_FALSE(codes.Take(a.substr(1), now));
  EXPECT_EQ(codes.Size(), 1u) << "a wrong code uses up none";
  EXPECT_TRUE(codes.Take(a, now));
  EXPECT_FALSE(codes.Take(a, now)) << "used twice";

  // The newest pushes the oldest out.
  std::vector<std::string> issued;
  for (std::size_t i = 0; i < SignInCodes::kMost + 1; ++i) {
    issued.push_back(codes.Issue(now + std::chrono::seconds(i)));
  }
  EXPECT_EQ(codes.Size(), SignInCodes::kMost);
  EXPECT_FALSE(codes.Take(issued.front(), now + std::chrono::seconds(5)));
  EXPECT_TRUE(codes.Take(issued.back(), now + std::chrono::seconds(5)));

  // Past its life a code gives nothing, and is gone.
  std::string late = codes.Issue(now);
  EXPECT_FALSE(codes.Take(late, now + SignInCodes::kLife));
  std::string fresh = codes.Issue(now);
  EXPECT_TRUE(codes.Take(fresh, now + SignInCodes::kLife - std::chrono::seconds(1)));

  // Ten digits, each equally likely: over many codes none is far off.
  std::map<char, int> seen;
  for (int i = 0; i < 500; ++i) {
    for (char c : RandomDigits(8)) ++seen[c];
  }
  ASSERT_EQ(seen.size(), 10u);
  for (auto& [digit, n] : seen) EXPECT_GT(n, 250) << digit;
}

// The owner has the super user's account; a guesser on the same address
// does not. The owner asks the bot for a code in a private chat and signs
// in with it at once, from a browser that never signed in, while the
// guesser hammers on.
TEST_F(ConsoleServer, TheOwnerSignsInWithACodeFromChatWhileAGuesserHammers) {
  using namespace std::chrono_literals;
  using testing::BotWorld;
  start(kPassword);
  testing::LogCapture log;
  BotWorld world;
  AddSignInCodeCommand(DefaultEngine());
  ASSERT_TRUE(world.WaitReady());

  std::atomic<bool> stop{false};
  std::atomic<int> heard{0};
  std::thread guesser([&] {
    ConsoleClient c = client();
    int i = 0;
    while (!stop) {
      const std::string code = std::to_string(10000000 + i++);
      heard += c.Send("POST", "/api/signin", json{{"password", "guess"}, {"code", code}}.dump())
                   .Status == 401;
    }
  });
  // Until the address is slowed.
  ConsoleClient probe = client();
  for (int i = 0; i < 200 * slowness() && heard < Throttle::kFree; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(probe.Send("POST", "/api/signin", json{{"password", kPassword}}.dump()).Status, 429);

  world.sim.ClearActions();
  world.sim.PrivateMessage(testing::kSuperUser, kSignInCodeCommand);
  auto sent = world.NextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, "send_private_msg");
  EXPECT_EQ(sent->Params["user_id"], testing::kSuperUser);
  const std::string text = BotWorld::SentText(*sent);
  const auto at = text.find_first_of("0123456789");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string code = text.substr(at, SignInCodes::kDigits);
  EXPECT_THAT(text, HasSubstr("登录码"));

  ConsoleClient owner = client();
  const std::string right = json{{"password", kPassword}, {"code", code}}.dump();
  Answer in = owner.Send("POST", "/api/signin", right);
  ASSERT_EQ(in.Status, 200) << in.Body();
  EXPECT_NE(setCookie(in, "vantle_device"), "");
  owner.TakeCookie(in);
  EXPECT_EQ(owner.Send("GET", "/api/test/read").Status, 200);
  // The owner's sign-in cleared the address's count, as any sign-in from
  // it does; the guesser is slowed again after as many.
  for (int i = 0; i < 200 * slowness() && heard < 2 * Throttle::kFree; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Used up: the same code again is an attempt without one.
  EXPECT_EQ(client().Send("POST", "/api/signin", right).Status, 429);
  stop = true;
  guesser.join();
  // The guesser was heard as often as without any code sent along.
  EXPECT_EQ(heard, 2 * Throttle::kFree);

  // Nobody else gets a code: not another user, not the super user in a
  // group.
  world.sim.ClearActions();
  world.sim.PrivateMessage(testing::kMember, kSignInCodeCommand);
  world.sim.GroupMessage(testing::kGroupA, testing::kSuperUser, kSignInCodeCommand);
  EXPECT_TRUE(world.Quiet());

  ASSERT_TRUE(log.WaitFor("console: a sign-in code was given to 20001", 1, 5s));
  EXPECT_EQ(log.Matching("a sign-in code was given").size(), 1u);
  EXPECT_THAT(log.Matching(code), ::testing::IsEmpty()) << "the code was logged";
}

TEST_F(ConsoleServer, CodesOfWrongValueLetNoGuessPastTheSlowing) {
  start(kPassword);
  auto guess = [](ConsoleClient& c, std::string code) {
    json body = {{"password", "guess"}};
    if (!code.empty()) body["code"] = code;
    return c.Send("POST", "/api/signin", body.dump()).Status;
  };
  // A code is outstanding, so the server does hold one: others' are still
  // none.
  const std::string held = OnLoop([] { return NewSignInCode(); }).value_or("");
  ASSERT_EQ(held.size(), SignInCodes::kDigits);
  const std::string wrong = held == "00000000" ? "00000001" : "00000000";

  // From many addresses, with codes of every wrong sort, no more are heard
  // in a minute than the bound for all.
  int heard = 0;
  for (int i = 0; i < 40; ++i) {
    ConsoleClient c = client("127.0.1." + std::to_string(1 + i));
    heard += guess(c, wrong) == 401;
    heard += guess(c, std::to_string(i)) == 401;
  }
  EXPECT_EQ(heard, static_cast<int>(Throttle::kPerMinute));

  // While the bound is spent, the code is heard, and counts: a wrong
  // password with it is one more failure, and it is gone.
  ConsoleClient owner = client("127.0.2.1");
  EXPECT_EQ(guess(owner, held), 401);
  EXPECT_EQ(owner.Send("POST", "/api/signin", json{{"password", kPassword}, {"code", held}}.dump())
                .Status,
            429);
  const std::string next = OnLoop([] { return NewSignInCode(); }).value_or("");
  Answer in = owner.Send("POST", "/api/signin",
                         json{{"password", kPassword}, {"code", " " + next + " "}}.dump());
  EXPECT_EQ(in.Status, 200) << in.Body();
}

TEST_F(ConsoleServer, WithoutAPasswordNoCodeIsGiven) {
  start("");
  EXPECT_EQ(OnLoop([] { return NewSignInCode(); }), std::nullopt);
  OnLoop([] { Stop(); });
  EXPECT_EQ(OnLoop([] { return NewSignInCode(); }), std::nullopt);
}

// Whether the file holds what is wanted, within a few seconds (it is
// written off the loop).
bool fileHolds(const std::filesystem::path& path, const std::string& text) {
  for (int i = 0; i < 500 * slowness(); ++i) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ConsoleServer, DeviceTokensOutliveARestartAsHashesOnly) {
  vantle::testing::TempDir dir;
  const auto file = dir.Path() / "console" / "devices.json";
  devicesFile_ = file.string();
  start(kPassword);
  ConsoleClient owner = client();
  Answer first = owner.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  ASSERT_EQ(first.Status, 200);
  const std::string device = setCookie(first, "vantle_device");
  const std::string token = device.substr(device.find('=') + 1);
  ASSERT_FALSE(token.empty());
  const std::string hash = Throttle::DeviceHash(token);
  ASSERT_EQ(hash.size(), 32u);
  ASSERT_TRUE(fileHolds(file, hash));
  EXPECT_FALSE(fileHolds(file, token)) << "the token itself was stored";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  OnLoop([] { Stop(); });
  start(kPassword);
  ConsoleClient back = client();
  ConsoleClient attacker = client();
  for (int i = 0; i < Throttle::kFree; ++i) {
    EXPECT_EQ(attacker.Send("POST", "/api/signin", R"({"password":"guess"})").Status, 401);
  }
  EXPECT_EQ(attacker.Send("POST", "/api/signin", json{{"password", kPassword}}.dump()).Status, 429);
  back.SetCookie(device);
  Answer again = back.Send("POST", "/api/signin", json{{"password", kPassword}}.dump());
  EXPECT_EQ(again.Status, 200) << again.Body();

  // A token forgotten (three wrong passwords with it) is forgotten in the
  // file too.
  for (int i = 0; i < Throttle::kDeviceFree; ++i) {
    EXPECT_EQ(back.Send("POST", "/api/signin", R"({"password":"guess"})").Status, 401);
  }
  ASSERT_TRUE(fileHolds(file, R"("devices": [])"));
}

TEST_F(ConsoleServer, ADamagedOrUnwritableDeviceFileLeavesTheSignInWorking) {
  vantle::testing::TempDir dir;
  dir.Write("devices.json", "{\"devices\": [{\"hash\": \"not a hash\"}]}");
  testing::LogCapture log;
  devicesFile_ = (dir.Path() / "devices.json").string();
  start(kPassword);
  EXPECT_EQ(log.Matching("it is ignored, and kept aside before the next save").size(), 1u);
  ConsoleClient c = client();
  EXPECT_EQ(c.Send("POST", "/api/signin", json{{"password", kPassword}}.dump()).Status, 200);
  ASSERT_TRUE(fileHolds(dir.Path() / "devices.json", "last_used"));
  bool keptAside = false;
  for (auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    keptAside = keptAside || entry.path().filename().string().starts_with("devices.json.damaged-");
  }
  EXPECT_TRUE(keptAside);

  // A folder that cannot be made: the failure is logged, the sign-in works.
  OnLoop([] { Stop(); });
  dir.Write("plain", "a file, not a folder");
  devicesFile_ = (dir.Path() / "plain" / "devices.json").string();
  start(kPassword);
  EXPECT_EQ(client().Send("POST", "/api/signin", json{{"password", kPassword}}.dump()).Status, 200);
  EXPECT_TRUE(log.WaitFor("console: the browsers' device tokens were not saved", 1,
                          std::chrono::seconds(5 * slowness())));
}

}  // namespace
}  // namespace vantle::console
