#include "vantle/driver/dialer.h"

#include "vantle/driver/beast.h"

namespace vantle::driver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;

namespace {

constexpr char kUserAgent[] = "Vantle/0.9.2";

}  // namespace

// One dial: the socket, then the stream being opened over it, and what
// cancels it when its time limit passes. Shared with the timer's handler,
// which may run after the dial.
struct DialState {
  explicit DialState(const net::any_io_executor& ex) : resolver(ex), timer(ex), raw(ex) {}
  tcp::socket* socket() {
    if (plain) return &beast::get_lowest_layer(*plain);
    if (tlsWS) return &beast::get_lowest_layer(*tlsWS);
    return &raw;
  }
  tcp::resolver resolver;
  net::steady_timer timer;
  tcp::socket raw;                 // until a stream takes it
  std::unique_ptr<PlainWS> plain;  // ws://
  std::unique_ptr<TlsWS> tlsWS;    // wss://
  bool timedOut = false;
};

namespace {

// The steps of one dial after the address was read; the time limit is the
// caller's.
awaitable<DialResult> dialSteps(const WSAddress& address, const std::optional<ProxyAddress>& proxy,
                                DialState& state, const std::string& accessToken,
                                std::chrono::milliseconds handshake, tls::Context* tlsClient) {
  error_code ec;
  tcp::socket& socket = state.raw;
  const std::string& host = proxy ? proxy->Host : address.Host;
  const std::string& port = proxy ? proxy->Port : address.Port;
  auto endpoints = co_await state.resolver.async_resolve(host, port, withError(ec));
  if (ec) co_return DialResult{nullptr, "dial tcp " + host + ":" + port + ": " + ec.message()};
  co_await net::async_connect(socket, endpoints, withError(ec));
  if (ec) co_return DialResult{nullptr, "dial tcp " + host + ":" + port + ": " + ec.message()};
  error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    std::string hostPort = address.Host.find(':') != std::string::npos
                               ? "[" + address.Host + "]:" + address.Port
                               : address.Host + ":" + address.Port;
    http::request<http::empty_body> req(http::verb::connect, hostPort, 11);
    req.set(http::field::host, hostPort);
    if (!proxy->Authorization.empty()) {
      req.set(http::field::proxy_authorization, proxy->Authorization);
    }
    co_await http::async_write(socket, req, withError(ec));
    if (ec) co_return DialResult{nullptr, "proxy: " + ec.message()};
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body: the tunnel follows
    co_await http::async_read_header(socket, buffer, parser, withError(ec));
    if (ec) co_return DialResult{nullptr, "proxy: " + ec.message()};
    if (parser.get().result_int() != 200) {
      co_return DialResult{nullptr, "proxy: " + std::to_string(parser.get().result_int()) + " " +
                                        std::string(parser.get().reason())};
    }
  }

  auto decorate = [&accessToken](websocket::request_type& req) {
    req.set("X-Client-Role", "Universal");
    req.set(http::field::user_agent, kUserAgent);
    if (!accessToken.empty()) req.set(http::field::authorization, "Bearer " + accessToken);
  };
  websocket::response_type response;
  auto upgrade = [&](auto& ws) -> awaitable<error_code> {
    ws.set_option(websocket::stream_base::decorator(decorate));
    ws.read_message_max(kFrameLimit);
    ws.auto_fragment(false);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake;
    // The keep-alive is the client's own (keepAlive): the stream's would
    // reset a timer, a system call, on every frame read.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    error_code e;
    co_await ws.async_handshake(response, address.HostHeader(), address.Target, withError(e));
    co_return e;
  };
  auto upgradeError = [&](error_code e) {
    DialResult out{nullptr, "websocket: " + e.message()};
    // Only the handshake's own errors come after a whole answer was read;
    // on a socket or HTTP error the response still holds its default
    // status, which the server never sent.
    if (e.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
      out.declined = static_cast<int>(response.result_int());
      out.error += " (" + std::to_string(out.declined) + ")";
    }
    return out;
  };
  // Through a proxy the socket's peer is the proxy, never the implementation.
  // An endpoint that cannot be read is no loopback one.
  error_code peerError;
  const bool loopbackPeer = !proxy && IsLoopback(socket.remote_endpoint(peerError).address());
  auto opened = [&](std::shared_ptr<Connection> c) {
    c->peerLoopback = loopbackPeer;
    return DialResult{std::move(c), ""};
  };

  if (!address.Tls) {
    state.plain = std::make_unique<PlainWS>(std::move(socket));
    if (error_code e = co_await upgrade(*state.plain)) co_return upgradeError(e);
    co_return opened(MakeConnection(std::move(state.plain)));
  }

  // The server name lets the server pick the certificate for the host,
  // which the certificate must then name.
  std::string error;
  auto stream =
      tlsClient->NewStream(std::move(socket), tls::Peer{address.Host, address.Host}, error);
  if (!stream) co_return DialResult{nullptr, "tls: " + error};
  state.tlsWS = std::make_unique<TlsWS>(std::move(stream));
  co_await state.tlsWS->next_layer().async_handshake(withError(ec));
  if (ec) co_return DialResult{nullptr, "tls: " + ec.message()};
  if (error_code e = co_await upgrade(*state.tlsWS)) co_return upgradeError(e);
  co_return opened(MakeConnection(std::move(state.tlsWS)));
}

}  // namespace

Dialer::Dialer(std::string url, std::string accessToken, std::chrono::milliseconds handshake)
    : url_(std::move(url)), accessToken_(std::move(accessToken)), handshake_(handshake) {}

Dialer::~Dialer() = default;

// The TLS module and its tables are loaded only when a wss:// address
// first needs them. nullptr, with error set, when they cannot be.
tls::Context* Dialer::tlsContext(std::string& error) {
  if (!tlsClient_) {
    const tls::Module* module = tls::Load();
    if (module == nullptr) {
      error = "the TLS module cannot be loaded";
      return nullptr;
    }
    tlsClient_ = module->NewClient("", error);
  }
  return tlsClient_.get();
}

void Dialer::End() {
  auto state = dialing_.lock();
  if (!state) return;
  state->resolver.cancel();
  if (tcp::socket* socket = state->socket()) {
    error_code ignored;
    socket->close(ignored);
  }
}

awaitable<DialResult> Dialer::Once() {
  std::string error;
  auto address = ParseWSAddress(url_, error);
  if (!address) co_return DialResult{nullptr, error};
  auto proxy = ProxyFor(*address, error);
  if (!error.empty()) co_return DialResult{nullptr, error};

  if (address->Tls && tlsContext(error) == nullptr) {
    co_return DialResult{nullptr, "tls: " + error};
  }

  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<DialState>(ex);
  dialing_ = state;
  state->timer.expires_after(handshake_);
  state->timer.async_wait([state](error_code ec) {
    if (ec) return;
    state->timedOut = true;
    state->resolver.cancel();
    if (tcp::socket* socket = state->socket()) {
      error_code ignored;
      socket->close(ignored);
    }
  });
  DialResult result =
      co_await dialSteps(*address, proxy, *state, accessToken_, handshake_, tlsClient_.get());
  state->timer.cancel();
  if (!result.connection && state->timedOut) result.error = "handshake timed out";
  co_return result;
}

}  // namespace vantle::driver
