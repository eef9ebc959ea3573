#include "plugins/pixiv/conn.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "vantle/loop_io.h"
#include "vantle/driver/beast.h"
#include "vantle/tls/tls.h"

namespace pixiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vantle::Error;
using vantle::MaybeError;

// Far above any answer header of the service, small for the board.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The server name sent on a connection to a fixed address.
constexpr char kHiddenName[] = "-";

// Makes an awaited operation store its error in ec instead of throwing, so each step must test ec
// before the next one overwrites it.
auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The parts of a URL in the forms the connection needs: Host for lookup and certificate check,
// HostHeader unchanged for the request.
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

// After the scheme, "example.org:8443/a?b=1#c" gives Host "example.org", Port "8443", HostHeader
// "example.org:8443" and Path "/a?b=1". On failure error is set and nothing is returned.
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
  // A request path must begin with a slash, so an address without a path gets "/" and one with
  // only a query, such as "?x=1", becomes "/?x=1".
  t.Path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons itself, so the port is looked for only behind the closing
  // bracket. Without that bracket the host stays empty and is refused below.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) host = {};
    port = close == std::string_view::npos ? "" : host.substr(close + 1);
    host = close == std::string_view::npos ? "" : host.substr(1, close - 1);
    t.IpLiteral = true;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port keeps its colon here, as in the bracket case, so that one check below can tell
    // ":8443" from stray text after a bracket.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // An emptied host is the mark for a bad port: "example.org:" and "example.org:8x" both end in
    // the host error below.
    if (!port.starts_with(':') || !digitsOnly(port.substr(1))) host = {};
    port.remove_prefix(1);
    t.Port = std::string(port);
  }
  // An "@" would mean user information before the host, which is not supported.
  if (host.empty() || host.find('@') != std::string_view::npos) {
    error = "pixiv: the address has no valid host";
    return std::nullopt;
  }
  t.Host = std::string(host);
  error_code ec;
  // The comma expression parses for the sake of ec alone: no error means the host is an IPv4
  // address. Bracketed hosts were marked earlier.
  if (!t.IpLiteral) t.IpLiteral = (asio::ip::make_address_v4(t.Host, ec), !ec);
  return t;
}

// Accepts only a numeric IPv4 address with a port from 1 to 65535; host names, a missing port and
// port 0 or 70000 give nothing.
std::optional<tcp::endpoint> parseAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The digit test also rejects an empty port, and the end test a number followed by other text.
  if (!digitsOnly(port) || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  error_code bad;
  auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(value));
}

// One exchange's connection and what its time limit closes. Shared with the
// limit's handler, which may run after the exchange.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : timer(ex), resolver(ex), raw(ex) {}
  // The socket moves into the TLS stream midway, so the time limit must ask here for the one
  // currently in use.
  tcp::socket& socket() { return stream ? stream->next_layer() : raw; }
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket raw;  // until the TLS stream takes it
  std::optional<vantle::tls::Layer> stream;
  bool late = false;  // the time limit passed
};

// Closing the socket can surface as various errors, so the late flag takes precedence and the
// message says "timed out" whatever code the step reported.
std::string describe(std::string_view step, const error_code& ec, bool late) {
  if (late || ec == asio::error::operation_aborted) {
    return "pixiv: " + std::string(step) + ": timed out";
  }
  return "pixiv: " + std::string(step) + ": " + ec.message();
}

// What the caller does once the status is known: read the body into the
// parser, or stop there.
enum class Next { kReadBody, kStop };

// Connects, performs the TLS handshake, sends a GET and reads the answer, returning at the first
// step that fails. It sets no time limit itself: exchange interrupts it by closing what x holds,
// which makes the pending step fail.
template <class Body, class OnHeader>
asio::awaitable<MaybeError> steps(const Fetch& fetch, const Target& target,
                                  vantle::tls::Context& tls, http::response_parser<Body>& parser,
                                  OnHeader& onHeader, Exchange& x) {
  error_code ec;
  auto fail = [&x](std::string_view step, const error_code& e) {
    return Error{describe(step, e, x.late)};
  };
  if (!fetch.ConnectTo.empty()) {
    auto at = parseAddress(fetch.ConnectTo);
    if (!at) co_return Error{"pixiv: the fixed address is not IPv4:port"};
    // No name lookup takes place on this path, and the port of the URL is not used either.
    co_await x.raw.async_connect(*at, withError(ec));
  } else {
    auto found = co_await x.resolver.async_resolve(target.Host, target.Port, withError(ec));
    if (ec) co_return fail("resolve " + target.Host, ec);
    // Tries the resolved endpoints in turn until one accepts.
    co_await asio::async_connect(x.raw, found, withError(ec));
  }
  if (ec) co_return fail("connect", ec);

  // A fixed address hides the name; otherwise the server gets the usual one
  // (none for an address, as browsers do). Whatever name was sent, the
  // certificate must be the URL host's.
  const bool hidden = !fetch.ConnectTo.empty();
  // With ConnectTo set and a URL for example.org, ServerName is "-" while Host stays
  // "example.org", so the handshake does not name the host but the certificate is still checked
  // against it.
  vantle::tls::Peer peer;
  peer.ServerName = hidden ? kHiddenName : target.IpLiteral ? "" : target.Host;
  peer.Host = target.Host;
  peer.WholeLabelWildcards = true;
  std::string error;
  auto tlsStream = tls.NewStream(std::move(x.raw), peer, error);
  if (!tlsStream) co_return Error{"pixiv: tls: " + error};
  // Stored in x rather than in a local, so that the time limit's handler reaches the moved socket
  // through socket().
  vantle::tls::Layer& stream = x.stream.emplace(std::move(tlsStream));
  co_await stream.async_handshake(withError(ec));
  if (ec) co_return fail("tls", ec);

  http::request<http::empty_body> req(http::verb::get, target.Path, 11);
  for (const auto& [name, value] : fetch.Headers) req.insert(name, value);
  // Both defaults apply only when the caller's headers lack the field. The Host header keeps the
  // URL's spelling, with port and brackets, even when the connection goes to a fixed address.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, target.HostHeader);
  if (req.find(http::field::connection) == req.end()) req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, withError(ec));
  if (ec) co_return fail("send", ec);

  beast::flat_buffer buffer;
  parser.header_limit(kHeaderLimit);
  // A MaxBody of 0 means no limit. The parser has a default limit of its own, so the largest value
  // must be set explicitly.
  parser.body_limit(fetch.MaxBody != 0 ? fetch.MaxBody : std::numeric_limits<std::uint64_t>::max());
  // Only the header is read first, so that onHeader can judge the status, and open a file if need
  // be, before body bytes reach the parser.
  co_await http::async_read_header(stream, buffer, parser, withError(ec));
  if (ec) co_return fail("read", ec);
  auto [next, refused] = onHeader(parser.get().result_int());
  // A stop without an error is a normal end: refused is then empty and the caller judges by the
  // status.
  if (refused || next == Next::kStop) co_return refused;
  // Continues with the same buffer, which may already hold the start of the body.
  co_await http::async_read(stream, buffer, parser, withError(ec));
  if (ec == http::error::body_limit) {
    co_return Error{"pixiv: the body exceeds " + std::to_string(fetch.MaxBody) + " bytes"};
  }
  if (ec) co_return fail("read", ec);
  // The answer is whole; the connection is not reused, so no TLS goodbye.
  co_return std::nullopt;
}

// The whole exchange ends at the deadline: the resolver is stopped, or the
// socket closed, wherever it then is.
template <class Body, class OnHeader>
asio::awaitable<MaybeError> exchange(const Fetch& fetch, const Target& target,
                                     vantle::tls::Context& tls, http::response_parser<Body>& parser,
                                     OnHeader& onHeader,
                                     std::chrono::steady_clock::time_point deadline) {
  // Shared with the timer's handler, because cancelling does not recall a handler that is already
  // queued; it may still touch x after this coroutine has returned.
  auto x = std::make_shared<Exchange>(co_await asio::this_coro::executor);
  x->timer.expires_at(deadline);
  x->timer.async_wait([x](error_code e) {
    // An error here means the timer was cancelled because the exchange ended in time.
    if (e) return;
    // Set before the cancel and the close, so the step they interrupt is reported as timed out.
    x->late = true;
    x->resolver.cancel();
    error_code ignored;
    x->socket().close(ignored);
  });
  MaybeError result = co_await steps(fetch, target, tls, parser, onHeader, *x);
  x->timer.cancel();
  co_return result;
}

// Prepares a fetch and waits for its end. Failures before the connection, such as a bad URL or a
// missing TLS module, return without starting an exchange.
template <class Body, class OnHeader>
vantle::Task<MaybeError> run(const Fetch& fetch, http::response_parser<Body>& parser,
                             OnHeader onHeader) {
  std::string error;
  auto target = parseUrl(fetch.Url, error);
  if (!target) co_return Error{error};
  // Fixed once as a point in time, so slow early steps leave less for the later ones instead of
  // each step getting the full span.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(vantle::net::Timeout());

  const vantle::tls::Module* module = vantle::tls::Load();
  if (module == nullptr) co_return Error{"pixiv: tls: the TLS module cannot be loaded"};
  auto tls = module->NewClient(vantle::net::CaFile(), error);
  if (!tls) co_return Error{"pixiv: tls: " + error};

  // The exchange runs on the loop's own context; everything it refers to
  // lives in this frame, which waits for its end.
  vantle::Completion<MaybeError> finished(
      [&](vantle::Completion<MaybeError>::Deliver deliver) {
        // The lambda's references stay valid because run does not return before deliver has been
        // called, and that happens only when the exchange is over.
        asio::co_spawn(vantle::loop::Context(),
                       exchange(fetch, *target, *tls, parser, onHeader, deadline),
                       [deliver = std::move(deliver)](std::exception_ptr failure, MaybeError r) {
                         // An exception that leaves the coroutine arrives as failure and becomes
                         // an ordinary error, so the waiting side gets a result either way.
                         deliver(failure ? MaybeError(Error{"pixiv: the exchange failed"})
                                         : std::move(r));
                       });
      });
  co_return co_await finished;
}

}  // namespace

// Uses the same parser as steps, so an address accepted here is also accepted as ConnectTo.
bool IsAddress(std::string_view address) { return parseAddress(address).has_value(); }

// Reads the body whatever the status is, so the caller must check Status itself. A Status of 0
// means no answer header arrived.
vantle::Task<std::pair<Fetched, MaybeError>> FetchText(Fetch fetch) {
  Fetched out;
  MaybeError error;
  try {
    http::response_parser<http::string_body> parser;
    error = co_await run(fetch, parser, [&out](unsigned status) {
      out.Status = status;
      return std::pair<Next, MaybeError>{Next::kReadBody, std::nullopt};
    });
    // Runs after a failed exchange too, so the body may be partial when an error is returned.
    out.Body = std::move(parser.get().body());
  } catch (const std::exception& e) {
    error = Error{std::string("pixiv: ") + e.what()};
  }
  co_return std::pair<Fetched, MaybeError>{std::move(out), std::move(error)};
}

// Writes the body straight to path, and only for status 200. Another status returns without an
// error and leaves path untouched, so the caller must look at both values.
vantle::Task<std::pair<long, MaybeError>> FetchToFile(Fetch fetch, std::string path) {
  long status = 0;
  bool opened = false;
  MaybeError error;
  try {
    http::response_parser<http::file_body> parser;
    error = co_await run(fetch, parser, [&](unsigned s) {
      status = s;
      if (s != 200) return std::pair<Next, MaybeError>{Next::kStop, std::nullopt};
      error_code ec;
      // Opening truncates an existing file, which is why it waits until the status is known to be
      // 200.
      parser.get().body().open(path.c_str(), beast::file_mode::write, ec);
      if (ec)
        return std::pair<Next, MaybeError>{Next::kStop,
                                           Error{"open " + path + ": " + ec.message()}};
      opened = true;
      return std::pair<Next, MaybeError>{Next::kReadBody, std::nullopt};
    });
    if (opened) {
      error_code ec;
      // Closed explicitly because a write error may show up only now. An earlier error is kept, as
      // it names the cause.
      parser.get().body().file().close(ec);
      if (ec && !error) error = Error{"write " + path + ": " + ec.message()};
    }
  } catch (const std::exception& e) {
    error = Error{std::string("pixiv: ") + e.what()};
  }
  // Removes a partial file, but only if this call opened it; a file that was there before a failed
  // connection or a 404 survives.
  if (opened && (error || status != 200)) std::remove(path.c_str());
  co_return std::pair<long, MaybeError>{status, std::move(error)};
}

}  // namespace pixiv
