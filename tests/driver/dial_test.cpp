#include "vantle/driver/dial.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vantle::driver {
namespace {

TEST(ParseWSAddress, ReadsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:6700/", false, "127.0.0.1", "6700", "/", "127.0.0.1:6700"},
      {"ws://127.0.0.1:6700", false, "127.0.0.1", "6700", "/", "127.0.0.1:6700"},
      {"wss://bot.example.org/onebot?x=1#frag", true, "bot.example.org", "443", "/onebot?x=1",
       "bot.example.org"},
      {"WS://Host:80?q", false, "Host", "80", "/?q", "Host"},
      {"ws://[::1]:6700/ws", false, "::1", "6700", "/ws", "[::1]:6700"},
      {"wss://user:pw@host:8443/", true, "host", "8443", "/", "host:8443"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto a = ParseWSAddress(c.url, error);
    ASSERT_TRUE(a) << c.url << ": " << error;
    EXPECT_EQ(a->Tls, c.tls) << c.url;
    EXPECT_EQ(a->Host, c.host) << c.url;
    EXPECT_EQ(a->Port, c.port) << c.url;
    EXPECT_EQ(a->Target, c.target) << c.url;
    EXPECT_EQ(a->HostHeader(), c.hostHeader) << c.url;
  }
}

TEST(WithoutUserInfo, DropsOnlyTheUserInformationOfTheAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://user:secret@host/", "ws://host/"},
      {"wss://user:se@cret@bot.lan:8443/ws?x=1", "wss://bot.lan:8443/ws?x=1"},
      {"ws://token@[::1]:6700", "ws://[::1]:6700"},
      {"ws://127.0.0.1:6700/", "ws://127.0.0.1:6700/"},
      // An "@" after the authority is no user information.
      {"ws://host/path@x?mail=a@b#c@d", "ws://host/path@x?mail=a@b#c@d"},
      {"ws://host?u@v", "ws://host?u@v"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(WithoutUserInfo(url), shown) << url;
}

// What the log and the pages show: no password, and no value of a query
// parameter that names a secret, however the name is written.
TEST(ShownUrl, HidesTheUserInformationAndSecretQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://127.0.0.1:6700/?access_token=s3cr3t", "ws://127.0.0.1:6700/?access_token=***"},
      {"ws://u:pw@host/ws?x=1&access_token=s3cr3t&y=2#f",
       "ws://host/ws?x=1&access_token=***&y=2#f"},
      {"wss://host?Token=a&apiKey=b&client_secret=c&PASSWORD=d&passwd=e",
       "wss://host?Token=***&apiKey=***&client_secret=***&PASSWORD=***&passwd=***"},
      // A name written with escapes is the name the server reads.
      {"ws://host/?access%5Ftoken=s3cr3t&%74oken=t", "ws://host/?access%5Ftoken=***&%74oken=***"},
      {"ws://host/#access_token=s3cr3t", "ws://host/#access_token=***"},
      {"ws://host/?a=1#token=s3cr3t&b", "ws://host/?a=1#token=***&b"},
      // Other parameters, and a secret's name without a value, stay.
      {"ws://host/?self=10000&role=universal", "ws://host/?self=10000&role=universal"},
      {"ws://host/?access_token=&token", "ws://host/?access_token=&token"},
      {"ws://host/token/?q", "ws://host/token/?q"},
      {"ws://host/", "ws://host/"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ShownUrl(url), shown) << url;
}

// A refusal has two parts: no address comes back, and error holds a text. The last address fails
// because bare colons in a host need brackets.
TEST(ParseWSAddress, RejectsWhatIsNotAWebsocketAddress) {
  for (const char* url : {"", "127.0.0.1:6700", "http://host/", "ws://", "ws://:6700/",
                          "ws://host:port/", "ws://[::1/", "ws://a:b:c/"}) {
    std::string error;
    EXPECT_FALSE(ParseWSAddress(url, error)) << url;
    EXPECT_FALSE(error.empty()) << url;
  }
}

// Held outside the tests because lookup, a plain function, cannot capture a map. It must point at
// a living map before lookup runs.
std::map<std::string, std::string>* fakeEnv = nullptr;
std::optional<std::string> lookup(const char* name) {
  auto it = fakeEnv->find(name);
  if (it == fakeEnv->end()) return std::nullopt;
  return it->second;
}

struct ProxyCase {
  const char* url;
  std::map<std::string, std::string> env;
  const char* proxyHostPort;  // nullptr: no proxy
  const char* authorization = "";
};

TEST(ProxyFor, FollowsTheEnvironmentAndNeverProxiesLoopback) {
  const std::map<std::string, std::string> http = {{"HTTP_PROXY", "http://proxy:3128"}};
  const ProxyCase cases[] = {
      {"ws://bot.lan:6700/", {}, nullptr},
      {"ws://bot.lan:6700/", http, "proxy:3128"},
      {"ws://bot.lan:6700/", {{"http_proxy", "proxy:8080"}}, "proxy:8080"},
      {"ws://bot.lan:6700/", {{"http_proxy", "http://proxy"}}, "proxy:80"},
      {"ws://bot.lan:6700/", {{"HTTP_PROXY", "http://u:p@proxy:1"}}, "proxy:1", "Basic dTpw"},
      {"wss://bot.lan/", http, nullptr},
      {"wss://bot.lan/", {{"HTTPS_PROXY", "http://tls-proxy:3128"}}, "tls-proxy:3128"},
      {"ws://127.0.0.1:6700/", http, nullptr},
      {"ws://127.8.9.10:6700/", http, nullptr},
      {"ws://localhost:6700/", http, nullptr},
      {"ws://[::1]:6700/", http, nullptr},
      {"ws://bot.lan:6700/", {{"HTTP_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}}, nullptr},
      {"ws://bot.lan:6700/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "x, bot.lan"}}, nullptr},
      {"ws://a.bot.lan/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "bot.lan"}}, nullptr},
      {"ws://bot.lan/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".bot.lan"}}, "p:1"},
      {"ws://a.bot.lan/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".bot.lan"}}, nullptr},
      {"ws://notbot.lan/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "bot.lan"}}, "p:1"},
      {"ws://bot.lan:6700/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "bot.lan:6700"}}, nullptr},
      {"ws://bot.lan:6701/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "bot.lan:6700"}}, "p:1"},
      {"ws://10.1.2.3/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, nullptr},
      {"ws://11.1.2.3/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "p:1"},
  };
  for (const ProxyCase& c : cases) {
    // A copy, as c is const and fakeEnv points to a mutable map; it lives until the pass ends,
    // after the last lookup.
    auto env = c.env;
    fakeEnv = &env;
    std::string error;
    auto address = ParseWSAddress(c.url, error);
    ASSERT_TRUE(address) << c.url;
    auto proxy = ProxyFor(*address, error, lookup);
    // An empty error tells "no proxy wanted" from "proxy unusable", as both give an empty result.
    EXPECT_EQ(error, "") << c.url;
    if (c.proxyHostPort == nullptr) {
      EXPECT_FALSE(proxy) << c.url << " went through " << proxy->Host;
      continue;
    }
    ASSERT_TRUE(proxy) << c.url;
    EXPECT_EQ(proxy->Host + ":" + proxy->Port, c.proxyHostPort) << c.url;
    EXPECT_EQ(proxy->Authorization, c.authorization) << c.url;
  }
}

TEST(ProxyFor, ReportsAProxyItCannotUse) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "socks5://proxy:1080"}};
  fakeEnv = &env;
  std::string error;
  auto address = ParseWSAddress("ws://bot.lan/", error);
  EXPECT_FALSE(ProxyFor(*address, error, lookup));
  EXPECT_EQ(error, "unsupported proxy scheme");
}

}  // namespace
}  // namespace vantle::driver
