#include "console/server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "console/assets.h"
#include "console/detail/table.h"
#include "console/routes.h"
#include "console/session.h"
#include "plugins/common/files.h"
#include "vantle/async.h"
#include "vantle/driver/beast.h"
#include "vantle/log.h"
#include "vantle/loop_io.h"
#include "vantle/metrics.h"
#include "vantle/text/text.h"
#include "vantle/tls/tls.h"

namespace vantle::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// Enough for a few browsers on a board. When full, a new connection is
// still taken: the oldest one of the address holding the most goes instead,
// so no number of sockets from one place keeps another place out.
constexpr std::size_t kMostConnections = 64;
// One address (a browser opens six) past this loses its oldest connection
// to its newest.
constexpr std::size_t kMostPerAddress = 12;
// A request must arrive whole within this, and a kept-alive connection
// closes after it without one: an idle or slow socket holds its place
// briefly.
constexpr std::chrono::seconds kIdle{10};
constexpr std::chrono::seconds kWriteLimit{30};
// A page that has not read its pushes holds at most this much; later ones
// are dropped for it.
constexpr std::size_t kQueueBytes = 256 * 1024;
constexpr std::size_t kQueueEvents = 256;
// A comment line so often keeps proxies from closing a quiet stream and
// shows a reader that went away.
constexpr std::chrono::seconds kEventsPing{25};
constexpr char kCookie[] = "vantle_session";
// The device token of a browser that signed in (see Throttle); sent to the
// sign-in alone.
constexpr char kDeviceCookie[] = "vantle_device";
constexpr int kDeviceDays = 30;
// The kept device hashes: 64 of about 100 bytes each.
constexpr std::int64_t kDevicesFileLimit = 64 * 1024;
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
    "connect-src 'self'";

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view view(std::string_view s) { return {s.data(), s.size()}; }

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void secure(http::header<false>& h) {
  h.set("Content-Security-Policy", kPolicy);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
}

Response jsonReply(int status, const json& body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // Texts from chat may hold broken UTF-8; they are answered, not thrown.
  res.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return res;
}

// A refusal: its code for scripts and tests, its message for a person.
Response errorReply(int status, std::string_view code, std::string_view message) {
  return jsonReply(status, json{{"error", code}, {"message", message}});
}

Response notAllowed() { return errorReply(405, "method not allowed", "不支持的请求方式"); }
Response signInFirst() { return errorReply(401, "sign in first", "请先登录"); }
Response wrongHost() {
  return errorReply(403, "host", "请用本机地址 (127.0.0.1 或 localhost) 打开控制台");
}
Response staleCsrf() { return errorReply(403, "csrf", "页面已过期，请刷新后重试"); }

Response textReply(int status, std::string_view text) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  return res;
}

std::map<std::string, std::string, std::less<>> parseQuery(std::string_view q) {
  std::map<std::string, std::string, std::less<>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = text::PercentDecode(part.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? "" : text::PercentDecode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

// Without a password the console trusts whoever reaches it on loopback; a
// page of another site whose name was made to point at 127.0.0.1 reaches it
// too, but sends its own name as the Host. So the Host must be "localhost"
// or a loopback address written out (127.0.0.0/8, [::1]): no name another
// site can hold.
bool loopbackHost(std::string_view host) {
  std::string_view name;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    host.remove_prefix(close + 1);
  } else {
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (name != "localhost") {
    // Only the dotted or bracketed form: make_address also reads forms such
    // as "2130706433" that browsers would send as names.
    boost::system::error_code bad;
    auto address = asio::ip::make_address(std::string(name), bad);
    if (bad || !address.is_loopback() || address.to_string() != name) return false;
  }
  if (host.empty()) return true;
  if (host.front() != ':' || host.size() == 1) return false;
  return host.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// A wait as the slowing's message says it.
std::string waitText(long long seconds) {
  if (seconds < 90) return std::to_string(seconds) + " 秒";
  return std::to_string((seconds + 59) / 60) + " 分钟";
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string eventName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
  }
  return out;
}

// One accepted connection; shared by its coroutine and its deadline, so the
// deadline never meets a closed-and-freed socket.
struct Conn {
  // Which connections go first when room is made: one waiting for a
  // request, then a live stream, then one whose request is being answered.
  enum class Use { kWaiting, kStream, kAnswering };

  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  std::unique_ptr<tls::Layer> tls;
  asio::steady_timer timer;
  // The socket's peer.
  std::string address;
  Use use = Use::kWaiting;
  bool closed = false;
  // A live stream's wait for pushes, woken when the connection is closed so
  // that the stream ends then rather than at its next ping.
  asio::steady_timer* wake = nullptr;

  tcp::socket& Lowest() { return tls ? tls->next_layer() : socket; }
  void Close() {
    closed = true;
    error_code ignored;
    Lowest().close(ignored);
    if (wake != nullptr) wake->cancel();
  }
};

// Closes the connection when d passes before the next Arm or Disarm.
void arm(const std::shared_ptr<Conn>& c, Clock::duration d) {
  c->timer.expires_after(d);
  c->timer.async_wait([weak = std::weak_ptr<Conn>(c)](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Close();
  });
}

struct Subscriber {
  explicit Subscriber(asio::any_io_executor ex) : wake(ex) {}
  // The session the stream was opened with; it ends with it.
  std::string session;
  std::deque<std::string> queue;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  bool closed = false;
  asio::steady_timer wake;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Options options) : options_(std::move(options)), acceptor_(loop::Context()) {
    if (!options_.TrustedProxy.empty()) {
      error_code ignored;
      trustedProxy_ = asio::ip::make_address(options_.TrustedProxy, ignored).to_string();
    }
  }

  std::optional<std::string> Listen(const Endpoint& at) {
    if (!options_.CertFile.empty()) {
      const tls::Module* module = tls::Load();
      if (module == nullptr) return "console: the TLS module cannot be loaded";
      std::string why;
      tls_ = module->NewServer(options_.CertFile, options_.KeyFile, why);
      if (!tls_) return "console: " + why;
    }
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(at.Address, ec), at.Port);
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "console: cannot listen on " + options_.Listen + ": " + ec.message();
    port_ = acceptor_.local_endpoint(ec).port();
    loadDevices();
    asio::co_spawn(loop::Context(), accept(shared_from_this()), asio::detached);
    const bool v6 = endpoint.address().is_v6();
    log::Info("console: listening on {}://{}{}{}:{}", tls_ ? "https" : "http", v6 ? "[" : "",
              at.Address, v6 ? "]" : "", port_);
    return std::nullopt;
  }

  unsigned short Port() const { return port_; }

  std::optional<std::string> NewCode() {
    if (passwordFree()) return std::nullopt;
    return codes_.Issue(Clock::now());
  }

  void Stop() {
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : conns_) {
      if (auto c = weak.lock()) c->Close();
    }
    for (auto* s : subscribers_) {
      s->closed = true;
      s->wake.cancel();
    }
  }

  void Publish(std::string_view event, const json& data) {
    if (subscribers_.empty()) return;
    std::string text = "event: " + eventName(event) +
                       "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) +
                       "\n\n";
    for (auto* s : subscribers_) {
      if (s->queue.size() >= kQueueEvents || s->bytes + text.size() > kQueueBytes) {
        ++s->dropped;
        continue;
      }
      s->bytes += text.size();
      s->queue.push_back(text);
      s->wake.cancel();
    }
  }

 private:
  static awaitable<void> accept(std::shared_ptr<Server> self) {
    while (!self->stopped_) {
      error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(withError(ec));
      if (self->stopped_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: a pause, not a spin.
        log::Warning("console: accept failed: {}", ec.message());
        asio::steady_timer pause(loop::Context(), std::chrono::seconds(1));
        co_await pause.async_wait(withError(ec));
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(socket));
      c->address = c->socket.remote_endpoint(ec).address().to_string();
      if (ec) continue;
      self->makeRoom(c->address);
      self->conns_.push_back(c);
      asio::co_spawn(loop::Context(), serve(self, c), asio::detached);
    }
  }

  // Closes what must go for a new connection from address: its own oldest
  // past the bound per address, the oldest of the address holding the most
  // past the bound for all.
  void makeRoom(const std::string& address) {
    std::erase_if(conns_, [](auto& w) {
      auto c = w.lock();
      return !c || c->closed;
    });
    std::map<std::string_view, std::size_t> per;
    for (auto& w : conns_) ++per[w.lock()->address];
    // Every client behind the trusted proxy comes from its address.
    if (address != trustedProxy_ && per[address] >= kMostPerAddress) {
      closeOldest(address);
    } else if (conns_.size() >= kMostConnections) {
      auto most = std::max_element(per.begin(), per.end(),
                                   [](auto& a, auto& b) { return a.second < b.second; });
      closeOldest(std::string(most->first));
    }
  }

  void closeOldest(const std::string& address) {
    std::shared_ptr<Conn> pick;
    for (auto& w : conns_) {
      auto c = w.lock();
      if (c->address != address) continue;
      // conns_ is in the order of acceptance: the first of a use is its
      // oldest.
      if (!pick || c->use < pick->use) pick = c;
    }
    if (pick) pick->Close();
    std::erase_if(conns_, [](auto& w) { return w.lock()->closed; });
  }

  static awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
    if (!self->tls_) {
      co_await self->serveOn(c, c->socket);
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      c->Close();
      co_return;
    }
    // A TLS hello starts with a handshake record (22); anything else is
    // most likely plain HTTP, answered with where to go instead.
    unsigned char first = 0;
    error_code ec;
    arm(c, kIdle);
    co_await c->socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                     withError(ec));
    c->timer.cancel();
    if (ec) {
      c->Close();
      co_return;
    }
    if (first != 22) {
      co_await self->plainToTls(c);
      c->Close();
      co_return;
    }
    std::string why;
    auto stream = self->tls_->NewStream(std::move(c->socket), tls::Peer{}, why);
    if (!stream) co_return;
    c->tls = std::make_unique<tls::Layer>(std::move(stream));
    arm(c, kIdle);
    co_await c->tls->async_handshake(withError(ec));
    c->timer.cancel();
    if (!ec) {
      co_await self->serveOn(c, *c->tls);
      arm(c, std::chrono::seconds(5));
      co_await c->tls->async_shutdown(withError(ec));
      c->timer.cancel();
    }
    c->Close();
  }

  // Plain HTTP on the TLS port: its head is read and answered in plain text
  // with the https:// address.
  awaitable<void> plainToTls(const std::shared_ptr<Conn>& c) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    error_code ec;
    arm(c, kIdle);
    co_await http::async_read_header(c->socket, buffer, parser, withError(ec));
    c->timer.cancel();
    std::string host(view(parser.get()[http::field::host]));
    // Said back only when it is plainly a host and port.
    const bool plain = !host.empty() && host.size() <= 255 &&
                       host.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789.-:[]") == std::string::npos;
    std::string where = plain ? "https://" + host + "/" : "https://";
    Response res = textReply(400, "这个端口只接受 HTTPS：请打开 " + where +
                                      "\n"
                                      "This port speaks HTTPS only: open " +
                                      where + "\n");
    res.keep_alive(false);
    co_await write(c, c->socket, res);
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  awaitable<void> serveOn(const std::shared_ptr<Conn>& c, Stream& stream) {
    beast::flat_buffer buffer;
    while (!stopped_) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      error_code ec;
      c->use = Conn::Use::kWaiting;
      arm(c, kIdle);
      co_await http::async_read(stream, buffer, parser, withError(ec));
      c->timer.cancel();
      if (!ec && c->closed) co_return;
      c->use = Conn::Use::kAnswering;
      if (ec) {
        int status = 0;
        if (ec == http::error::header_limit) {
          status = 431;
        } else if (ec == http::error::body_limit) {
          status = 413;
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          status = 400;
        }
        if (status != 0) {
          Response res = status == 400 ? errorReply(400, "malformed request", "请求格式有误")
                         : status == 413
                             ? errorReply(413, "request body too large", "内容太长")
                             : errorReply(431, "request header too large", "请求头太长");
          res.keep_alive(false);
          co_await write(c, stream, res);
        }
        co_return;
      }
      Request& req = parser.get();
      std::string_view target = view(req.target());
      if (req.method() == http::verb::get && target.substr(0, target.find('?')) == "/api/events") {
        co_await events(c, stream, req);
        co_return;
      }
      Response res = co_await handle(req, clientOf(*c, req));
      res.keep_alive(req.keep_alive());
      if (!co_await write(c, stream, res) || !res.keep_alive()) co_return;
    }
  }

  template <class Stream>
  awaitable<bool> write(const std::shared_ptr<Conn>& c, Stream& stream, Response& res) {
    secure(res.base());
    res.prepare_payload();
    error_code ec;
    arm(c, kWriteLimit);
    co_await http::async_write(stream, res, withError(ec));
    c->timer.cancel();
    co_return !ec;
  }

  // The client's address: the socket's peer, or behind the trusted proxy the
  // last address of its X-Forwarded-For (the one the proxy added itself).
  std::string clientOf(const Conn& c, const Request& req) const {
    if (trustedProxy_.empty() || c.address != trustedProxy_) return c.address;
    std::string_view forwarded = view(req["X-Forwarded-For"]);
    auto comma = forwarded.rfind(',');
    std::string_view last =
        comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    error_code bad;
    auto address = asio::ip::make_address(std::string(last), bad);
    return bad ? c.address : address.to_string();
  }

  // Ends the streams whose session is gone (signed out, expired, pushed
  // out by a newer one).
  void endStreams() {
    const auto now = Clock::now();
    for (auto* s : subscribers_) {
      if (!s->closed && !sessions_.Live(s->session, now)) {
        s->closed = true;
        s->wake.cancel();
      }
    }
  }

  // Without a password every loopback visitor shares one session, so
  // visitors that never signed in cannot push anyone's out.
  std::string openFree() {
    if (freeSession_.empty() || !sessions_.Live(freeSession_, Clock::now())) {
      freeSession_ = sessions_.Open(Clock::now());
      endStreams();
    }
    return freeSession_;
  }

  // The session named by the request's cookie, when it is live.
  const Session* sessionOf(const Request& req) {
    std::string id = cookieValue(view(req[http::field::cookie]), kCookie);
    return id.empty() ? nullptr : sessions_.Find(id, Clock::now());
  }

  bool passwordFree() const { return options_.Password.empty(); }

  std::string cookieFor(const std::string& id) const {
    return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" +
           (tls_ ? "; Secure" : "");
  }

  // Reads the kept device hashes. A file that cannot be read is ignored
  // with one line, and kept aside before the first save replaces it.
  void loadDevices() {
    const std::string& path = options_.DevicesFile;
    if (path.empty()) return;
    utils::ClearInterruptedSaves(path);
    if (!utils::PathExists(path)) return;
    std::optional<std::string> text;
    std::string why;
    std::vector<std::pair<std::string, std::int64_t>> kept;
    if (utils::FileSize(path) > kDevicesFileLimit) {
      why = "larger than " + std::to_string(kDevicesFileLimit) + " bytes";
    } else if (!(text = utils::ReadFile(path))) {
      why = "cannot be read";
    } else {
      json j = json::parse(*text, nullptr, false);
      const json* list = j.is_object() && j.contains("devices") ? &j["devices"] : nullptr;
      if (list == nullptr || !list->is_array()) why = "not a list of devices";
      for (std::size_t i = 0; why.empty() && i < list->size(); ++i) {
        const json& d = (*list)[i];
        const json* hash = d.is_object() && d.contains("hash") ? &d["hash"] : nullptr;
        const json* last = d.is_object() && d.contains("last_used") ? &d["last_used"] : nullptr;
        if (hash == nullptr || !hash->is_string() ||
            hash->get_ref<const std::string&>().size() != 32 ||
            hash->get_ref<const std::string&>().find_first_not_of("0123456789ABCDEF") !=
                std::string::npos ||
            last == nullptr || !last->is_number_integer()) {
          why = "device " + std::to_string(i) + " is not a hash and a time";
        } else {
          kept.emplace_back(hash->get<std::string>(), last->get<std::int64_t>());
        }
      }
    }
    if (!why.empty()) {
      devicesDamaged_ = true;
      log::Error("console: {} {}; it is ignored, and kept aside before the next save", path, why);
      return;
    }
    const auto now = Clock::now();
    const std::int64_t wallNow = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    for (auto& [hash, last] : kept) {
      const std::int64_t age = std::max<std::int64_t>(wallNow - last, 0);
      // Its cookie has expired in the browser too.
      if (age > std::int64_t{kDeviceDays} * 86400) continue;
      throttle_.Keep(std::move(hash), now - std::chrono::seconds(age));
    }
  }

  std::string devicesText() const {
    const auto now = Clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    json list = json::array();
    for (const auto& d : throttle_.KeptDevices()) {
      auto wall = wallNow -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(now - d.LastUsed);
      list.push_back(
          {{"hash", d.Hash},
           {"last_used",
            std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count()}});
    }
    return json{{"devices", list}}.dump(1) + "\n";
  }

  // Saves the devices when they changed since before; one save at a time,
  // the last state always written.
  void devicesChanged(std::uint64_t before) {
    if (throttle_.DeviceChanges() == before || options_.DevicesFile.empty()) return;
    if (saving_) {
      saveAgain_ = true;
      return;
    }
    saving_ = true;
    Spawn(saveDevices(shared_from_this()));
  }

  static Task<void> saveDevices(std::shared_ptr<Server> self) {
    do {
      self->saveAgain_ = false;
      struct Outcome {
        std::optional<std::string> error;
        bool damaged = false;
      };
      auto job = [path = self->options_.DevicesFile, text = self->devicesText(),
                  damaged = std::exchange(self->devicesDamaged_, false)]() -> Outcome {
        std::error_code ignored;
        // A folder that cannot be made fails the write, which says why.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        if (damaged) {
          utils::KeptAside kept = utils::KeepAside(path, utils::SystemClock()->Local());
          if (kept.Code != 0) {
            return {"it could not be read nor kept aside (" + kept.Failure + ")", true};
          }
          if (!kept.Name.empty()) {
            log::Warning("console: {} could not be read; it was kept as {}", path, kept.Name);
          }
        }
        // The hashes are worth nothing without the tokens, yet they are the
        // bot's own.
        return {utils::WriteFileAtomic(path, text, nullptr, 0600), false};
      };
      Outcome out = co_await Blocking(job);
      if (out.damaged) self->devicesDamaged_ = true;
      if (out.error) {
        log::Error("console: the browsers' device tokens were not saved: {}", *out.error);
      }
    } while (self->saveAgain_);
    self->saving_ = false;
  }

  Response tooMany(Clock::duration wait) {
    auto seconds = std::max<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1);
    Response res = errorReply(429, "too many failed sign-ins",
                              "登录失败次数太多，请 " + waitText(seconds) + "后再试");
    res.set(http::field::retry_after, std::to_string(seconds));
    return res;
  }

  awaitable<Response> handle(Request& req, const std::string& address) {
    std::string_view target = view(req.target());
    auto mark = target.find('?');
    std::string path(target.substr(0, mark));
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

    if (passwordFree() && !loopbackHost(view(req[http::field::host]))) {
      co_return wrongHost();
    }
    if (path == "/metrics") co_return metrics(req, address);
    if (path.rfind("/api/", 0) == 0) co_return co_await api(req, path, query, address);
    if (req.method() != http::verb::get) {
      Response res = notAllowed();
      res.set(http::field::allow, "GET");
      co_return res;
    }
    std::string name;
    if (path == "/") {
      name = "index.html";
    } else if (path.rfind("/assets/", 0) == 0) {
      name = path.substr(8);
    }
    const Asset* asset = name.empty() ? nullptr : FindAsset(name);
    if (asset == nullptr) co_return textReply(404, "not found");
    Response res{http::status::ok, 11};
    res.set(http::field::etag, view(asset->ETag));
    // Revalidated on every load: a new build changes the pages behind the
    // same names.
    res.set(http::field::cache_control, "no-cache");
    if (view(req[http::field::if_none_match]) == asset->ETag) {
      res.result(http::status::not_modified);
      co_return res;
    }
    res.set(http::field::content_type, view(ContentType(asset->Name)));
    res.body() = std::string(asset->Data);
    co_return res;
  }

  Response metrics(const Request& req, const std::string& address) {
    if (req.method() != http::verb::get) return notAllowed();
    if (!passwordFree()) {
      // The same password as the sign-in, so guessing it here is slowed the
      // same way.
      // A scrape that succeeds clears nothing: only a sign-in does.
      if (auto wait = throttle_.Wait(address, "", Clock::now()); wait > Clock::duration::zero()) {
        return tooMany(wait);
      }
      std::string_view given = view(req[http::field::authorization]);
      if (!given.starts_with("Bearer ") || !text::SameSecret(given.substr(7), options_.Password)) {
        throttle_.Failed(address, "", Clock::now());
        Response res = textReply(401, "unauthorized\n");
        res.set(http::field::www_authenticate, "Bearer");
        return res;
      }
    }
    Response res = textReply(200, metrics::Prometheus());
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return res;
  }

  awaitable<Response> api(Request& req, const std::string& path, std::string_view query,
                          const std::string& address) {
    const bool get = req.method() == http::verb::get;
    const Session* session = sessionOf(req);
    auto csrfOk = [&] {
      return session != nullptr && text::SameSecret(view(req["X-CSRF-Token"]), session->Csrf);
    };

    if (path == "/api/session") {
      if (!get) co_return notAllowed();
      Response res;
      if (session == nullptr && passwordFree()) {
        std::string id = openFree();
        session = sessions_.Find(id, Clock::now());
        res.set(http::field::set_cookie, cookieFor(id));
      }
      json body = {{"signed_in", session != nullptr},
                   {"password_required", !passwordFree()},
                   {"boot", boot_}};
      if (session != nullptr) body["csrf"] = session->Csrf;
      Response out = jsonReply(200, body);
      if (auto cookie = res[http::field::set_cookie]; !cookie.empty()) {
        out.set(http::field::set_cookie, cookie);
      }
      co_return out;
    }
    if (path == "/api/signin") {
      if (req.method() != http::verb::post) co_return notAllowed();
      const std::string device = cookieValue(view(req[http::field::cookie]), kDeviceCookie);
      json body = json::parse(req.body(), nullptr, false);
      const bool formed =
          body.is_object() && body.contains("password") && body["password"].is_string();
      // A code the server holds lets this one attempt past the slowing, as
      // a device token does; it is used up by it whatever the password.
      // Any other code is no code at all.
      const bool withCode =
          formed && !passwordFree() && body.contains("code") && body["code"].is_string() &&
          codes_.Take(trimmed(body["code"].get_ref<const std::string&>()), Clock::now());
      if (auto wait = throttle_.Wait(address, device, Clock::now());
          !passwordFree() && !withCode && wait > Clock::duration::zero()) {
        co_return tooMany(wait);
      }
      if (!formed) {
        co_return errorReply(400, "the body must be a JSON object with a password", "请输入密码");
      }
      if (passwordFree()) {
        std::string id = openFree();
        Response res = jsonReply(200, json{{"csrf", sessions_.Find(id, Clock::now())->Csrf}});
        res.set(http::field::set_cookie, cookieFor(id));
        co_return res;
      }
      const std::uint64_t devicesBefore = throttle_.DeviceChanges();
      if (!text::SameSecret(body["password"].get_ref<const std::string&>(), options_.Password)) {
        throttle_.Failed(address, device, Clock::now());
        devicesChanged(devicesBefore);
        log::Warning("console: a failed sign-in from {}", address);
        co_return errorReply(401, "wrong password", "密码错误");
      }
      std::string token = throttle_.Succeeded(address, device, Clock::now());
      devicesChanged(devicesBefore);
      // A new id at each sign-in: one planted before it is worth nothing.
      if (session != nullptr) sessions_.Close(cookieValue(view(req[http::field::cookie]), kCookie));
      std::string id = sessions_.Open(Clock::now());
      endStreams();
      Response res = jsonReply(200, json{{"csrf", sessions_.Find(id, Clock::now())->Csrf}});
      res.set(http::field::set_cookie, cookieFor(id));
      if (!token.empty()) {
        res.insert(http::field::set_cookie,
                   std::string(kDeviceCookie) + "=" + token +
                       "; Path=/api/signin; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(kDeviceDays * 86400) + (tls_ ? "; Secure" : ""));
      }
      log::Info("console: signed in from {}{}", address, withCode ? " with a sign-in code" : "");
      co_return res;
    }
    if (path == "/api/signout") {
      if (req.method() != http::verb::post) co_return notAllowed();
      if (session == nullptr) co_return signInFirst();
      if (!csrfOk()) co_return staleCsrf();
      sessions_.Close(cookieValue(view(req[http::field::cookie]), kCookie));
      endStreams();
      Response res = jsonReply(200, json::object());
      res.set(http::field::set_cookie, cookieFor("") + "; Max-Age=0");
      co_return res;
    }

    auto& routes = detail::Routes();
    auto route = routes.find(path);
    if (route == routes.end()) co_return errorReply(404, "not found", "没有这个接口");
    std::string method(req.method_string());
    auto handler = route->second.find(method);
    if (handler == route->second.end()) {
      Response res = notAllowed();
      std::string allow;
      for (auto& [m, h] : route->second) allow += (allow.empty() ? "" : ", ") + m;
      res.set(http::field::allow, allow);
      co_return res;
    }
    if (session == nullptr && !passwordFree()) co_return signInFirst();
    if (!get && !csrfOk()) co_return staleCsrf();

    ApiRequest request;
    request.Method = method;
    request.Path = path;
    request.Query = parseQuery(query);
    if (!get) {
      if (req.body().empty()) {
        request.Body = json::object();
      } else {
        request.Body = json::parse(req.body(), nullptr, false);
        if (!request.Body.is_object()) {
          co_return errorReply(400, "the body is not a JSON object", "请求格式有误");
        }
      }
    }
    ApiHandler run = handler->second;
    awaitable<ApiReply> waiting = call(std::move(run), std::move(request));
    ApiReply reply = co_await std::move(waiting);
    co_return jsonReply(reply.Status, reply.Body);
  }

  static Task<void> runTask(ApiHandler handler, ApiRequest request,
                            std::function<void(ApiReply)> done) {
    ApiReply reply;
    std::string what;
    std::string where = request.Method + " " + request.Path;
    try {
      Task<ApiReply> task = handler(std::move(request));
      reply = co_await task;
    } catch (const std::exception& e) {
      what = e.what();
      reply = {500, json{{"error", "internal error"}, {"message", "内部错误，详见日志"}}};
    } catch (...) {
      what = "unknown exception";
      reply = {500, json{{"error", "internal error"}, {"message", "内部错误，详见日志"}}};
    }
    if (!what.empty()) log::Error("console: {} failed: {}", where, what);
    done(std::move(reply));
  }

  // The route's Task, awaited from the connection's coroutine.
  static awaitable<ApiReply> call(ApiHandler handler, ApiRequest request) {
    auto start = [handler = std::move(handler), request = std::move(request)](auto done) mutable {
      auto held = std::make_shared<decltype(done)>(std::move(done));
      // Resumed from the loop's queue, not inside the Task's last step.
      auto deliver = [held](ApiReply reply) {
        asio::post(loop::Context(),
                   [held, reply = std::move(reply)]() mutable { (*held)(std::move(reply)); });
      };
      Spawn(runTask(std::move(handler), std::move(request), std::move(deliver)));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ApiReply)>(
        std::move(start), asio::use_awaitable);
  }

  template <class Stream>
  awaitable<void> events(const std::shared_ptr<Conn>& c, Stream& stream, const Request& req) {
    // A stream lives as long as its session, so one is needed even without
    // a password (the page asks /api/session first).
    std::string sessionId = cookieValue(view(req[http::field::cookie]), kCookie);
    const bool signedIn = sessionOf(req) != nullptr;
    if (!signedIn || (passwordFree() && !loopbackHost(view(req[http::field::host])))) {
      Response res = signedIn ? wrongHost() : signInFirst();
      res.keep_alive(false);
      co_await write(c, stream, res);
      co_return;
    }
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.keep_alive(false);
    secure(head.base());
    http::response_serializer<http::empty_body> serializer(head);
    error_code ec;
    arm(c, kWriteLimit);
    co_await http::async_write_header(stream, serializer, withError(ec));
    c->timer.cancel();
    if (ec) co_return;

    c->use = Conn::Use::kStream;
    Subscriber me(loop::Context().get_executor());
    me.session = std::move(sessionId);
    subscribers_.push_back(&me);
    c->wake = &me.wake;
    std::string out = "retry: 3000\n\n";
    while (!stopped_ && !me.closed) {
      arm(c, kWriteLimit);
      co_await asio::async_write(stream, asio::buffer(out), withError(ec));
      c->timer.cancel();
      if (ec) break;
      out.clear();
      if (me.queue.empty()) {
        me.wake.expires_after(kEventsPing);
        error_code woken;
        co_await me.wake.async_wait(withError(woken));
        if (stopped_ || me.closed || c->closed || !sessions_.Live(me.session, Clock::now())) {
          break;
        }
      }
      if (me.queue.empty()) {
        out = ": ping\n\n";
        continue;
      }
      while (!me.queue.empty()) {
        out += me.queue.front();
        me.queue.pop_front();
      }
      me.bytes = 0;
    }
    c->wake = nullptr;
    subscribers_.remove(&me);
  }

  Options options_;
  tcp::acceptor acceptor_;
  std::unique_ptr<tls::Context> tls_;
  unsigned short port_ = 0;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::list<Subscriber*> subscribers_;
  std::string trustedProxy_;
  Sessions sessions_;
  std::string freeSession_;
  Throttle throttle_;
  SignInCodes codes_;
  // A save of the device hashes is under way; another is wanted after it.
  bool saving_ = false;
  bool saveAgain_ = false;
  // The file could not be read: kept aside before it is replaced.
  bool devicesDamaged_ = false;
  // Names this run of the program, so that a page waiting for a restart
  // tells the bot started again from the one still stopping.
  const std::string boot_ = RandomToken(8);
};

std::shared_ptr<Server>& current() {
  static std::shared_ptr<Server> server;
  return server;
}

// Whether the console is on, for Publish called off the loop (a log line of
// a pool thread), which must not read current().
std::atomic<bool> listening{false};

}  // namespace

std::optional<std::string> Start(const Options& options) {
  if (auto error = Check(options)) return error;
  auto endpoint = ParseListen(options.Listen);
  if (current()) return "console: already listening";
  auto server = std::make_shared<Server>(options);
  if (auto error = server->Listen(*endpoint)) return error;
  current() = std::move(server);
  listening = true;
  return std::nullopt;
}

unsigned short Port() { return current() ? current()->Port() : 0; }

void Stop() {
  listening = false;
  if (auto server = std::exchange(current(), nullptr)) server->Stop();
}

std::optional<std::string> NewSignInCode() {
  auto& server = current();
  return server ? server->NewCode() : std::nullopt;
}

void Publish(std::string_view event, const nlohmann::json& data) {
  if (!listening.load(std::memory_order_relaxed)) return;
  if (!loop::InLoop()) {
    loop::Post([event = std::string(event), data] { Publish(event, data); });
    return;
  }
  if (auto& server = current()) server->Publish(event, data);
}

}  // namespace vantle::console
