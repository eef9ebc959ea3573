#include "vantle/driver/server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "vantle/detail/callermap.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/limits.h"
#include "vantle/driver/beast.h"
#include "vantle/driver/connection.h"
#include "vantle/driver/pending.h"
#include "vantle/engine.h"
#include "vantle/json.h"
#include "vantle/log.h"
#include "vantle/loop_io.h"
#include "vantle/metrics.h"
#include "vantle/text/text.h"

namespace vantle::driver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;

namespace {

// The request line and headers of an upgrade; a longer one is refused.
constexpr std::uint32_t kHeaderLimit = 8u << 10;
// How long an older connection replaced by a newer one, or an orderly end,
// waits for the peer's answer to its close frame.
constexpr std::chrono::milliseconds kCloseLimit{1000};
constexpr std::chrono::milliseconds kDropReport{1000};
// After a frame this large its buffers are given back to the system.
constexpr std::size_t kLargeFrame = 256u << 10;
// The longest pause between two looks for calls past their time limit.
constexpr std::chrono::milliseconds kExpiryLook{1000};

enum class Role { kUniversal, kApi, kEvent };

std::string_view roleName(Role r) {
  switch (r) {
    case Role::kApi:
      return "API";
    case Role::kEvent:
      return "Event";
    case Role::kUniversal:
      break;
  }
  return "Universal";
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return text::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The role a path names by its last step, when it is one the
// implementations are told to use: /onebot/v11/ws, /onebot or /, each alone,
// with a final "/", "/api" or "/event".
std::optional<std::optional<Role>> pathRole(std::string_view path) {
  std::optional<Role> role;
  for (auto [tail, r] : {std::pair{std::string_view("/api"), Role::kApi},
                         std::pair{std::string_view("/event"), Role::kEvent}}) {
    if (path.ends_with(tail) ||
        (path.ends_with('/') && path.substr(0, path.size() - 1).ends_with(tail))) {
      path.remove_suffix(path.ends_with('/') ? tail.size() + 1 : tail.size());
      role = r;
      break;
    }
  }
  if (!role && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/onebot" || path == "/onebot/v11/ws") return role;
  return std::nullopt;
}

struct Admission {
  http::status Status = http::status::switching_protocols;
  std::string_view Why;  // a fixed text: never the token
  int64_t SelfID = 0;
  Role As = Role::kUniversal;
};

Admission admit(const http::request<http::empty_body>& req, std::string_view token) {
  Admission a;
  auto refuse = [&](http::status status, std::string_view why) {
    a.Status = status;
    a.Why = why;
    return a;
  };
  if (!websocket::is_upgrade(req))
    return refuse(http::status::bad_request, "not a websocket upgrade");
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  auto byPath = pathRole(path);
  if (!byPath) return refuse(http::status::not_found, "unknown path");
  if (!token.empty()) {
    std::optional<std::string> given;
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      std::string_view value(it->value().data(), it->value().size());
      for (std::string_view scheme : {"Bearer ", "Token "}) {
        if (value.size() >= scheme.size() &&
            text::EqualFold(value.substr(0, scheme.size()), scheme)) {
          given = std::string(text::TrimSpace(value.substr(scheme.size())));
          break;
        }
      }
      if (!given) return refuse(http::status::unauthorized, "wrong access token");
    } else {
      given = queryValue(query, "access_token");
    }
    if (!given || given->empty()) return refuse(http::status::unauthorized, "no access token");
    if (!text::SameSecret(*given, token))
      return refuse(http::status::unauthorized, "wrong access token");
  }
  auto self = req.find("X-Self-ID");
  if (self == req.end()) return refuse(http::status::bad_request, "no X-Self-ID");
  auto id = text::ParseInt64(
      text::TrimSpace(std::string_view(self->value().data(), self->value().size())));
  if (!id || *id <= 0) return refuse(http::status::bad_request, "bad X-Self-ID");
  a.SelfID = *id;
  a.As = byPath->value_or(Role::kUniversal);
  if (auto role = req.find("X-Client-Role"); role != req.end()) {
    std::string_view r =
        text::TrimSpace(std::string_view(role->value().data(), role->value().size()));
    if (text::EqualFold(r, "Universal")) {
      a.As = Role::kUniversal;
    } else if (text::EqualFold(r, "API")) {
      a.As = Role::kApi;
    } else if (text::EqualFold(r, "Event")) {
      a.As = Role::kEvent;
    } else {
      return refuse(http::status::forbidden, "unknown X-Client-Role");
    }
  }
  return a;
}

std::string peerOf(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "an unknown address";
  std::string host = peer.address().to_string();
  if (peer.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("reverse websocket connection failed: {}", ex.what());
  }
}

// Sends a close frame, and drops the socket if the peer has not answered it
// in time.
void closeSoon(const std::shared_ptr<Connection>& c) {
  if (!c) return;
  auto done = std::make_shared<std::promise<error_code>>();
  EnqueueClose(c, done);
  auto timer = std::make_shared<net::steady_timer>(loop::Context(), kCloseLimit);
  timer->async_wait([c, timer](error_code) { c->Close(); });
}

}  // namespace

// One account: the connection its calls go out on and the one its events
// come in on (the same one for a universal connection).
class ServerAccount final : public APICaller, public std::enable_shared_from_this<ServerAccount> {
 public:
  // stopped: the server's flag, alive while the server is.
  ServerAccount(std::weak_ptr<const std::atomic<bool>> stopped, int64_t id)
      : stopped_(std::move(stopped)), id(id) {}

  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) override;
  void PostApi(APIRequest request, Answered answered) override;
  // Whether the connection the calls go out on comes from a loopback
  // address: only then may files go by path. On the loop.
  bool PeerOnLoopback() const override { return api != nullptr && api->peerLoopback; }

  void post(APIRequest request, Answered answered);

  std::weak_ptr<const std::atomic<bool>> stopped_;
  const int64_t id;
  // On the loop only.
  std::shared_ptr<Connection> api;
  std::shared_ptr<Connection> events;
  PendingCalls pending;
  uint64_t seq = 0;
  std::chrono::milliseconds call{30'000};
};

struct WSServer::Impl : std::enable_shared_from_this<WSServer::Impl> {
  explicit Impl(WSServerOptions options) : options(std::move(options)), acceptor(loop::Context()) {}

  const WSServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  detail::FrameStage stage;  // set by Start, on the loop

  // On the loop only, but for accounts' snapshot, which Accounts reads.
  std::size_t connections = 0;  // handshaking and open
  std::map<int64_t, std::shared_ptr<ServerAccount>> accounts;
  mutable std::mutex shownMu;
  std::vector<int64_t> callable;  // under shownMu

  uint64_t droppedEvents = 0;
  bool dropReportDue = false;
  net::steady_timer dropReport{loop::Context()};
  bool fullReported = false;

  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket, std::shared_ptr<void> place);
  awaitable<void> read(std::shared_ptr<ServerAccount> account, std::shared_ptr<Connection> c,
                       Role role, std::string peer, std::shared_ptr<void> place);
  std::shared_ptr<ServerAccount> attach(int64_t id, Role role, std::shared_ptr<Connection> c);
  void detach(ServerAccount& account, const std::shared_ptr<Connection>& c, const std::string& why);
  void onFrame(ServerAccount& account, detail::Frame frame);
  void dropEvent();
  void showCallable();
  awaitable<void> tidy(std::shared_ptr<ServerAccount> account, std::shared_ptr<Connection> c);
};

void WSServer::Impl::showCallable() {
  std::vector<int64_t> ids;
  for (const auto& [id, a] : accounts) {
    if (a->api) ids.push_back(id);
  }
  std::lock_guard lock(shownMu);
  callable = std::move(ids);
}

awaitable<void> WSServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  net::steady_timer pause(co_await net::this_coro::executor);
  while (!stopping) {
    tcp::socket socket(loop::Context());
    error_code ec;
    co_await acceptor.async_accept(socket, withError(ec));
    if (stopping) break;
    if (ec) {
      // Out of descriptors, or a dial reset before it was taken: again,
      // without spinning.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(withError(ec));
      continue;
    }
    if (connections >= options.MaxConnections) {
      if (!std::exchange(fullReported, true)) {
        log::Warning("reverse websocket: {} connections already, one from {} closed", connections,
                     peerOf(socket));
      }
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    fullReported = false;
    ++connections;
    // Counts the connection until its handshake and then its reading end.
    std::shared_ptr<void> place(nullptr, [self](void*) { --self->connections; });
    net::co_spawn(loop::Context(), serve(std::move(socket), std::move(place)), logFailure);
  }
}

awaitable<void> WSServer::Impl::serve(tcp::socket socket, std::shared_ptr<void> place) {
  const std::string peer = peerOf(socket);
  error_code ignored;
  const bool loopbackPeer = IsLoopback(socket.remote_endpoint(ignored).address());
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  // The handshake's time limit closes the socket under whatever step it is;
  // ended() stops it on every way out of the handshake.
  auto state = std::make_shared<std::pair<tcp::socket*, bool>>(&socket, false);
  net::steady_timer limit(loop::Context(), options.Handshake);
  limit.async_wait([state](error_code ec) {
    if (ec || state->first == nullptr) return;
    state->second = true;
    error_code ignored;
    state->first->close(ignored);
  });
  auto ended = [&state, &limit] {
    state->first = nullptr;
    limit.cancel();
  };

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  error_code ec;
  co_await http::async_read(socket, buffer, parser, withError(ec));
  if (ec) {
    ended();
    if (state->second) log::Warning("reverse websocket from {}: the handshake timed out", peer);
    co_return;
  }
  http::request<http::empty_body> req = parser.release();
  Admission a = admit(req, options.AccessToken);
  if (a.Status != http::status::switching_protocols) {
    log::Warning("reverse websocket from {} refused ({}): {}", peer, static_cast<int>(a.Status),
                 a.Why);
    http::response<http::string_body> res{a.Status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(a.Why) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(socket, res, withError(ec));
    ended();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

  auto ws = std::make_unique<PlainWS>(Gathered(std::move(socket)));
  state->first = &beast::get_lowest_layer(*ws);
  ws->read_message_max(kFrameLimit);
  ws->auto_fragment(false);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.Handshake;
  // The keep-alive is KeepAlive's, as on the forward connection.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  co_await ws->async_accept(req, withError(ec));
  ended();
  if (ec || stopping) {
    if (ec) log::Warning("reverse websocket from {}: {}", peer, ec.message());
    co_return;
  }
  std::shared_ptr<Connection> c = MakeConnection(std::move(ws));
  c->peerLoopback = loopbackPeer;
  std::shared_ptr<ServerAccount> account = attach(a.SelfID, a.As, c);
  log::Info("反向Websocket连接: 账号 {} ({}) 来自 {} 成功", a.SelfID, roleName(a.As), peer);
  net::co_spawn(loop::Context(),
                read(std::move(account), std::move(c), a.As, peer, std::move(place)), logFailure);
}

std::shared_ptr<ServerAccount> WSServer::Impl::attach(int64_t id, Role role,
                                                      std::shared_ptr<Connection> c) {
  std::shared_ptr<ServerAccount>& slot = accounts[id];
  if (!slot) {
    slot = std::make_shared<ServerAccount>(
        std::shared_ptr<const std::atomic<bool>>(shared_from_this(), &stopping), id);
    slot->call = options.Call;
  }
  ServerAccount& a = *slot;
  // A redial after a silent break: the older connection goes, and the calls
  // sent on it will never be answered.
  if (role != Role::kEvent) {
    if (a.api && a.api != c) {
      if (a.api != a.events) closeSoon(a.api);
      a.pending.FailAll("replaced by a new connection");
    }
    a.api = c;
  }
  if (role != Role::kApi) {
    if (a.events && a.events != c && a.events != a.api) closeSoon(a.events);
    a.events = c;
  }
  if (a.api == c) {
    detail::Callers().Store(id, slot);
    net::co_spawn(loop::Context(), tidy(slot, c), [](std::exception_ptr) {});
  }
  metrics::SetAccountUp(id, true);
  showCallable();
  if (options.Idle.count() > 0) {
    auto current = [self = shared_from_this(), acc = slot, c] {
      return !self->stopping && (acc->api == c || acc->events == c);
    };
    net::co_spawn(loop::Context(), KeepAlive(c, options.Idle, current), [](std::exception_ptr) {});
  }
  return slot;
}

void WSServer::Impl::detach(ServerAccount& a, const std::shared_ptr<Connection>& c,
                            const std::string& why) {
  bool wasApi = a.api == c;
  if (wasApi) {
    a.api.reset();
    detail::Callers().DeleteIf(a.id, &a);
    a.pending.FailAll(why);
  }
  if (a.events == c) a.events.reset();
  if (!a.api && !a.events) metrics::SetAccountUp(a.id, false);
  showCallable();
}

awaitable<void> WSServer::Impl::tidy(std::shared_ptr<ServerAccount> account,
                                     std::shared_ptr<Connection> c) {
  using std::chrono::milliseconds;
  net::steady_timer tick(co_await net::this_coro::executor);
  const milliseconds every = std::clamp(std::chrono::duration_cast<milliseconds>(options.Call / 4),
                                        milliseconds(1), kExpiryLook);
  while (!stopping && account->api == c) {
    tick.expires_after(every);
    error_code ignored;
    co_await tick.async_wait(withError(ignored));
    if (stopping || account->api != c) break;
    account->pending.Expire();
  }
}

awaitable<void> WSServer::Impl::read(std::shared_ptr<ServerAccount> account,
                                     std::shared_ptr<Connection> c, Role role, std::string peer,
                                     std::shared_ptr<void> place) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!stopping) {
    buffer.clear();
    bool text = false;
    error_code ec = co_await c->Read(buffer, text);
    if (stopping) break;
    if (ec) {
      if (c->idle) ec = beast::error::timeout;
      bool current = account->api == c || account->events == c;
      c->broken = true;
      c->Close();
      if (current) {
        log::Warning("反向Websocket连接断开: 账号 {} ({}) 来自 {}: {}", account->id, roleName(role),
                     peer, ec.message());
        detach(*account, c, ec.message());
      }
      co_return;
    }
    if (!text) continue;
    bool large = buffer.size() > kLargeFrame;
    try {
      std::string frame = beast::buffers_to_string(buffer.data());
      if (large) {
        buffer.clear();
        buffer.shrink_to_fit();
      }
      onFrame(*account, detail::ReadFrame(std::move(frame)));
    } catch (const std::exception& e) {
      log::Error("a frame was dropped: {}", e.what());
    }
    if (large) ReleaseFreedMemory();
  }
  c->Close();
}

void WSServer::Impl::onFrame(ServerAccount& account, detail::Frame frame) {
  const Json& parsed = frame.Value;
  if (!frame.Decoded && parsed.is_object() && parsed.contains("echo")) {
    log::Debug("接收到API调用返回: {}", text::TrimSpace(frame.Text));
    APIResponse response = DecodeResponse(parsed);
    if (auto p = account.pending.Take(response.Echo)) {
      metrics::CallEnded(p->mark, response.Status == "failed" ? metrics::CallResult::kFailed
                                                              : metrics::CallResult::kOk);
      PendingCalls::Tell(p->then, std::move(response), std::nullopt);
    }
    return;
  }
  if (draining || !stage) return;
  if (detail::EventsInFlight() >= detail::GetEngineLimits().MaxQueuedEvents) {
    dropEvent();
    return;
  }
  bool heartbeat = !frame.Decoded && parsed.is_object() &&
                   json::GetText(parsed, "meta_event_type") == "heartbeat";
  if (!heartbeat) log::Debug("接收到事件: {}", frame.Text);
  stage(std::move(frame), account.shared_from_this());
}

void WSServer::Impl::dropEvent() {
  ++droppedEvents;
  if (dropReportDue) return;
  dropReportDue = true;
  dropReport.expires_after(kDropReport);
  dropReport.async_wait([this, self = shared_from_this()](error_code ec) {
    dropReportDue = false;
    if (ec) return;
    log::Warning("event queue full ({} events under way): {} events dropped",
                 detail::EventsInFlight(), std::exchange(droppedEvents, 0));
  });
}

void ServerAccount::post(APIRequest request, Answered answered) {
  auto stopped = stopped_.lock();
  if (!stopped || *stopped) {
    answered(APIResponse{}, Error{"server stopped"});
    return;
  }
  request.Echo = ++seq;
  auto [frame, error] = SerializeRequest(request);
  if (error) {
    answered(APIResponse{}, std::move(error));
    return;
  }
  metrics::CountAccountReply(id, request.Action);
  const uint64_t echo = request.Echo;
  pending.Store(echo, {std::move(answered), std::chrono::steady_clock::now() + call,
                       metrics::CallStarted(request.Action)});
  std::weak_ptr<ServerAccount> weak = weak_from_this();
  auto outcome = std::make_shared<Connection::WriteOutcome>([weak, echo](error_code ec) {
    if (auto self = weak.lock()) self->pending.FailPosted(echo, ec.message());
  });
  if (request.Quiet) outcome->Hide(request.Action + " (内容不记录)");
  EnqueueWrite(api, std::move(frame), std::move(outcome));
}

void ServerAccount::PostApi(APIRequest request, Answered answered) {
  if (loop::InLoop()) {
    post(std::move(request), std::move(answered));
    return;
  }
  loop::Post([self = shared_from_this(), request = std::move(request),
              answered = std::move(answered)]() mutable {
    self->post(std::move(request), std::move(answered));
  });
}

std::pair<APIResponse, MaybeError> ServerAccount::CallApi(APIRequest request) {
  if (loop::InLoop()) return {APIResponse{}, Error{"a waiting call on the loop"}};
  auto result = std::make_shared<std::promise<std::pair<APIResponse, MaybeError>>>();
  auto future = result->get_future();
  PostApi(std::move(request), [result](APIResponse r, MaybeError e) {
    result->set_value({std::move(r), std::move(e)});
  });
  return future.get();
}

WSServer::WSServer(WSServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

WSServer::~WSServer() = default;

std::optional<std::string> WSServer::Bind() {
  Impl& s = *impl_;
  error_code ec;
  tcp::endpoint endpoint(net::ip::make_address(s.options.Host, ec), s.options.Port);
  if (!ec) s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    return "onebot: cannot listen on " + s.options.Host + " port " +
           std::to_string(s.options.Port) + ": " + ec.message();
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return std::nullopt;
}

uint16_t WSServer::Port() const { return impl_->port; }

void WSServer::Start(detail::FrameStage stage) {
  auto impl = impl_;
  if (impl->stopping || !impl->acceptor.is_open()) return;
  impl->stage = std::move(stage);
  net::co_spawn(loop::Context(), impl->acceptLoop(), [impl](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Error("reverse websocket listening failed: {}", ex.what());
    }
  });
}

void WSServer::Stop() {
  auto impl = impl_;
  auto stop = [impl] {
    if (impl->stopping.exchange(true)) return;
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [id, a] : impl->accounts) {
      detail::Callers().DeleteIf(id, a.get());
      metrics::SetAccountUp(id, false);
      if (a->api) a->api->Close();
      if (a->events) a->events->Close();
      a->pending.FailAll("server stopped");
    }
    impl->showCallable();
  };
  if (loop::InLoop()) {
    stop();
  } else {
    loop::Post(stop);
  }
}

void WSServer::Shutdown(std::chrono::milliseconds grace) {
  auto impl = impl_;
  if (impl->stopping) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  impl->draining = true;
  while (detail::EventsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto closed = std::make_shared<std::vector<std::future<error_code>>>();
  std::promise<void> queued;
  std::future<void> queuedDone = queued.get_future();
  loop::Post([impl, closed, &queued] {
    if (!impl->stopping.exchange(true)) {
      error_code ignored;
      impl->acceptor.close(ignored);
      for (auto& [id, a] : impl->accounts) {
        detail::Callers().DeleteIf(id, a.get());
        // A universal connection is both: its second close is told at once.
        for (const auto& c : {a->api, a->events}) {
          if (!c) continue;
          auto done = std::make_shared<std::promise<error_code>>();
          closed->push_back(done->get_future());
          EnqueueClose(c, done);
        }
      }
    }
    queued.set_value();
  });
  queuedDone.wait();
  auto until = std::max(deadline, std::chrono::steady_clock::now() + kCloseLimit);
  for (auto& f : *closed) f.wait_until(until);
  loop::Post([impl] {
    for (auto& [id, a] : impl->accounts) {
      if (a->api) a->api->Close();
      if (a->events) a->events->Close();
    }
  });
}

std::vector<int64_t> WSServer::Accounts() const {
  std::lock_guard lock(impl_->shownMu);
  return impl_->callable;
}

}  // namespace vantle::driver
