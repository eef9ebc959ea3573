#include "vantle/driver/websocket.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "vantle/callermap.h"
#include "vantle/decode.h"
#include "vantle/detail/loop_io.h"
#include "vantle/driver/beast.h"
#include "vantle/driver/dial.h"
#include "vantle/engine.h"
#include "vantle/json.h"
#include "vantle/limits.h"
#include "vantle/log.h"
#include "vantle/text/text.h"
#include "vantle/tls/tls.h"

namespace vantle::driver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using net::awaitable;

constexpr char kUserAgent[] = "Vantle/0.9.2";
// The largest frame read. OneBot's largest answers are forwarded messages:
// 100 messages of 4500 characters, \u-escaped, with a picture each, come to
// 2.7 MB. A larger frame fails the connection (close code 1009).
constexpr std::size_t kFrameLimit = 4u << 20;
// After a frame this large its buffers are given back to the system.
constexpr std::size_t kLargeFrame = 256u << 10;
// How long an orderly end waits for the server's answer to its close frame.
constexpr std::chrono::milliseconds kCloseLimit{1000};
// The longest pause between two looks for posted calls past their time
// limit; shorter for a shorter limit, a quarter of it.
constexpr std::chrono::milliseconds kExpiryLook{1000};
// Dropped events are told in one warning line per this much time.
constexpr std::chrono::milliseconds kDropReport{1000};
// This many events under way, or calls waiting for their answers, are a
// flood: once it has drained, the memory it freed goes back to the system.
constexpr std::size_t kFloodEvents = 64;
constexpr std::size_t kFloodCalls = 1024;
// Fewer calls than this waiting: a flood of them has drained.
constexpr std::size_t kFewCalls = 64;
// Events arriving faster than this are a flood too, though each one finishes
// at once and few are ever under way together: a burst of chat.
constexpr std::size_t kFloodEventsPerSecond = 100;
// While a flood is marked its end is looked for this often, so its memory
// goes back soon after it.
constexpr std::chrono::milliseconds kFloodLook{100};

auto withError(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// One open websocket. Used on the loop only.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads one whole message into buffer; sets text to its frame type.
  virtual awaitable<error_code> Read(beast::flat_buffer& buffer, bool& text) = 0;
  virtual void AsyncWrite(const std::string& frame, std::function<void(error_code)> done) = 0;
  // Sends a close frame (normal closure) and waits for the server's.
  virtual void AsyncClose(std::function<void(error_code)> done) = 0;
  // Drops the socket at once; outstanding operations end with an error.
  virtual void Close() = 0;
  virtual void AsyncPing(std::function<void(error_code)> done) = 0;

  // How one request's write ended: a failed write (or one dropped unfinished,
  // when the client stopped) is told to its call, which then ends at once.
  class WriteOutcome {
   public:
    explicit WriteOutcome(std::function<void(error_code)> failed) : failed_(std::move(failed)) {}
    ~WriteOutcome() {
      if (!settled_) Fail(net::error::not_connected);
    }
    void Written(const std::string& frame) {
      settled_ = true;
      log::Debug("向服务器发送请求: {}", frame);
    }
    void Fail(error_code ec) {
      settled_ = true;
      if (failed_) std::exchange(failed_, nullptr)(ec);
    }

   private:
    std::function<void(error_code)> failed_;
    bool settled_ = false;
  };

  struct PendingWrite {
    std::string frame;
    std::shared_ptr<WriteOutcome> done;  // a request's frame
    // Set instead of done for the closing handshake: told when it ended.
    std::shared_ptr<std::promise<error_code>> closed;
    bool ping = false;  // a keep-alive ping instead of a frame

    void Settle(error_code ec) {
      if (ping) return;
      if (closed) {
        closed->set_value(ec);
      } else if (ec) {
        done->Fail(ec);
      } else {
        done->Written(frame);
      }
    }
  };
  std::deque<PendingWrite> writes;  // the front one is being written
  bool broken = false;
  // Counts what was received (messages, pings, pongs), for the keep-alive.
  uint64_t heard = 0;
  bool idle = false;  // closed by the keep-alive: nothing was heard
};

template <class Stream>
class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(std::unique_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {
    ws_->control_callback([this](websocket::frame_type, beast::string_view) { ++heard; });
  }

  awaitable<error_code> Read(beast::flat_buffer& buffer, bool& text) override {
    error_code ec;
    co_await ws_->async_read(buffer, withError(ec));
    ++heard;
    text = ws_->got_text();
    co_return ec;
  }

  void AsyncPing(std::function<void(error_code)> done) override {
    ws_->async_ping({}, [done = std::move(done)](error_code ec) { done(ec); });
  }

  void AsyncWrite(const std::string& frame, std::function<void(error_code)> done) override {
    ws_->text(true);
    ws_->async_write(net::buffer(frame),
                     [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }

  void AsyncClose(std::function<void(error_code)> done) override {
    ws_->async_close(websocket::close_code::normal,
                     [done = std::move(done)](error_code ec) { done(ec); });
  }

  void Close() override {
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  std::unique_ptr<websocket::stream<Stream>> ws_;
};

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<tls::Layer>;

// One dial: the socket, then the stream being opened over it, and what
// cancels it when its time limit passes. Shared with the timer's handler,
// which may run after the dial.
struct DialState {
  explicit DialState(const net::any_io_executor& ex) : resolver(ex), timer(ex), raw(ex) {}
  tcp::socket* socket() {
    if (plain) return &plain->next_layer();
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

struct DialResult {
  std::shared_ptr<Connection> connection;
  std::string error;
};

// Hands the memory of a large frame back to the system: glibc keeps freed
// heap for reuse otherwise, and one large frame would stay resident for good.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

uint64_t echoNumber(const Json& echo) {
  if (echo.is_number_unsigned()) return echo.get<uint64_t>();
  if (echo.is_number_integer()) return static_cast<uint64_t>(echo.get<int64_t>());
  if (echo.is_string()) {
    const auto& s = echo.get_ref<const std::string&>();
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return 0;
}

APIResponse decodeResponse(const Json& frame) {
  APIResponse out;
  out.Status = json::GetText(frame, "status");
  if (const Json* data = json::At(frame, "data")) out.Data = *data;
  // Implementations put the error text in "msg" or in "message".
  for (const char* key : {"msg", "message"}) {
    const Json* msg = json::At(frame, key);
    if (msg != nullptr && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
      out.Msg = *msg;
      break;
    }
  }
  if (const Json* w = json::At(frame, "wording"); w && w->is_string()) out.Wording = *w;
  out.RetCode = json::GetInt(frame, "retcode");
  out.Echo = echoNumber(frame["echo"]);
  return out;
}

}  // namespace

struct WSClient::Impl {
  Impl(WSClient* owner, std::string url, std::string token, WSClientTimeouts timeouts)
      : owner(owner),
        url(std::move(url)),
        shownUrl(WithoutUserInfo(this->url)),
        accessToken(std::move(token)),
        timeouts(timeouts) {}

  // The TLS module and its tables are loaded only when a wss:// address
  // first needs them. nullptr, with error set, when they cannot be.
  tls::Context* tlsContext(std::string& error) {
    if (!tlsClient) {
      const tls::Module* module = tls::Load();
      if (module == nullptr) {
        error = "the TLS module cannot be loaded";
        return nullptr;
      }
      tlsClient = module->NewClient("", error);
    }
    return tlsClient.get();
  }

  WSClient* owner;
  const std::string url;
  const std::string shownUrl;  // what the log shows of it
  const std::string accessToken;
  const WSClientTimeouts timeouts;

  // Everything below is used on the loop only, but for these flags, which
  // Stop and Shutdown set from other threads.
  std::atomic<bool> stopping{false};
  // Set by Shutdown: event frames are no longer handed on, answers still are.
  std::atomic<bool> draining{false};
  std::atomic<int64_t> selfID{0};

  uint64_t seq = 0;
  // Bumped when a connection opens and when it breaks, so a lookup that
  // outlived its connection does not register the client.
  uint64_t generation = 0;
  // Set by a flood of events or calls, cleared once it has drained and the
  // memory is given back.
  bool flooded = false;
  // Events arrived since the last tidy look, to tell a burst by its rate.
  std::size_t eventsSinceLook = 0;
  // Events dropped since the last warning line, and the timer of the next
  // one.
  uint64_t droppedEvents = 0;
  bool dropReportDue = false;
  net::steady_timer dropReport{loop::Context()};

  // Pending calls: echo number → who is told the answer, and when it is due.
  struct Pending {
    APICaller::Answered then;
    std::chrono::steady_clock::time_point due;
  };
  std::unordered_map<uint64_t, Pending> seqMap;

  std::unique_ptr<tls::Context> tlsClient;  // made by the first TLS dial
  std::shared_ptr<Connection> conn;
  // The dial under way, which a stop ends at once.
  std::weak_ptr<DialState> dialing;

  // Ends the dial under way: its lookup is cancelled and its socket closed.
  void endDial() {
    auto state = dialing.lock();
    if (!state) return;
    state->resolver.cancel();
    if (tcp::socket* socket = state->socket()) {
      error_code ignored;
      socket->close(ignored);
    }
  }

  void storePending(uint64_t echo, Pending pending) {
    seqMap.emplace(echo, std::move(pending));
    if (seqMap.size() == kFloodCalls) flooded = true;
  }

  std::optional<Pending> takePending(uint64_t echo) {
    auto it = seqMap.find(echo);
    if (it == seqMap.end()) return std::nullopt;
    Pending p = std::move(it->second);
    seqMap.erase(it);
    return p;
  }

  // A call's outcome; what its answered callback does is logged, never
  // thrown at the loop's reading.
  static void tell(const APICaller::Answered& then, APIResponse response, MaybeError error) {
    try {
      then(std::move(response), std::move(error));
    } catch (const std::exception& e) {
      log::Error("an API answer's handling failed: {}", e.what());
    }
  }

  void failPosted(uint64_t echo, error_code ec) {
    auto p = takePending(echo);
    if (!p) return;
    log::Warning("向WebsocketServer发送API请求失败: {}", ec.message());
    tell(p->then, APIResponse{}, Error{ec.message()});
  }

  // Calls whose answer is past due end with "timed out".
  void expirePosted() {
    auto now = std::chrono::steady_clock::now();
    std::vector<Pending> late;
    for (auto it = seqMap.begin(); it != seqMap.end();) {
      if (it->second.due <= now) {
        late.push_back(std::move(it->second));
        it = seqMap.erase(it);
      } else {
        ++it;
      }
    }
    for (Pending& p : late) tell(p.then, APIResponse{}, Error{"timed out"});
  }

  // When the connection broke: the answers to the calls sent on it will
  // never come, so their callers are told now instead of at their time limit.
  void failPending(error_code ec) {
    std::unordered_map<uint64_t, Pending> lost;
    lost.swap(seqMap);
    for (auto& [echo, pending] : lost) {
      log::Warning("向WebsocketServer发送API请求失败: {}", ec.message());
      tell(pending.then, APIResponse{}, Error{ec.message()});
    }
  }
  awaitable<DialResult> dialOnce() {
    std::string error;
    auto address = ParseWSAddress(url, error);
    if (!address) co_return DialResult{nullptr, error};
    auto proxy = ProxyFor(*address, error);
    if (!error.empty()) co_return DialResult{nullptr, error};

    if (address->Tls && tlsContext(error) == nullptr) {
      co_return DialResult{nullptr, "tls: " + error};
    }

    auto ex = co_await net::this_coro::executor;
    auto state = std::make_shared<DialState>(ex);
    dialing = state;
    state->timer.expires_after(timeouts.Handshake);
    state->timer.async_wait([state](error_code ec) {
      if (ec) return;
      state->timedOut = true;
      state->resolver.cancel();
      if (tcp::socket* socket = state->socket()) {
        error_code ignored;
        socket->close(ignored);
      }
    });
    DialResult result = co_await dialSteps(*address, proxy, *state);
    state->timer.cancel();
    if (!result.connection && state->timedOut) result.error = "handshake timed out";
    co_return result;
  }

  awaitable<DialResult> dialSteps(const WSAddress& address,
                                  const std::optional<ProxyAddress>& proxy, DialState& state) {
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

    auto decorate = [this](websocket::request_type& req) {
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
      limits.handshake_timeout = timeouts.Handshake;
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
      std::string text = "websocket: " + e.message();
      // Only the handshake's own errors come after a whole answer was read;
      // on a socket or HTTP error the response still holds its default
      // status, which the server never sent.
      if (e.category() ==
          websocket::make_error_code(websocket::error::upgrade_declined).category()) {
        text += " (" + std::to_string(response.result_int()) + ")";
      }
      return DialResult{nullptr, text};
    };

    if (!address.Tls) {
      state.plain = std::make_unique<PlainWS>(std::move(socket));
      if (error_code e = co_await upgrade(*state.plain)) co_return upgradeError(e);
      co_return DialResult{std::make_shared<StreamConnection<tcp::socket>>(std::move(state.plain)),
                           ""};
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
    co_return DialResult{std::make_shared<StreamConnection<tls::Layer>>(std::move(state.tlsWS)),
                         ""};
  }

  // Dials until a connection is open, as often as it takes.
  awaitable<void> dial() {
    log::Info("开始尝试连接到Websocket服务器: {}", shownUrl);
    net::steady_timer pause(co_await net::this_coro::executor);
    while (!stopping) {
      DialResult result = co_await dialOnce();
      if (result.connection) {
        conn = std::move(result.connection);
        uint64_t gen = ++generation;
        if (timeouts.Idle.count() > 0)
          net::co_spawn(pause.get_executor(), keepAlive(conn),
                        [self = owner->shared_from_this()](std::exception_ptr) {});
        net::co_spawn(pause.get_executor(), tidy(conn),
                      [self = owner->shared_from_this()](std::exception_ptr) {});
        startLookup(gen);
        log::Info("连接Websocket服务器: {} 成功", shownUrl);
        co_return;
      }
      if (stopping) break;
      log::Warning("连接到Websocket服务器 {} 时出现错误: {}", shownUrl, result.error);
      pause.expires_after(timeouts.Redial);
      error_code ignored;
      co_await pause.async_wait(withError(ignored));
    }
  }

  // Receiving nothing for half the idle limit sends a ping; nothing for the
  // whole of it closes the connection, which listen then dials again. Looks
  // at a count every quarter of the limit, so a busy connection costs
  // nothing per frame.
  awaitable<void> keepAlive(std::shared_ptr<Connection> c) {
    net::steady_timer tick(co_await net::this_coro::executor);
    uint64_t seen = c->heard;
    int quiet = 0;  // quarters without a sound
    while (!stopping && !c->broken && conn == c) {
      tick.expires_after(timeouts.Idle / 4);
      error_code ignored;
      co_await tick.async_wait(withError(ignored));
      if (stopping || c->broken || conn != c) break;
      if (c->heard != seen) {
        seen = c->heard;
        quiet = 0;
        continue;
      }
      if (++quiet == 2) {
        c->writes.push_back({std::string(), nullptr, nullptr, true});
        if (c->writes.size() == 1) writeNext(c);
      } else if (quiet >= 4) {
        c->idle = true;
        c->Close();
        break;
      }
    }
  }

  // For the life of a connection, whatever its keep-alive: ends the calls
  // past their time limit, and gives the memory of a flood back once it has
  // drained. Every call then ends within a quarter of its limit past it.
  awaitable<void> tidy(std::shared_ptr<Connection> c) {
    using std::chrono::milliseconds;
    net::steady_timer tick(co_await net::this_coro::executor);
    const milliseconds every = std::clamp(
        std::chrono::duration_cast<milliseconds>(timeouts.Call / 4), milliseconds(1), kExpiryLook);
    while (!stopping && !c->broken && conn == c) {
      const milliseconds wait = flooded ? std::min(every, kFloodLook) : every;
      tick.expires_after(wait);
      error_code ignored;
      co_await tick.async_wait(withError(ignored));
      if (stopping || c->broken || conn != c) break;
      expirePosted();
      // While the burst goes on the memory is in use again at once: it is
      // given back at the first quieter look.
      const std::size_t burst = std::max<std::size_t>(
          1, kFloodEventsPerSecond * static_cast<std::size_t>(wait.count()) / 1000);
      const bool busy = eventsSinceLook >= burst;
      eventsSinceLook = 0;
      if (busy) {
        flooded = true;
      } else if (flooded) {
        giveBackAfterFlood();
      }
    }
  }

  // While a flood is marked: once no event is under way and few calls wait
  // for answers, hands the free pages back.
  void giveBackAfterFlood() {
    if (EventsInFlight() > 0 || seqMap.size() >= kFewCalls) return;
    seqMap.rehash(0);  // the buckets of the flood's calls
    flooded = false;
    releaseFreedMemory();
  }

  // Events beyond the bound are dropped, and told in one warning line a
  // second.
  void dropEvent() {
    ++droppedEvents;
    if (dropReportDue) return;
    dropReportDue = true;
    dropReport.expires_after(kDropReport);
    dropReport.async_wait([this, self = owner->shared_from_this()](error_code ec) {
      dropReportDue = false;
      if (ec) return;
      log::Warning("event queue full ({} events under way): {} events dropped", EventsInFlight(),
                   std::exchange(droppedEvents, 0));
    });
  }

  void startLookup(uint64_t gen) {
    Spawn([](std::shared_ptr<WSClient> self, uint64_t gen) -> Task<void> {
      APIRequest login{"get_login_info", nullptr, 0};  // outside the co_await, for GCC 12
      auto [response, error] = co_await self->Call(std::move(login));
      Impl& impl = *self->impl_;
      // The connection it asked on is gone: the next lookup registers.
      if (impl.stopping || impl.generation != gen) co_return;
      int64_t id = error ? 0 : json::GetInt(response.Data, "user_id");
      impl.selfID = id;
      Callers().Store(id, self);
    }(owner->shared_from_this(), gen));
  }

  awaitable<void> listen(FrameStage stage) {
    if (!conn) co_await dial();
    net::steady_timer pause(co_await net::this_coro::executor);
    beast::flat_buffer buffer;
    while (!stopping) {
      buffer.clear();
      bool text = false;
      std::shared_ptr<Connection> current = conn;
      error_code ec = co_await current->Read(buffer, text);
      if (stopping) break;
      if (ec && current->idle) ec = beast::error::timeout;
      if (ec) {
        // A lookup still finishing for this connection must not register
        // the client after this removal.
        ++generation;
        Callers().DeleteIf(selfID, owner);
        log::Warning("Websocket服务器连接断开...");
        current->broken = true;
        current->Close();
        conn.reset();
        failPending(ec);
        pause.expires_after(timeouts.Reconnect);
        error_code ignored;
        co_await pause.async_wait(withError(ignored));
        co_await dial();
        continue;
      }
      if (!text) continue;
      bool large = buffer.size() > kLargeFrame;
      try {
        std::string frame = beast::buffers_to_string(buffer.data());
        if (large) {
          buffer.clear();
          buffer.shrink_to_fit();
        }
        onFrame(ParseFrame(std::move(frame)), stage);
      } catch (const std::exception& e) {
        // Out of memory: this frame is lost, the connection is not.
        // Escaping, it would end the listening for good.
        log::Error("a frame was dropped: {}", e.what());
      }
      if (large) releaseFreedMemory();
    }
    // A stop that came while a dial was under way found no connection to
    // close: the one the dial opened is closed here.
    if (conn) conn->Close();
  }

  // The frame was parsed once, here; the event processor gets the parsed
  // value. Responses go to their call, which goes on here; events to the
  // stage, where they are matched and handled.
  void onFrame(Frame frame, const FrameStage& stage) {
    const Json& parsed = frame.Value;
    if (parsed.is_object() && parsed.contains("echo")) {
      log::Debug("接收到API调用返回: {}", text::TrimSpace(frame.Text));
      APIResponse response = decodeResponse(parsed);
      if (auto p = takePending(response.Echo)) tell(p->then, std::move(response), std::nullopt);
      return;
    }
    if (draining) return;
    std::size_t underWay = EventsInFlight();
    if (underWay >= GetEngineLimits().MaxQueuedEvents) {
      dropEvent();
      return;
    }
    if (underWay >= kFloodEvents) flooded = true;
    ++eventsSinceLook;
    bool heartbeat = parsed.is_object() && json::GetText(parsed, "meta_event_type") == "heartbeat";
    if (!heartbeat) log::Debug("接收到事件: {}", frame.Text);
    stage(std::move(frame), owner->shared_from_this());
  }

  // Queue one frame on the current connection.
  void enqueueWrite(std::string frame, std::shared_ptr<Connection::WriteOutcome> done) {
    if (!conn || conn->broken) {
      done->Fail(net::error::not_connected);
      return;
    }
    conn->writes.push_back({std::move(frame), std::move(done), nullptr});
    if (conn->writes.size() == 1) writeNext(conn);
  }

  void writeNext(std::shared_ptr<Connection> c) {
    auto next = [this, c](error_code ec) {
      c->writes.front().Settle(ec);
      c->writes.pop_front();
      if (ec) {
        c->broken = true;
        for (auto& w : c->writes) w.Settle(ec);
        c->writes.clear();
        return;
      }
      if (!c->writes.empty()) writeNext(c);
    };
    if (c->writes.front().closed) {
      c->AsyncClose(std::move(next));
    } else if (c->writes.front().ping) {
      c->AsyncPing(std::move(next));
    } else {
      c->AsyncWrite(c->writes.front().frame, std::move(next));
    }
  }

  // The closing handshake after the writes already queued; done is set when
  // it ended (or at once without a connection).
  void enqueueClose(std::shared_ptr<std::promise<error_code>> done) {
    if (!conn || conn->broken) {
      done->set_value(net::error::not_connected);
      return;
    }
    conn->writes.push_back({std::string(), nullptr, std::move(done)});
    bool idle = conn->writes.size() == 1;
    conn->broken = true;  // nothing is queued after the close frame
    if (idle) writeNext(conn);
  }

  void post(std::uint64_t echo, APIRequest request, Answered answered);
};

WSClient::WSClient(std::string url, std::string accessToken, WSClientTimeouts timeouts)
    : impl_(std::make_unique<Impl>(this, std::move(url), std::move(accessToken), timeouts)) {}

WSClient::~WSClient() = default;

const std::string& WSClient::Url() const { return impl_->url; }

int64_t WSClient::SelfID() const { return impl_->selfID; }

void WSClient::Start(FrameStage stage) {
  if (impl_->stopping) return;
  // The listening holds the client until it ends, after Stop.
  net::co_spawn(loop::Context(), impl_->listen(std::move(stage)),
                [self = shared_from_this()](std::exception_ptr e) {
                  if (!e) return;
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    log::Error("websocket listening failed: {}", ex.what());
                  }
                });
}

void WSClient::Shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  if (impl.stopping) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  impl.draining = true;
  // The events under way go on on the loop; their calls are still answered.
  while (EventsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The read that the close ends finds stopping set, so nothing redials.
  auto closed = std::make_shared<std::promise<error_code>>();
  std::future<error_code> result = closed->get_future();
  std::shared_ptr<WSClient> self = shared_from_this();
  loop::Post([self, closed] {
    Impl& impl = *self->impl_;
    if (impl.stopping.exchange(true)) {
      closed->set_value(net::error::not_connected);
      return;
    }
    Callers().DeleteIf(impl.selfID, self.get());
    impl.endDial();
    impl.enqueueClose(closed);
  });
  result.wait_until(std::max(deadline, std::chrono::steady_clock::now() + kCloseLimit));
  loop::Post([self] {
    if (self->impl_->conn) self->impl_->conn->Close();
  });
}

void WSClient::Stop() {
  std::shared_ptr<WSClient> self = shared_from_this();
  auto stop = [self] {
    Impl& impl = *self->impl_;
    if (impl.stopping.exchange(true)) return;
    Callers().DeleteIf(impl.selfID, self.get());
    impl.endDial();
    if (impl.conn) impl.conn->Close();
  };
  if (loop::InLoop()) {
    stop();
  } else {
    loop::Post(stop);
  }
}

void WSClient::Impl::post(std::uint64_t echo, APIRequest request, Answered answered) {
  if (stopping) {
    answered(APIResponse{}, Error{"client stopped"});
    return;
  }
  request.Echo = echo;
  auto [frame, error] = SerializeRequest(request);
  if (error) {
    answered(APIResponse{}, std::move(error));
    return;
  }
  storePending(echo, {std::move(answered), std::chrono::steady_clock::now() + timeouts.Call});
  // Dropped unwritten while the client is being destroyed, there is nobody
  // left to tell.
  std::weak_ptr<WSClient> weak = owner->weak_from_this();
  auto outcome = std::make_shared<Connection::WriteOutcome>([weak, echo](error_code ec) {
    if (auto self = weak.lock()) self->impl_->failPosted(echo, ec);
  });
  enqueueWrite(std::move(frame), std::move(outcome));
}

void WSClient::PostApi(APIRequest request, Answered answered) {
  if (loop::InLoop()) {
    impl_->post(++impl_->seq, std::move(request), std::move(answered));
    return;
  }
  // From another thread (a test's): the call is made on the loop.
  std::shared_ptr<WSClient> self = shared_from_this();
  loop::Post([self, request = std::move(request), answered = std::move(answered)]() mutable {
    self->impl_->post(++self->impl_->seq, std::move(request), std::move(answered));
  });
}

std::pair<APIResponse, MaybeError> WSClient::CallApi(APIRequest request) {
  // Waits here: for threads other than the loop's only (tests, tools).
  if (loop::InLoop()) return {APIResponse{}, Error{"a waiting call on the loop"}};
  auto result = std::make_shared<std::promise<std::pair<APIResponse, MaybeError>>>();
  auto future = result->get_future();
  PostApi(std::move(request), [result](APIResponse r, MaybeError e) {
    result->set_value({std::move(r), std::move(e)});
  });
  return future.get();
}

}  // namespace vantle::driver
