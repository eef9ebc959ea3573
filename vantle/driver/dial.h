// Addresses and proxies for dialling a websocket server. Plain values only,
// so they can be checked without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::driver {

struct WSAddress {
  bool Tls = false;                // wss://
  std::string Host;                // without brackets for IPv6
  std::string Port;                // the default of the scheme when the address has none
  std::string Target;              // path and query, "/" at least
  std::string HostHeader() const;  // host[:port], the port only when not the default
};

// Parses a ws:// or wss:// address; nothing (and why, in error) otherwise.
std::optional<WSAddress> ParseWSAddress(std::string_view url, std::string& error);

// The address as a log line may show it: without the user information of
// its authority ("user:password@"), which is never sent either.
std::string WithoutUserInfo(std::string_view url);

// The address as every log line and page shows it: without its user
// information, and with the value of each query (or fragment) parameter whose
// name says token, key, secret or password replaced by "***"
// ("?access_token=***"). The address dialled keeps them.
std::string ShownUrl(std::string_view url);

struct ProxyAddress {
  std::string Host;
  std::string Port;
  std::string Authorization;  // "Basic ..." when the proxy address had credentials
};

// Reads one environment variable, for tests to replace.
using GetEnv = std::optional<std::string> (*)(const char* name);
std::optional<std::string> ProcessEnv(const char* name);

// The proxy that the environment names for this address: HTTPS_PROXY (or
// https_proxy) for wss://, HTTP_PROXY (or http_proxy) for ws://, none when
// NO_PROXY (or no_proxy) covers the host, and never for a loopback host.
// Fails (with error set) on a proxy address that is not http://.
std::optional<ProxyAddress> ProxyFor(const WSAddress& address, std::string& error,
                                     GetEnv env = ProcessEnv);

}  // namespace vantle::driver
