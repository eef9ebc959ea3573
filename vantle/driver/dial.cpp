#include "vantle/driver/dial.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "vantle/driver/beast.h"
// After beast.h, for the same reason.
#include <boost/beast/core/detail/base64.hpp>

#include "vantle/text/text.h"

namespace vantle::driver {
namespace {

std::string lower(std::string_view s) { return text::ToLowerAscii(s); }

bool allDigits(std::string_view s) {
  // Empty text is refused too, which makes "host:" malformed rather than an address without a
  // port.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". False on a malformed
// authority.
bool splitHostPort(std::string_view authority, std::string& host, std::string& port) {
  // An empty port after success means that none was given, and the callers then fill in their
  // default. After false, host and port may hold partial text.
  port.clear();
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so host becomes "::1" and rest is ":8080".
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return !host.empty();
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return !host.empty() && allDigits(port);
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    return !host.empty();
  }
  host = std::string(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  // An IPv6 address without brackets is refused here: "::1" splits at its last colon into host ":"
  // and port "1", and the host still has a colon.
  return !host.empty() && allDigits(port) && host.find(':') == std::string::npos;
}

bool isLoopback(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // This only parses a literal address and looks nothing up, so other host names end as not
  // loopback.
  auto ip = boost::asio::ip::make_address(h, ec);
  return !ec && ip.is_loopback();
}

// One NO_PROXY entry: "*", an address, a CIDR block, or a domain that covers
// itself and its subdomains (".example.com" covers the subdomains only); each
// optionally with ":port".
bool covers(std::string_view entry, const WSAddress& address) {
  std::string e = lower(entry);
  if (e == "*") return true;
  std::string host = lower(address.Host);
  boost::system::error_code ec;
  if (auto slash = e.find('/'); slash != std::string::npos) {
    auto ip = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (ip.is_v4()) {
      auto net = boost::asio::ip::make_network_v4(e, ec);
      return !ec && boost::asio::ip::network_v4(ip.to_v4(), net.prefix_length()).canonical() ==
                        net.canonical();
    }
    auto net = boost::asio::ip::make_network_v6(e, ec);
    if (ec) return false;
    return boost::asio::ip::network_v6(ip.to_v6(), net.prefix_length()).canonical() ==
           net.canonical();
  }
  std::string entryHost, entryPort;
  if (!splitHostPort(e, entryHost, entryPort)) return false;
  if (!entryPort.empty() && entryPort != address.Port) return false;
  // splitHostPort refuses an empty host, so front() has a character to read.
  if (entryHost.front() == '.') return host.ends_with(entryHost);
  // The added dot keeps "example.com" from covering "notexample.com".
  return host == entryHost || host.ends_with("." + entryHost);
}

std::string base64(std::string_view in) {
  namespace base64 = boost::beast::detail::base64;
  std::string out(base64::encoded_size(in.size()), '\0');
  // encode returns the number of characters written, which becomes the final length.
  out.resize(base64::encode(out.data(), in.data(), in.size()));
  return out;
}

std::optional<std::string> firstSet(GetEnv env, const char* upper, const char* lowerName) {
  // A variable set to nothing counts as unset, so the lower-case name still gets its turn.
  if (auto v = env(upper); v && !v->empty()) return v;
  if (auto v = env(lowerName); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::string WSAddress::HostHeader() const {
  // Host is kept without brackets, and a colon in it marks IPv6: "::1" with port 8443 becomes
  // "[::1]:8443".
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port == (Tls ? "443" : "80")) return host;
  return host + ":" + Port;
}

std::optional<WSAddress> ParseWSAddress(std::string_view url, std::string& error) {
  WSAddress out;
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : lower(url.substr(0, sep));
  if (scheme == "ws") {
    out.Tls = false;
  } else if (scheme == "wss") {
    out.Tls = true;
  } else {
    error = "malformed ws or wss URL";
    return std::nullopt;
  }
  // sep is a real position here, since a url without "://" has an empty scheme and has already
  // been turned away.
  std::string_view rest = url.substr(sep + 3);
  auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  // The last '@' ends the user information, so a password may itself contain one. It must go
  // before the split, which would trip over its colon.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!splitHostPort(authority, out.Host, out.Port)) {
    error = "malformed ws or wss URL";
    return std::nullopt;
  }
  if (out.Port.empty()) out.Port = out.Tls ? "443" : "80";
  std::string_view target = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  // A fragment is not part of an HTTP request target.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.Target = std::string(target);
  // A query directly after the authority needs a path before it: "?x=1" becomes "/?x=1", and
  // nothing at all becomes "/".
  if (out.Target.empty() || out.Target.front() == '?') out.Target.insert(0, "/");
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  auto sep = url.find("://");
  std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  // min turns npos, for an address that ends with its authority, into the full length. The search
  // for '@' stays inside these bounds: "u:p@h/a@b" becomes "h/a@b", with the '@' of the path kept.
  std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + std::string(url.substr(begin + at + 1));
}

namespace {

// A query parameter's name as a server reads it: %XX decoded, "+" a space,
// in lower case.
std::string decodedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
      i += 2;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return lower(out);
}

bool secretName(std::string_view name) {
  const std::string n = decodedName(name);
  for (const char* word : {"token", "key", "secret", "password", "passwd"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

// The parameters of a query or fragment, each secret value masked.
std::string maskParameters(std::string_view params) {
  std::string out;
  out.reserve(params.size());
  for (;;) {
    std::size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && secretName(param.substr(0, eq))) {
      out += param.substr(0, eq + 1);
      out += "***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    params.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string ShownUrl(std::string_view url) {
  const std::string plain = WithoutUserInfo(url);
  std::string_view rest = plain;
  std::size_t question = rest.find_first_of("?#");
  if (question == std::string_view::npos) return plain;
  std::string out(rest.substr(0, question + 1));
  rest.remove_prefix(question + 1);
  if (plain[question] == '?') {
    std::size_t hash = rest.find('#');
    out += maskParameters(rest.substr(0, hash));
    if (hash == std::string_view::npos) return out;
    out += '#';
    rest.remove_prefix(hash + 1);
  }
  out += maskParameters(rest);
  return out;
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<ProxyAddress> ProxyFor(const WSAddress& address, std::string& error, GetEnv env) {
  if (isLoopback(address.Host)) return std::nullopt;
  auto proxy = address.Tls ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                           : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  if (auto noProxy = firstSet(env, "NO_PROXY", "no_proxy")) {
    std::string_view list = *noProxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      // Without a further comma the count is npos, which takes the whole remainder as the last
      // entry.
      std::string_view entry = list.substr(0, comma);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (!entry.empty() && covers(entry, address)) return std::nullopt;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  std::string_view p = *proxy;
  // The scheme may be left out: "host:3128" is read as an HTTP proxy.
  if (auto sep = p.find("://"); sep != std::string_view::npos) {
    if (lower(p.substr(0, sep)) != "http") {
      error = "unsupported proxy scheme";
      return std::nullopt;
    }
    p.remove_prefix(sep + 3);
  }
  p = p.substr(0, p.find_first_of("/?#"));
  ProxyAddress out;
  if (auto at = p.rfind('@'); at != std::string_view::npos) {
    // The credentials are encoded and removed before the split, because "user:password" has a
    // colon of its own.
    out.Authorization = "Basic " + base64(p.substr(0, at));
    p.remove_prefix(at + 1);
  }
  if (!splitHostPort(p, out.Host, out.Port)) {
    error = "malformed proxy address";
    return std::nullopt;
  }
  if (out.Port.empty()) out.Port = "80";
  return out;
}

}  // namespace vantle::driver
