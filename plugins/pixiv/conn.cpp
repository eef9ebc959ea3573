#include "plugins/pixiv/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "vantle/driver/beast.h"

namespace pixiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vantle::Error;
using vantle::MaybeError;
using Stream = beast::ssl_stream<beast::tcp_stream>;

// Far above any answer header of the service, small for the board.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The server name sent on a connection to a fixed address.
constexpr char kHiddenName[] = "-";

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Target {
  std::string Host;  // without brackets
  std::string Port = "443";
  std::string HostHeader;  // as the URL writes it
  std::string Path;        // path and query
  bool IpLiteral = false;
};

bool digitsOnly(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Target> parseUrl(std::string_view url, std::string& error) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) {
    error = "pixiv: only https:// addresses are fetched";
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  Target t;
  t.HostHeader = std::string(authority);
  t.Path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) host = {};
    port = close == std::string_view::npos ? "" : host.substr(close + 1);
    host = close == std::string_view::npos ? "" : host.substr(1, close - 1);
    t.IpLiteral = true;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    if (!port.starts_with(':') || !digitsOnly(port.substr(1))) host = {};
    port.remove_prefix(1);
    t.Port = std::string(port);
  }
  if (host.empty() || host.find('@') != std::string_view::npos) {
    error = "pixiv: the address has no valid host";
    return std::nullopt;
  }
  t.Host = std::string(host);
  error_code ec;
  if (!t.IpLiteral) t.IpLiteral = (asio::ip::make_address_v4(t.Host, ec), !ec);
  return t;
}

std::optional<tcp::endpoint> parseAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!digitsOnly(port) || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  error_code bad;
  auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(value));
}

std::string describe(std::string_view step, const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return "pixiv: " + std::string(step) + ": timed out";
  }
  return "pixiv: " + std::string(step) + ": " + ec.message();
}

// What the caller does once the status is known: read the body into the
// parser, or stop there.
enum class Next { kReadBody, kStop };

template <class Body, class OnHeader>
asio::awaitable<MaybeError> exchange(const Fetch& fetch, const Target& target,
                                     asio::ssl::context& tls, http::response_parser<Body>& parser,
                                     OnHeader& onHeader,
                                     std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  Stream stream(ex, tls);
  beast::get_lowest_layer(stream).expires_at(deadline);

  if (!fetch.ConnectTo.empty()) {
    auto at = parseAddress(fetch.ConnectTo);
    if (!at) co_return Error{"pixiv: the fixed address is not IPv4:port"};
    co_await beast::get_lowest_layer(stream).async_connect(*at, withError(ec));
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer limit(ex, deadline);
    limit.async_wait([&resolver](error_code e) {
      if (!e) resolver.cancel();
    });
    auto found = co_await resolver.async_resolve(target.Host, target.Port, withError(ec));
    limit.cancel();
    if (ec) co_return Error{describe("resolve " + target.Host, ec)};
    co_await beast::get_lowest_layer(stream).async_connect(found, withError(ec));
  }
  if (ec) co_return Error{describe("connect", ec)};

  SSL* ssl = stream.native_handle();
  // A fixed address hides the name; otherwise the server gets the usual one
  // (none for an address, as browsers do).
  const bool hidden = !fetch.ConnectTo.empty();
  if (hidden || !target.IpLiteral) {
    const std::string& name = hidden ? std::string(kHiddenName) : target.Host;
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      ERR_clear_error();
      co_return Error{"pixiv: tls: cannot set the server name"};
    }
  }
  // Whatever name was sent, the certificate must be the URL host's.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const bool named = target.IpLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, target.Host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, target.Host.c_str(), 0);
  if (!named) {
    ERR_clear_error();
    co_return Error{"pixiv: tls: cannot check the host name"};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  stream.set_verify_mode(asio::ssl::verify_peer);
  co_await stream.async_handshake(asio::ssl::stream_base::client, withError(ec));
  if (ec) {
    ERR_clear_error();
    co_return Error{describe("tls", ec)};
  }

  http::request<http::empty_body> req(http::verb::get, target.Path, 11);
  for (const auto& [name, value] : fetch.Headers) req.insert(name, value);
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, target.HostHeader);
  if (req.find(http::field::connection) == req.end()) req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, withError(ec));
  if (ec) co_return Error{describe("send", ec)};

  beast::flat_buffer buffer;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(fetch.MaxBody != 0 ? fetch.MaxBody : std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(stream, buffer, parser, withError(ec));
  if (ec) co_return Error{describe("read", ec)};
  auto [next, refused] = onHeader(parser.get().result_int());
  if (refused || next == Next::kStop) co_return refused;
  co_await http::async_read(stream, buffer, parser, withError(ec));
  if (ec == http::error::body_limit) {
    co_return Error{"pixiv: the body exceeds " + std::to_string(fetch.MaxBody) + " bytes"};
  }
  if (ec) co_return Error{describe("read", ec)};
  // The answer is whole; the connection is not reused, so no TLS goodbye.
  co_return std::nullopt;
}

template <class Body, class OnHeader>
MaybeError run(const Fetch& fetch, http::response_parser<Body>& parser, OnHeader onHeader) {
  std::string error;
  auto target = parseUrl(fetch.Url, error);
  if (!target) return Error{error};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(vantle::net::Timeout());

  asio::ssl::context tls(asio::ssl::context::tls_client);
  error_code ec;
  tls.set_default_verify_paths(ec);
  const std::string extra = vantle::net::CaFile();
  if (!extra.empty() &&
      SSL_CTX_load_verify_locations(tls.native_handle(), extra.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return Error{"pixiv: tls: cannot read the trusted roots"};
  }

  asio::io_context io;
  MaybeError result = Error{"pixiv: the exchange did not finish"};
  asio::co_spawn(io, exchange(fetch, *target, tls, parser, onHeader, deadline),
                 [&result](std::exception_ptr failure, MaybeError r) {
                   result =
                       failure ? MaybeError(Error{"pixiv: the exchange failed"}) : std::move(r);
                 });
  io.run();
  return result;
}

}  // namespace

bool IsAddress(std::string_view address) { return parseAddress(address).has_value(); }

std::pair<Fetched, MaybeError> FetchText(const Fetch& fetch) {
  Fetched out;
  try {
    http::response_parser<http::string_body> parser;
    MaybeError error = run(fetch, parser, [&out](unsigned status) {
      out.Status = status;
      return std::pair<Next, MaybeError>{Next::kReadBody, std::nullopt};
    });
    out.Body = std::move(parser.get().body());
    return {std::move(out), std::move(error)};
  } catch (const std::exception& e) {
    return {std::move(out), Error{std::string("pixiv: ") + e.what()}};
  }
}

std::pair<long, MaybeError> FetchToFile(const Fetch& fetch, const std::string& path) {
  long status = 0;
  bool opened = false;
  MaybeError error;
  try {
    http::response_parser<http::file_body> parser;
    error = run(fetch, parser, [&](unsigned s) {
      status = s;
      if (s != 200) return std::pair<Next, MaybeError>{Next::kStop, std::nullopt};
      error_code ec;
      parser.get().body().open(path.c_str(), beast::file_mode::write, ec);
      if (ec)
        return std::pair<Next, MaybeError>{Next::kStop,
                                           Error{"open " + path + ": " + ec.message()}};
      opened = true;
      return std::pair<Next, MaybeError>{Next::kReadBody, std::nullopt};
    });
    if (opened) {
      error_code ec;
      parser.get().body().file().close(ec);
      if (ec && !error) error = Error{"write " + path + ": " + ec.message()};
    }
  } catch (const std::exception& e) {
    error = Error{std::string("pixiv: ") + e.what()};
  }
  if (opened && (error || status != 200)) std::remove(path.c_str());
  return {status, std::move(error)};
}

}  // namespace pixiv
