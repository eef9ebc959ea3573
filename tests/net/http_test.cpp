#include "vantle/net/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/http_server.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "vantle/tls/crypto.h"

namespace vantle::net {
namespace {

using namespace std::chrono_literals;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::TestCa;

// Runs a request on the loop to its end, as a handler's co_await would.
template <class T>
T run(Task<T> task) {
  // The shared_ptr keeps the lambda copyable even if the task can only be moved. The lambda moves
  // the task out, so it may be called just once.
  auto held = std::make_shared<Task<T>>(std::move(task));
  return vantle::testing::RunTask<T>([held] { return std::move(*held); });
}

// The shared options for one test, restored after it.
class ScopedOptions {
 public:
  explicit ScopedOptions(Options options) { Configure(std::move(options)); }
  // This sets default options, not the ones in force before, so two of these must not overlap: the
  // end of one would also drop the other's settings.
  ~ScopedOptions() { Configure({}); }
};

// A port that nothing listens on: a server's, after it stopped.
uint16_t closedPort() {
  // On loopback a connect to such a port is refused at once, so callers get their failure without
  // waiting for a time-out.
  HttpServer gone;
  uint16_t port = gone.Port();
  gone.Stop();
  return port;
}

// The digests (the music services' signatures, the console's device hashes)
// give the standard values, from the kernel's interface where there is one
// and from libcrypto elsewhere.
TEST(Digests, GiveTheStandardValues) {
  struct Case {
    std::string_view in, md5, sha256;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(vantle::tls::Md5Hex(k.in), std::optional<std::string>(k.md5)) << k.in;
    EXPECT_EQ(vantle::tls::Sha256Hex(k.in), std::optional<std::string>(k.sha256)) << k.in;
  }
  // Longer than one write of the kernel's interface takes at once.
  const std::string million(1000000, 'a');
  EXPECT_EQ(vantle::tls::Sha256Hex(million),
            std::optional<std::string>(
                "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"));
}

TEST(Http, GetSendsHeadersAndReadsStatusHeadersAndBody) {
  HttpServer server;
  server.Route("/hello", HttpReply{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "hi"});
  auto [rsp, err] =
      run(Get(server.Url("/hello?q=1"), {{"User-Agent", "probe/1"}, {"X-Empty", ""}}));
  ASSERT_FALSE(err) << err->Text;
  EXPECT_EQ(rsp.Status, 200);
  EXPECT_EQ(rsp.Body, "hi");
  // Header names compare without case, values come whole.
  EXPECT_EQ(rsp.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rsp.Header("CONTENT-TYPE"), "text/plain; charset=utf-8");
  EXPECT_TRUE(rsp.HasHeader("Content-Length"));
  EXPECT_EQ(rsp.Header("X-Missing"), "");

  auto seen = server.Requests("/hello");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target, "/hello?q=1");
  EXPECT_EQ(seen[0].Header("user-agent"), "probe/1");
  EXPECT_EQ(seen[0].Header("X-Empty"), "");
  EXPECT_EQ(seen[0].Header("Expect"), std::nullopt);
}

TEST(Http, PostBodies) {
  HttpServer server;
  server.Route("/post", HttpReply{200, {}, "ok"});

  Request raw;
  raw.Method = Method::kPost;
  raw.Url = server.Url("/post");
  raw.AddHeader("Content-Type", "application/json");
  raw.Body = std::string(5000, 'x') + R"({"a":1})";  // large enough for a 100-continue wait
  auto [r1, e1] = run(Do(raw));
  ASSERT_FALSE(e1) << e1->Text;

  Request form;
  // No Method is set here or on the multipart request. Form fields or parts alone must make it a
  // POST, which the loop over seen checks.
  form.Url = server.Url("/post");
  form.SetForm({{"q", "a b&c"}, {"名", "值"}});
  auto [r2, e2] = run(Do(form));
  ASSERT_FALSE(e2) << e2->Text;

  Request multi;
  multi.Url = server.Url("/post");
  // A part is name, data, file name and content type. With the last two empty, neither a filename
  // nor a Content-Type line may be written.
  multi.Parts = {{"file", "PNGDATA", "a.png", "image/png"}, {"field", "v", "", ""}};
  auto [r3, e3] = run(Do(multi));
  ASSERT_FALSE(e3) << e3->Text;

  Request empty;
  empty.Method = Method::kPost;
  empty.Url = server.Url("/post");
  auto [r4, e4] = run(Do(empty));
  ASSERT_FALSE(e4) << e4->Text;

  auto seen = server.Requests("/post");
  // Each run ends before the next begins, so seen[0] to seen[3] follow the order of the requests
  // above.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.Method, "POST");
  EXPECT_EQ(seen[0].Body, raw.Body);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // In "a b&c" the space becomes + and the & becomes %26, so it can't be taken for a field
  // separator. Each Chinese character is three UTF-8 bytes and so three escapes.
  EXPECT_EQ(seen[1].Body, "q=a+b%26c&%E5%90%8D=%E5%80%BC");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The boundary's value isn't known to the test, so only the start is compared. value_or turns a
  // missing header into a failed check instead of an exception.
  EXPECT_EQ(seen[2].Header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0),
            0u);
  EXPECT_NE(seen[2].Body.find(R"(name="file"; filename="a.png")"), std::string::npos);
  EXPECT_NE(seen[2].Body.find("Content-Type: image/png\r\n\r\nPNGDATA\r\n"), std::string::npos);
  EXPECT_NE(seen[2].Body.find("name=\"field\"\r\n\r\nv\r\n"), std::string::npos);
  EXPECT_EQ(seen[3].Body, "");
}

TEST(Http, RedirectsAreFollowedUnlessTurnedOff) {
  HttpServer server;
  server.Route("/old", HttpReply{302, {{"Location", "/new"}, {"X-Hop", "old"}}, ""});
  server.Route("/new", HttpReply{200, {{"X-Hop", "new"}}, "moved here"});

  auto [rsp, err] = run(Get(server.Url("/old")));
  ASSERT_FALSE(err) << err->Text;
  EXPECT_EQ(rsp.Status, 200);
  EXPECT_EQ(rsp.Body, "moved here");
  // Url is the address that finally answered, with the relative Location resolved against the
  // server.
  EXPECT_EQ(rsp.Url, server.Url("/new"));
  // Only the final response's headers are kept.
  EXPECT_EQ(rsp.Header("X-Hop"), "new");
  EXPECT_EQ(server.Requests("/new").size(), 1u);

  Request stay;
  stay.Url = server.Url("/old");
  stay.FollowRedirects = false;
  auto [r2, e2] = run(Do(stay));
  ASSERT_FALSE(e2) << e2->Text;
  EXPECT_EQ(r2.Status, 302);
  EXPECT_EQ(r2.Header("Location"), "/new");
  // The count is still 1 from the first request, so the second did not go on to /new.
  EXPECT_EQ(server.Requests("/new").size(), 1u);
}

TEST(Http, AnErrorStatusIsAResponseNotAnError) {
  HttpServer server;
  auto [rsp, err] = run(Get(server.Url("/nowhere")));
  EXPECT_FALSE(err);
  EXPECT_EQ(rsp.Status, 404);
  EXPECT_EQ(rsp.Body, "not found");
}

TEST(Http, FailuresComeBackAsErrorTexts) {
  HttpServer server;
  HttpReply stall;
  stall.Stall = true;
  server.Route("/stall", stall);
  server.Route("/big", HttpReply{200, {}, std::string(4096, 'b')});

  Request slow;
  slow.Url = server.Url("/stall");
  slow.Timeout = 200ms;
  Request big;
  big.Url = server.Url("/big");
  big.MaxBody = 1000;
  Request refused;
  refused.Url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  // A URL taken from a message must not read the local disk.
  vantle::testing::TempDir dir;
  dir.Write("secret.txt", "secret");
  Request local;
  local.Url = "file://" + (dir.Path() / "secret.txt").string();
  Request malformed;
  malformed.Url = "http://[::1";

  // Cases hold references; the requests above are locals that outlive the loop.
  struct Case {
    const char* name;
    const Request& request;
  };
  for (const Case& c :
       {Case{"time-out", slow}, Case{"body too large", big}, Case{"refused", refused},
        Case{"file scheme", local}, Case{"malformed url", malformed}}) {
    auto [rsp, err] = run(Do(c.request));
    ASSERT_TRUE(err) << c.name;
    // rfind at position 0 tests for a prefix. "http: " is six characters, so a size above 6 means
    // that a reason follows it.
    EXPECT_EQ(err->Text.rfind("http: ", 0), 0u) << c.name << ": " << err->Text;
    EXPECT_GT(err->Text.size(), 6u) << c.name;
    EXPECT_EQ(rsp.Body.find("secret"), std::string::npos) << c.name;
  }
}

// Every request has a body limit: kDefaultMaxBody unless it sets its own.
// A body over it is an error and is dropped whole.
TEST(Http, ABodyOverTheLimitIsAnErrorWhetherTheRequestSetsOneOrNot) {
  HttpServer server;
  // One byte past the limit, while /limit is exactly at it and must pass: the limit is inclusive.
  const std::string big(vantle::net::kDefaultMaxBody + 1, 'b');
  server.Route("/big", HttpReply{200, {}, big});
  HttpReply chunked{200, {}, big};
  // A chunked reply announces no length, so the excess can only be noticed while the body arrives.
  chunked.Chunked = true;
  server.Route("/chunked", chunked);
  server.Route("/limit", HttpReply{200, {}, std::string(vantle::net::kDefaultMaxBody, 'l')});

  for (const char* path : {"/big", "/chunked"}) {
    auto [rsp, err] = run(Get(server.Url(path)));
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->Text, "http: the body exceeds 4194304 bytes") << path;
    EXPECT_TRUE(rsp.Body.empty()) << path;
  }
  auto [atLimit, limitErr] = run(Get(server.Url("/limit")));
  EXPECT_FALSE(limitErr);
  EXPECT_EQ(atLimit.Body.size(), vantle::net::kDefaultMaxBody);

  // A request that sets a limit of its own keeps it, larger or smaller.
  Request larger;
  larger.Url = server.Url("/big");
  // 8u << 20 is 8388608, above the 4194305 bytes that the default limit refused.
  larger.MaxBody = 8u << 20;
  auto [rsp, err] = run(Do(larger));
  EXPECT_FALSE(err);
  EXPECT_EQ(rsp.Body.size(), big.size());
}

// Bodies gather in blocks: every byte comes back in its place whatever the
// size, at and around a block's edge, sent whole or in chunks.
TEST(Http, BodiesOfAnySizeComeBackWhole) {
  HttpServer server;
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 300001};
  for (std::size_t size : sizes) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    server.Route("/" + std::to_string(size), HttpReply{200, {}, body});
    HttpReply chunked{200, {}, body};
    chunked.Chunked = true;
    server.Route("/chunked" + std::to_string(size), chunked);
    for (const std::string path : {"/" + std::to_string(size), "/chunked" + std::to_string(size)}) {
      auto [rsp, err] = run(Get(server.Url(path)));
      ASSERT_FALSE(err) << path << ": " << err->Text;
      EXPECT_EQ(rsp.Body.size(), size) << path;
      EXPECT_TRUE(rsp.Body == body) << path;
    }
  }
}

TEST(Http, ConnectToReachesAFixedAddressWithTheUrlsHost) {
  HttpServer server;
  server.Route("/x", HttpReply{200, {}, "fixed"});
  Request req;
  // Names under .invalid don't resolve, so an answer proves that the connection went to ConnectTo.
  // The Host header must still carry the URL's name, without the other port.
  req.Url = "http://music.example.invalid/x";
  req.ConnectTo = "127.0.0.1:" + std::to_string(server.Port());
  auto [rsp, err] = run(Do(req));
  ASSERT_FALSE(err) << err->Text;
  EXPECT_EQ(rsp.Body, "fixed");
  auto seen = server.Requests("/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "music.example.invalid");
}

// The environment's proxy serves the web; loopback is reached directly, and
// an explicit proxy overrides the environment.
TEST(Http, EnvironmentProxyIsNotUsedForLoopback) {
  HttpServer server;
  server.Route("/direct", HttpReply{200, {}, "direct"});
  // A request sent through this proxy fails, so a good answer means that the proxy was bypassed.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  auto [rsp, err] = run(Get(server.Url("/direct")));

  Request viaDead;
  viaDead.Url = server.Url("/direct");
  viaDead.Proxy = dead;
  auto [r2, e2] = run(Do(viaDead));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");

  // The checks wait until the variables are unset: a failed ASSERT returns from the test and would
  // leave the dead proxy in the environment for later ones.
  ASSERT_FALSE(err) << err->Text;
  EXPECT_EQ(rsp.Body, "direct");
  EXPECT_TRUE(e2);
}

TEST(Http, Escaping) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"AZaz09-_.~", "AZaz09-_.~"}, Case{"a b", "a+b"},
        Case{"a+b=c&d/e?", "a%2Bb%3Dc%26d%2Fe%3F"}, Case{"%", "%25"}, Case{"歌", "%E6%AD%8C"}}) {
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
  }
  EXPECT_EQ(FormEncode({}), "");
  // An empty key or value keeps its "=", and the pairs stay in the order given.
  EXPECT_EQ(FormEncode({{"k", ""}, {"", "v"}, {"a b", "c"}}), "k=&=v&a+b=c");
}

}  // namespace
}  // namespace vantle::net

namespace vantle::net {
namespace {

TEST(Https, TheExtraRootsAreTrustedBesideTheSystems) {
  TestCa ca;
  HttpServer server(ca.Issue());
  server.Route("/x", HttpReply{200, {}, "secure"});
  ASSERT_EQ(server.Url("/x").substr(0, 8), "https://");

  {
    ScopedOptions options({.CaFile = ca.CaFile()});
    EXPECT_EQ(CaFile(), ca.CaFile());
    // The default certificate has to cover both the address and the name.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto [rsp, err] = run(Get(server.Url("/x", host)));
      EXPECT_FALSE(err) << host << ": " << err->Text;
      EXPECT_EQ(rsp.Status, 200) << host;
      EXPECT_EQ(rsp.Body, "secure") << host;
    }
  }
  // Without them the test CA is unknown. Another server: the client keeps
  // the connection it verified above and would reuse it.
  HttpServer fresh(ca.Issue());
  fresh.Route("/x", HttpReply{200, {}, "secure"});
  auto [rsp, err] = run(Get(fresh.Url("/x")));
  ASSERT_TRUE(err);
  // Status stays 0 when no response was received.
  EXPECT_EQ(rsp.Status, 0);
  EXPECT_NE(err->Text.find("certificate"), std::string::npos) << err->Text;
}

TEST(Https, ACertificateForAnotherNameIsRefused) {
  TestCa ca;
  HttpServer server(ca.Issue({"other.example"}));
  server.Route("/x", HttpReply{200, {}, "secure"});
  // The CA is trusted here, so the name is the only reason left to refuse.
  ScopedOptions options({.CaFile = ca.CaFile()});
  auto [rsp, err] = run(Get(server.Url("/x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(rsp.Status, 0);
  // The refusal must come before the request is sent, so the server records nothing.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Http, ARequestWithoutATimeOutTakesTheConfiguredOne) {
  HttpServer server;
  HttpReply stall;
  stall.Stall = true;
  server.Route("/stall", stall);
  ScopedOptions options({.Timeout = std::chrono::seconds(1), .CaFile = ""});
  auto [rsp, err] = run(Get(server.Url("/stall")));
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text.find("Timeout"), std::string::npos) << err->Text;
}

TEST(HttpSettings, TheCaFileMustHoldACertificate) {
  TestCa ca;
  vantle::testing::TempDir dir;
  dir.Write("empty.pem", "");
  // A private key is PEM too, so well-formed PEM is not enough: the file must hold a certificate.
  // Empty and missing files give false as well.
  dir.Write("key.pem", ca.Issue().KeyPem);
  EXPECT_TRUE(HoldsCertificates(ca.CaFile()));
  EXPECT_FALSE(HoldsCertificates((dir.Path() / "empty.pem").string()));
  EXPECT_FALSE(HoldsCertificates((dir.Path() / "key.pem").string()));
  EXPECT_FALSE(HoldsCertificates((dir.Path() / "missing.pem").string()));
}

}  // namespace
}  // namespace vantle::net
