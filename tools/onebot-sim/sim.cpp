#include "tools/onebot-sim/sim.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/onebot-sim/tables.h"
#include "vantle/driver/beast.h"

namespace onebot_sim {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Frames carry whatever text users typed; a broken UTF-8 sequence must not
// stop the frame from going out.
std::string dumpJson(const Json& j) {
  // -1 keeps the frame on one line, and the replace handler puts U+FFFD where bytes are not valid
  // UTF-8; the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Used for header names and the "Bearer " prefix, which HTTP compares without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// One frame to send, or the point in the stream at which the connection is
// dropped (frames queued before it still go out first).
struct OutFrame {
  std::string data;
  bool binary = false;
  bool close = false;
};

// Every operation on ws runs on the connection's own thread: the opening
// handshake synchronously, then reads and writes through ioc. A websocket
// stream must not be used from two threads at once, and reading may write
// control frames, so other threads only queue frames here.
struct Connection {
  Connection() : ws(ioc) {}

  net::io_context ioc;
  websocket::stream<tcp::socket> ws;
  std::thread::id reader;  // under the server's connsMu
  bool events = true;      // events are sent on it (not an "API" connection of a split pair)

  // One queue for all threads, so frames leave in the order they were queued.
  std::mutex outMu;
  bool open = false;         // frames may be queued; under outMu
  // True while a drain() is on its way, so a burst of frames posts one handler and not one per
  // frame.
  bool drainPosted = false;  // under outMu
  std::deque<OutFrame> outbox;

  // On the connection's thread only.
  std::deque<OutFrame> writes;  // the front one is being written
  bool writing = false;
  bool dropping = false;  // a close was reached: nothing more is written

  // Guards the descriptor: once closed, its number may belong to another
  // socket and must not be shut down.
  std::mutex socketMu;
  // Set in the same locked step that closes the descriptor, so whoever holds the lock and sees
  // false may still use it.
  bool closed = false;
  bool looping = false;  // the loop owns the socket from here on

  // Wakes the reader (and any blocked write); the reader then closes. On the
  // connection's thread: the stream may close the socket itself there.
  void shutdown() {
    // Shutting down ends blocked reads and writes but keeps the descriptor number reserved;
    // close() releases it later.
    std::lock_guard lock(socketMu);
    if (!closed) ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
  }

  // The same from another thread: directly while the handshake (synchronous,
  // before the loop) may be blocked, on the loop's thread once it runs. A
  // connection whose loop has ended needs nothing more.
  void shutdownSoon() {
    {
      // The test and the shutdown share one lock with the step in converse() that sets looping, so
      // the loop cannot take over the socket between them.
      std::lock_guard lock(socketMu);
      if (!looping) {
        if (!closed) ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
        return;
      }
    }
    // The handler uses this object later. Stop() keeps the connection alive through its Worker
    // until the thread is joined.
    net::post(ioc, [this] { shutdown(); });
  }

  // The caller holds outMu. Returns false, dropping the frame, before the handshake is done and
  // after close().
  bool queueLocked(OutFrame frame) {
    if (!open) return false;
    outbox.push_back(std::move(frame));
    if (!drainPosted) {
      drainPosted = true;
      // The connection owns ioc, so a handler never outlives it.
      net::post(ioc, [this] { drain(); });
    }
    return true;
  }

  // From any thread; returns once the frame is queued.
  bool send(OutFrame frame) {
    std::lock_guard lock(outMu);
    return queueLocked(std::move(frame));
  }
  bool send(std::string data, bool binary = false) {
    return send(OutFrame{std::move(data), binary, false});
  }
  // Goes through the same queue as frames, so those queued earlier are still written first.
  void drop() { send(OutFrame{{}, false, true}); }

  // Moves frames from the shared outbox to the list that belongs to the connection's thread, so
  // writing itself needs no lock.
  void drain() {
    {
      std::lock_guard lock(outMu);
      // Cleared under the lock that also empties the outbox: a frame queued after this point sees
      // false and posts a new drain, so none is left waiting.
      drainPosted = false;
      if (open && !dropping) {
        // Appending to a deque leaves references to its elements valid, so the string of a write
        // in progress stays where it is.
        for (OutFrame& f : outbox) writes.push_back(std::move(f));
      }
      outbox.clear();
    }
    // If a write is in progress, its completion handler carries on with the new frames.
    if (!writing) writeNext();
  }

  // Starts at most one write, since a WebSocket stream allows a single pending write; the
  // completion handler calls this again for the next.
  void writeNext() {
    writing = false;
    if (writes.empty()) return;
    // The drop point is reached. What follows it is discarded and the TCP connection ends without
    // a WebSocket close frame.
    if (writes.front().close) {
      dropping = true;
      writes.clear();
      shutdown();
      return;
    }
    writing = true;
    // Sets text or binary for the message about to be written.
    ws.binary(writes.front().binary);
    ws.async_write(net::buffer(writes.front().data), [this](beast::error_code ec, size_t) {
      // Removed only now because the write was reading from this string until it completed.
      writes.pop_front();
      // After a failed write the stream cannot be used for more, so the rest is discarded and the
      // shutdown makes the reader end too.
      if (ec) {
        dropping = true;
        writes.clear();
        writing = false;
        shutdown();
        return;
      }
      writeNext();
    });
  }

  // On the connection's thread; a pending write ends with an error.
  void close() {
    {
      std::lock_guard lock(outMu);
      // From here on send() returns false. outMu is released before socketMu is taken, so the two
      // are not held together.
      open = false;
      outbox.clear();
    }
    std::lock_guard lock(socketMu);
    closed = true;
    beast::error_code ec;
    // Both readLoop() and serve() get here for an accepted connection. The second call finds the
    // socket closed, and the error code is not used.
    ws.next_layer().close(ec);
  }
};

// The record of one connection thread. It keeps the connection alive until the thread is joined,
// and done tells acceptLoop() that joining will not block.
struct Worker {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<std::atomic<bool>> done;
  std::thread thread;
};

// A delayed answer (or close) waiting for its time.
struct Pending {
  Clock::time_point due;
  // Keeps answers with the same due time in the order they were scheduled.
  uint64_t seq = 0;
  // Weak, so an answer that waits does not keep a finished connection alive; it is skipped when
  // its time comes.
  std::weak_ptr<Connection> conn;
  std::string frame;
  bool close = false;
};

// The standard heap functions put the greatest element on top, so the order is reversed: of two
// entries due at 5 and 9, the one at 5 comes out first, and with equal times seq 3 comes before
// seq 4.
struct LaterFirst {
  bool operator()(const Pending& a, const Pending& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

// Finds the token in the request target: "/ws?a=1&access_token=k" gives "k". The first match wins,
// and nullopt means the parameter is not there, which differs from an empty value.
std::optional<std::string> queryToken(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    // For the last pair amp is npos, and substr then takes all that remains.
    std::string_view pair = query.substr(0, amp);
    // 13 is the length of "access_token=".
    if (pair.substr(0, 13) == "access_token=") return std::string(pair.substr(13));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Decides the HTTP status: 400 when the request is no WebSocket upgrade, 401 when a token is
// required but none was given, 403 when it differs, 101 to go ahead.
int handshakeStatus(const http::request<http::string_body>& req,
                    const std::optional<std::string>& token) {
  if (!websocket::is_upgrade(req)) return 400;
  // An unset or an empty token turns the check off.
  if (!token || token->empty()) return 101;
  std::optional<std::string> given;
  // The header takes precedence: if it is present, the query is not consulted, even when the
  // header's value does not match.
  if (auto it = req.find(http::field::authorization); it != req.end()) {
    std::string_view value(it->value().data(), it->value().size());
    // 7 is the length of "Bearer ", so "Bearer k" is compared as "k". A value without that prefix
    // is compared whole.
    if (value.size() > 7 && equalsIgnoreCase(value.substr(0, 7), "Bearer ")) {
      value.remove_prefix(7);
    }
    given = std::string(value);
  } else {
    given = queryToken(std::string_view(req.target().data(), req.target().size()));
  }
  if (!given) return 401;
  return *given == *token ? 101 : 403;
}

}  // namespace

std::optional<std::string> Handshake::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// The state behind Server, divided among several mutexes by topic. Scripts and hooks are called
// with none of them held, so they may call back into the server. Where two are nested, converse()
// takes outMu first and connsMu inside it; code that takes them the other way round could
// deadlock.
struct Server::Impl {
  explicit Impl(World world) : tables(std::move(world)) {}

  net::io_context io;  // only for the acceptor, which is used synchronously

  mutable std::mutex tablesMu;
  detail::Tables tables;

  mutable std::mutex settingsMu;
  std::optional<std::string> token;
  Script script;
  std::function<void(const Action&, const Json&)> onAction;
  std::function<void(const Handshake&, bool)> onConnection;

  std::mutex lifeMu;  // serialises Start and Stop
  std::atomic<bool> running{false};
  std::atomic<bool> accepting{false};
  std::atomic<uint16_t> port{0};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;

  mutable std::mutex connsMu;
  std::condition_variable connsCv;
  std::vector<Worker> workers;                    // every connection thread, handshaking too
  std::vector<std::shared_ptr<Connection>> open;  // connections past the handshake
  uint64_t accepted = 0;
  uint64_t reported = 0;  // accepted count already reported by WaitForConnection
  std::vector<Handshake> handshakes;
  std::atomic<size_t> ignored{0};
  std::vector<int> closeCodes;  // under connsMu

  std::mutex actionsMu;
  std::condition_variable actionsCv;
  std::deque<Action> actions;

  std::mutex schedMu;
  std::condition_variable schedCv;
  bool schedStop = false;
  std::vector<Pending> pending;  // a heap, earliest on top
  uint64_t pendingSeq = 0;
  // Under schedMu, like nextBeat; 0 means no heartbeat.
  std::chrono::milliseconds heartbeat{0};
  Clock::time_point nextBeat;
  std::thread schedThread;

  std::mutex heldMu;
  std::vector<Pending> held;  // answers kept by Answer::Kind::Hold, in order

  void acceptLoop();
  void serve(std::shared_ptr<Connection> conn, std::shared_ptr<std::atomic<bool>> done);
  void converse(const std::shared_ptr<Connection>& conn, const Handshake& hs);
  net::awaitable<void> readLoop(std::shared_ptr<Connection> conn);
  void handleFrame(const std::shared_ptr<Connection>& conn, std::string frame);
  void schedule(const std::shared_ptr<Connection>& conn, std::chrono::milliseconds delay,
                std::string frame, bool close);
  void scheduleLoop();
  void pushAll(const std::string& frame, bool binary = false);
  void pushAll(const std::vector<Json>& events) {
    for (const Json& e : events) pushAll(dumpJson(e));
  }
  // Runs f on the tables under their lock and returns its result by value. The mutex is not
  // recursive, so f must not call withTables() or Snapshot() again.
  template <class F>
  auto withTables(F&& f) {
    std::lock_guard lock(tablesMu);
    return f(tables);
  }
  // Copies the hook and calls it after the lock is released, so the hook may take a snapshot or
  // replace itself.
  void connectionEvent(const Handshake& hs, bool connected) {
    std::function<void(const Handshake&, bool)> hook;
    {
      std::lock_guard lock(settingsMu);
      hook = onConnection;
    }
    if (hook) hook(hs, connected);
  }
};

// Each connection is made before accept(), because the accepted socket lives inside its stream.
void Server::Impl::acceptLoop() {
  while (accepting) {
    auto conn = std::make_shared<Connection>();
    tcp::socket& socket = conn->ws.next_layer();
    beast::error_code ec;
    acceptor->accept(socket, ec);
    if (ec) {
      // Stop() clears accepting before it shuts the listening socket, so an error seen with the
      // flag down is the signal to end.
      if (!accepting) return;
      // Out of descriptors or a connection reset before accept: try again
      // without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Small frames then leave at once instead of waiting to be combined.
    socket.set_option(tcp::no_delay(true), ec);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(connsMu);
    // Join threads whose connection has ended; each sets done as its very
    // last step, so joining does not wait for anything held here.
    for (auto it = workers.begin(); it != workers.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // Added while connsMu is held. The first thing serve() does is take that lock, so the new
    // thread cannot get ahead of its own entry in the list.
    workers.push_back({conn, done, std::thread(&Impl::serve, this, conn, done)});
  }
}

// The whole life of one connection on its own thread: read the HTTP request, judge it, then refuse
// it or hold the conversation. Whichever way it goes, the socket is closed and done is set at the
// end.
void Server::Impl::serve(std::shared_ptr<Connection> conn,
                         std::shared_ptr<std::atomic<bool>> done) {
  {
    std::lock_guard lock(connsMu);
    // Set before any script can run for this connection, since CloseConnections compares it with
    // the calling thread.
    conn->reader = std::this_thread::get_id();
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  // Blocks this thread; shutdownSoon() is what wakes it when the server stops.
  http::read(conn->ws.next_layer(), buffer, req, ec);
  if (!ec) {
    Handshake hs;
    hs.Target = std::string(req.target());
    for (const auto& field : req) {
      hs.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::optional<std::string> expected;
    {
      std::lock_guard lock(settingsMu);
      // A copy, so a token changed meanwhile affects later handshakes and not this one.
      expected = token;
    }
    hs.Status = handshakeStatus(req, expected);
    {
      std::lock_guard lock(connsMu);
      // Refused handshakes are recorded too, and before the reply goes out, so a client that has
      // its answer can be found in the list.
      handshakes.push_back(hs);
    }
    if (hs.Status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(hs.Status), req.version()};
      res.set(http::field::server, "onebot-sim");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = hs.Status == 400   ? "not a websocket upgrade\n"
                   : hs.Status == 401 ? "missing access token\n"
                                      : "wrong access token\n";
      res.keep_alive(false);
      // Sets the content length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      http::write(conn->ws.next_layer(), res, ec);
      connectionEvent(hs, false);
    } else {
      // Must be set before accept(), which builds and sends the response.
      conn->ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(http::field::server, "onebot-sim"); }));
      // 64 MiB, or 67,108,864 bytes; a longer message makes the read fail, and that ends the
      // connection.
      conn->ws.read_message_max(64 * 1024 * 1024);
      // Takes the request already read above, so the upgrade is not read from the socket a second
      // time.
      conn->ws.accept(req, ec);
      if (!ec) converse(conn, hs);
    }
  }
  conn->close();
  *done = true;
}

void Server::Impl::converse(const std::shared_ptr<Connection>& conn, const Handshake& hs) {
  std::string lifecycle = dumpJson(withTables([](detail::Tables& t) { return t.lifecycle(); }));
  {
    // Registered and greeted under the queue lock: no event pushed from
    // elsewhere can overtake the lifecycle event.
    std::lock_guard out(conn->outMu);
    conn->open = true;
    {
      std::lock_guard lock(connsMu);
      open.push_back(conn);
    }
    if (conn->events) conn->queueLocked(OutFrame{std::move(lifecycle), false, false});
  }
  {
    std::lock_guard lock(connsMu);
    ++accepted;
  }
  connsCv.notify_all();
  connectionEvent(hs, true);

  {
    std::lock_guard lock(conn->socketMu);
    conn->looping = true;
  }
  net::co_spawn(conn->ioc, readLoop(conn), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once reading has ended and the socket is closed: the pending
  // write, if any, has then failed too.
  conn->ioc.run();

  {
    std::lock_guard lock(connsMu);
    std::erase(open, conn);
  }
  connsCv.notify_all();
  connectionEvent(hs, false);
}

// Takes the pointer by value because the coroutine outlives the call that creates it. While a read
// is awaited, writes run on the same thread.
net::awaitable<void> Server::Impl::readLoop(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    // A read appends to the buffer, so the previous message has to be cleared first.
    buffer.clear();
    beast::error_code ec;
    // redirect_error puts a failure into ec, where it would otherwise be thrown out of the
    // coroutine.
    co_await conn->ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    // The peer sent a close frame, so there is a code to keep; a connection that just breaks adds
    // none.
    if (ec == websocket::error::closed) {
      std::lock_guard lock(connsMu);
      closeCodes.push_back(conn->ws.reason().code);
    }
    if (ec) break;
    // Actions come as text, so binary messages are counted and skipped without ending the
    // connection.
    if (!conn->ws.got_text()) {
      ++ignored;
      continue;
    }
    handleFrame(conn, beast::buffers_to_string(buffer.data()));
  }
  // Makes a pending write fail, which leaves the loop without work and lets ioc.run() return.
  conn->close();
}

// Handles one action on the connection's thread, so a script that takes long also holds up this
// connection's other traffic. The order is script, tables, record, hook, answer, notices.
void Server::Impl::handleFrame(const std::shared_ptr<Connection>& conn, std::string frame) {
  Json req = Json::parse(frame, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("action") ||
      !req["action"].is_string()) {
    ++ignored;
    return;
  }
  Action action;
  action.Name = req["action"].get<std::string>();
  // A params of null counts as absent, so later code gets an empty object.
  action.Params =
      req.contains("params") && !req["params"].is_null() ? req["params"] : Json::object();
  // Presence is kept apart from the value, so the answer carries an echo only when the request had
  // one, even a null one.
  bool hasEcho = req.contains("echo");
  if (hasEcho) action.Echo = req["echo"];
  action.Frame = std::move(frame);

  Script script;
  std::function<void(const Action&, const Json&)> hook;
  {
    // Copied so that both run without the lock and may themselves change the settings.
    std::lock_guard lock(settingsMu);
    script = this->script;
    hook = onAction;
  }
  // Without a script, or when the script returns nothing, a default Answer is used.
  Answer answer = script ? script(action).value_or(Answer{}) : Answer{};

  Json response;
  std::string text;
  std::vector<Json> notices;
  // Silence and Close skip this block: the tables are not touched and the hook receives a null
  // response.
  if (answer.What == Answer::Kind::Reply || answer.What == Answer::Kind::Hold) {
    // A scripted frame goes out exactly as given, with no echo added and no change to the tables.
    // For the hook it is parsed, or passed as a JSON string if it is not JSON.
    if (answer.Frame) {
      text = *answer.Frame;
      response = Json::parse(text, nullptr, false);
      if (response.is_discarded()) response = text;
    } else {
      auto failed = [](int64_t code, std::string msg, std::string wording) {
        return Json{{"status", "failed"},
                    {"retcode", code},
                    {"msg", std::move(msg)},
                    {"wording", std::move(wording)},
                    {"data", nullptr}};
      };
      auto ok = [](Json data) {
        return Json{{"status", "ok"}, {"retcode", 0}, {"data", std::move(data)}};
      };
      // A scripted failure does not perform the action, so the tables stay as they were.
      if (answer.RetCode) {
        response = failed(*answer.RetCode, answer.Msg.empty() ? "FAILED" : answer.Msg,
                          answer.Wording.empty() ? "操作失败" : answer.Wording);
      } else {
        detail::Outcome out =
            withTables([&](detail::Tables& t) { return t.perform(action, notices); });
        // Scripted data replaces the result, but the action has been performed by then, and
        // success is reported whatever its own outcome was.
        if (answer.Data) {
          response = ok(*answer.Data);
        } else if (out.RetCode == 0) {
          response = ok(std::move(out.Data));
        } else {
          response = failed(out.RetCode, out.Msg, out.Wording);
        }
      }
      if (hasEcho) response["echo"] = action.Echo;
      text = dumpJson(response);
    }
  }

  // Queued before the answer leaves, so whoever got the answer finds the
  // action recorded and its effect in the tables.
  {
    std::lock_guard lock(actionsMu);
    actions.push_back(action);
  }
  actionsCv.notify_all();
  if (hook) hook(action, response);

  switch (answer.What) {
    case Answer::Kind::Silence:
      break;
    case Answer::Kind::Close:
      // The delayed drop joins the scheduler's queue, while an immediate one lines up behind the
      // frames already queued.
      if (answer.Delay.count() > 0) {
        schedule(conn, answer.Delay, {}, true);
      } else {
        conn->drop();
      }
      break;
    case Answer::Kind::Hold: {
      std::lock_guard lock(heldMu);
      // The time and sequence are placeholders; held answers leave in list order when ReleaseHeld
      // is called.
      held.push_back({Clock::time_point{}, 0, conn, std::move(text), false});
      break;
    }
    case Answer::Kind::Reply:
      if (answer.Delay.count() > 0) {
        schedule(conn, answer.Delay, std::move(text), false);
      } else {
        conn->send(std::move(text));
      }
      break;
  }
  // Comes after the answer, so with an immediate reply the bot sees the result before the notice
  // it caused. With a delayed or held answer the notices go first.
  pushAll(notices);
}

void Server::Impl::schedule(const std::shared_ptr<Connection>& conn,
                            std::chrono::milliseconds delay, std::string frame, bool close) {
  {
    std::lock_guard lock(schedMu);
    pending.push_back({Clock::now() + delay, pendingSeq++, conn, std::move(frame), close});
    std::push_heap(pending.begin(), pending.end(), LaterFirst{});
  }
  // The new entry may be due before the time the scheduler is sleeping towards, so it has to look
  // again.
  schedCv.notify_all();
}

// Sends what is due, then sleeps until the nearer of the next answer and the next heartbeat, or
// until it is woken.
void Server::Impl::scheduleLoop() {
  std::unique_lock lock(schedMu);
  while (!schedStop) {
    Clock::time_point now = Clock::now();
    std::vector<Pending> due;
    while (!pending.empty() && pending.front().due <= now) {
      std::pop_heap(pending.begin(), pending.end(), LaterFirst{});
      due.push_back(std::move(pending.back()));
      pending.pop_back();
    }
    bool beat = heartbeat.count() > 0 && now >= nextBeat;
    // Counted from now and not from the missed time, so a late thread sends one beat and does not
    // catch up with several.
    if (beat) nextBeat = now + heartbeat;
    if (!due.empty() || beat) {
      int64_t interval = heartbeat.count();
      // Released while sending, which takes other locks; the interval was copied because it may
      // change meanwhile.
      lock.unlock();
      for (Pending& p : due) {
        if (auto conn = p.conn.lock()) {
          if (p.close) {
            conn->drop();
          } else {
            conn->send(std::move(p.frame));
          }
        }
      }
      if (beat) {
        pushAll(dumpJson(withTables([&](detail::Tables& t) { return t.heartbeat(interval); })));
      }
      lock.lock();
      // Entries may have been added or a stop requested while the lock was free, so everything is
      // checked again before sleeping.
      continue;
    }
    Clock::time_point wake = Clock::time_point::max();
    if (!pending.empty()) wake = pending.front().due;
    if (heartbeat.count() > 0) wake = std::min(wake, nextBeat);
    // Nothing is scheduled and the heartbeat is off, so only a notification can end the wait.
    if (wake == Clock::time_point::max()) {
      schedCv.wait(lock);
    } else {
      schedCv.wait_until(lock, wake);
    }
  }
}

void Server::Impl::pushAll(const std::string& frame, bool binary) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(connsMu);
    targets = open;
  }
  for (const auto& conn : targets) {
    if (conn->events) conn->send(frame, binary);
  }
}

Server::Server(World world) : impl_(std::make_unique<Impl>(std::move(world))) {}

// The threads use the Impl, so they have to be joined before it is destroyed.
Server::~Server() { Stop(); }

// Opens the port and starts the threads. Throws if the server is already running or the port
// cannot be opened; it can be called again after Stop().
void Server::Start(uint16_t port) {
  Impl& s = *impl_;
  std::lock_guard life(s.lifeMu);
  if (s.running) throw std::logic_error("onebot-sim: the server is already running");
  // Kept in a local until it is listening, so an exception on the way leaves the server stopped
  // and its state unchanged.
  auto acceptor = std::make_unique<tcp::acceptor>(s.io);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  acceptor->open(endpoint.protocol());
  // A restart must bind the port again while old connections linger in TIME_WAIT.
  acceptor->set_option(net::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(net::socket_base::max_listen_connections);
  // Read back from the socket because port 0 lets the system choose one.
  s.port = acceptor->local_endpoint().port();
  s.acceptor = std::move(acceptor);
  {
    std::lock_guard lock(s.schedMu);
    // A previous Stop() leaves this set, and the new scheduler thread would end at once.
    s.schedStop = false;
    s.nextBeat = Clock::now() + s.heartbeat;
  }
  s.schedThread = std::thread(&Impl::scheduleLoop, &s);
  // Set before the accept thread exists, since its loop ends as soon as it sees false.
  s.accepting = true;
  s.running = true;
  s.acceptThread = std::thread(&Impl::acceptLoop, &s);
}

// Ends the threads in order: accepting, connections, scheduler. It joins them, so it must not be
// called from a script or hook running on one of them. A second call does nothing. Recorded
// handshakes, close codes, actions and the tables stay for a later Start().
void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard life(s.lifeMu);
  if (!s.running) return;
  s.running = false;
  s.accepting = false;
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
  // After this join no further worker can be added, so the list taken below is complete.
  s.acceptThread.join();
  beast::error_code ec;
  s.acceptor->close(ec);
  s.acceptor.reset();

  std::vector<Worker> workers;
  {
    std::lock_guard lock(s.connsMu);
    // Taken out of the shared list so that the joins happen without connsMu, which the ending
    // threads need.
    workers = std::move(s.workers);
    s.workers.clear();
  }
  // All are told to end before the first join, so they wind down side by side.
  for (Worker& w : workers) w.conn->shutdownSoon();
  for (Worker& w : workers) w.thread.join();
  {
    std::lock_guard lock(s.connsMu);
    s.open.clear();
    // Connections from before the stop do not satisfy a later WaitForConnection.
    s.reported = s.accepted;
  }

  {
    std::lock_guard lock(s.schedMu);
    s.schedStop = true;
    // Answers still waiting for their time are discarded.
    s.pending.clear();
  }
  s.schedCv.notify_all();
  s.schedThread.join();
  {
    std::lock_guard lock(s.heldMu);
    s.held.clear();
  }
}

int Server::Dial(const ReverseDial& dial) {
  Impl& s = *impl_;
  if (!s.running) throw std::logic_error("onebot-sim: Dial before Start");
  std::string_view url = dial.Url;
  if (!url.starts_with("ws://")) throw std::invalid_argument("onebot-sim: Dial wants a ws:// address");
  url.remove_prefix(5);
  std::string hostPort(url.substr(0, url.find('/')));
  std::string target(url.size() > hostPort.size() ? url.substr(hostPort.size()) : "/");
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("onebot-sim: Dial wants a port");
  if (dial.Token && dial.TokenInQuery) {
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("access_token=") +
              *dial.Token;
  }
  std::string selfId;
  if (dial.SelfId) {
    selfId = *dial.SelfId;
  } else {
    selfId = std::to_string(s.withTables([](detail::Tables& t) { return t.world().SelfId; }));
  }

  auto conn = std::make_shared<Connection>();
  conn->events = !beast::iequals(dial.Role, "API");
  Handshake hs;
  hs.Target = target;
  hs.Headers.emplace_back("X-Client-Role", dial.Role);
  if (!selfId.empty()) hs.Headers.emplace_back("X-Self-ID", selfId);
  if (dial.Token && !dial.TokenInQuery) {
    hs.Headers.emplace_back("Authorization", "Bearer " + *dial.Token);
  }
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address(hostPort.substr(0, colon), ec),
                         static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (ec) throw std::invalid_argument("onebot-sim: Dial wants a numeric host");
  conn->ws.next_layer().connect(endpoint, ec);
  if (ec) return 0;
  conn->ws.next_layer().set_option(tcp::no_delay(true), ec);
  auto headers = hs.Headers;
  conn->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    r.set(http::field::user_agent, "onebot-sim");
    for (const auto& [name, value] : headers) r.set(name, value);
  }));
  conn->ws.read_message_max(64 * 1024 * 1024);
  // The asynchronous handshake fills the response of a refusal too.
  websocket::response_type response;
  conn->ws.async_handshake(response, hostPort, target, [&](beast::error_code e) { ec = e; });
  conn->ioc.run();
  conn->ioc.restart();
  hs.Status = ec ? (ec == websocket::error::upgrade_declined ? response.result_int() : 0) : 101;
  {
    std::lock_guard lock(s.connsMu);
    s.handshakes.push_back(hs);
  }
  if (ec) {
    conn->close();
    return hs.Status;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_lock lock(s.connsMu);
  s.workers.push_back({conn, done, std::thread([&s, conn, done, hs] {
                         {
                           std::lock_guard lock(s.connsMu);
                           conn->reader = std::this_thread::get_id();
                         }
                         s.converse(conn, hs);
                         conn->close();
                         *done = true;
                         s.connsCv.notify_all();
                       })});
  // Open (greeted, and taking events) when Dial returns.
  s.connsCv.wait(lock, [&] { return *done || std::find(s.open.begin(), s.open.end(), conn) != s.open.end(); });
  return 101;
}

bool Server::Running() const { return impl_->running; }

// Keeps the last port after Stop(); it is 0 before the first Start().
uint16_t Server::Port() const { return impl_->port; }

std::string Server::Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/"; }

void Server::SetAccessToken(std::optional<std::string> token) {
  std::lock_guard lock(impl_->settingsMu);
  impl_->token = std::move(token);
}

// Waits for a connection not yet reported, with at least one still open. With accepted at 3 and
// reported at 1 it returns true at once and sets reported to 3, so several arrivals can be used up
// by one call. On a timeout nothing is marked.
bool Server::WaitForConnection(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.connsMu);
  bool ok =
      s.connsCv.wait_for(lock, limit, [&] { return s.accepted > s.reported && !s.open.empty(); });
  if (ok) s.reported = s.accepted;
  return ok;
}

size_t Server::AcceptedCount() const {
  std::lock_guard lock(impl_->connsMu);
  return static_cast<size_t>(impl_->accepted);
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->connsMu);
  return impl_->open.size();
}

std::vector<Handshake> Server::Handshakes() const {
  std::lock_guard lock(impl_->connsMu);
  return impl_->handshakes;
}

// Drops the current connections after the frames already queued for them, and marks them as
// reported so that the next WaitForConnection waits for a new one.
void Server::CloseConnections() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(s.connsMu);
    targets = s.open;
    s.reported = s.accepted;
  }
  for (const auto& conn : targets) conn->drop();
  // Wait until the readers have let go, so the count is 0 on return; a
  // connection whose own reader is calling (from a script) cannot be waited for.
  std::unique_lock lock(s.connsMu);
  s.connsCv.wait(lock, [&] {
    return std::none_of(targets.begin(), targets.end(), [&](const auto& c) {
      return c->reader != std::this_thread::get_id() &&
             std::find(s.open.begin(), s.open.end(), c) != s.open.end();
    });
  });
}

size_t Server::IgnoredFrames() const { return impl_->ignored; }

std::vector<int> Server::CloseCodes() const {
  std::lock_guard lock(impl_->connsMu);
  return impl_->closeCodes;
}

// Sent unchanged, so it may be text that is not valid JSON or not an event.
void Server::PushText(std::string frame) { impl_->pushAll(frame); }

void Server::PushBinary(std::string bytes) { impl_->pushAll(bytes, true); }

void Server::PushEvent(Json event) {
  // The tables complete the event under their lock; it is serialised and sent after the lock is
  // released.
  Json full = impl_->withTables([&](detail::Tables& t) { return t.complete(std::move(event)); });
  impl_->pushAll(dumpJson(full));
}

// The tables make the message id and the event in one locked step. If they throw, nothing is
// pushed.
int64_t Server::GroupMessage(int64_t group, int64_t user, std::string_view cqText) {
  auto [id, event] =
      impl_->withTables([&](detail::Tables& t) { return t.groupMessage(group, user, cqText); });
  impl_->pushAll(dumpJson(event));
  return id;
}

int64_t Server::PrivateMessage(int64_t user, std::string_view cqText) {
  auto [id, event] =
      impl_->withTables([&](detail::Tables& t) { return t.privateMessage(user, cqText); });
  impl_->pushAll(dumpJson(event));
  return id;
}

void Server::Poke(int64_t group, int64_t user, int64_t target) {
  impl_->pushAll(
      dumpJson(impl_->withTables([&](detail::Tables& t) { return t.poke(group, user, target); })));
}

void Server::MemberJoin(int64_t group, int64_t user, std::string nickname) {
  impl_->pushAll(dumpJson(impl_->withTables(
      [&](detail::Tables& t) { return t.memberJoin(group, user, std::move(nickname)); })));
}

void Server::MemberLeave(int64_t group, int64_t user, bool kicked) {
  impl_->pushAll(dumpJson(
      impl_->withTables([&](detail::Tables& t) { return t.memberLeave(group, user, kicked); })));
}

// Returns the flag from the tables, by which the bot's answer can later be matched to this
// request.
std::string Server::FriendRequest(int64_t user, std::string nickname, std::string comment) {
  auto [flag, event] = impl_->withTables([&](detail::Tables& t) {
    return t.friendRequest(user, std::move(nickname), std::move(comment));
  });
  impl_->pushAll(dumpJson(event));
  return flag;
}

std::string Server::GroupRequest(int64_t group, int64_t user, std::string nickname,
                                 std::string comment, std::string subType) {
  auto [flag, event] = impl_->withTables([&](detail::Tables& t) {
    return t.groupRequest(group, user, std::move(nickname), std::move(comment), std::move(subType));
  });
  impl_->pushAll(dumpJson(event));
  return flag;
}

// Removes and returns the oldest recorded action, waiting up to the limit for one; nullopt on a
// timeout.
std::optional<Action> Server::NextAction(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.actionsMu);
  if (!s.actionsCv.wait_for(lock, limit, [&] { return !s.actions.empty(); })) return std::nullopt;
  Action a = std::move(s.actions.front());
  s.actions.pop_front();
  return a;
}

// Takes the first action with this name and leaves the others queued in their order.
std::optional<Action> Server::NextAction(std::string_view name, std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.actionsMu);
  auto match = s.actions.end();
  auto found = [&] {
    match = std::find_if(s.actions.begin(), s.actions.end(),
                         [&](const Action& a) { return a.Name == name; });
    return match != s.actions.end();
  };
  // The lock is held from the last search to the erase below, so the iterator the search stored
  // stays valid.
  if (!s.actionsCv.wait_for(lock, limit, found)) return std::nullopt;
  Action a = std::move(*match);
  s.actions.erase(match);
  return a;
}

void Server::ClearActions() {
  std::lock_guard lock(impl_->actionsMu);
  impl_->actions.clear();
}

// Frames handled later use the new script; one already being handled keeps its own copy.
void Server::SetScript(Script script) {
  std::lock_guard lock(impl_->settingsMu);
  impl_->script = std::move(script);
}

// Sends the held answers in the order they were kept. The count includes those whose connection
// has since ended and which are therefore not sent.
size_t Server::ReleaseHeld() {
  std::vector<Pending> held;
  {
    std::lock_guard lock(impl_->heldMu);
    // Swapped out so that sending happens without heldMu.
    held.swap(impl_->held);
  }
  for (Pending& p : held) {
    if (auto conn = p.conn.lock()) conn->send(std::move(p.frame));
  }
  return held.size();
}

void Server::SetHeartbeat(std::chrono::milliseconds interval) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.schedMu);
    // A negative interval is treated as 0, which turns the heartbeat off.
    s.heartbeat = std::max(interval, std::chrono::milliseconds(0));
    s.nextBeat = Clock::now() + s.heartbeat;
  }
  // The scheduler may be sleeping with no deadline or towards an old one.
  s.schedCv.notify_all();
}

void Server::SetActionNotices(bool on) {
  impl_->withTables([&](detail::Tables& t) { t.setActionNotices(on); });
}

// Returns the tables by value, so the caller can read them without a lock while the server goes on
// changing its own.
World Server::Snapshot() const {
  std::lock_guard lock(impl_->tablesMu);
  return impl_->tables.world();
}

// Passing nullptr removes the hook. This does not wait for a call already under way, which runs on
// its own copy; Stop() does wait.
void Server::SetOnAction(std::function<void(const Action&, const Json& response)> hook) {
  std::lock_guard lock(impl_->settingsMu);
  impl_->onAction = std::move(hook);
}

void Server::SetOnConnection(std::function<void(const Handshake&, bool connected)> hook) {
  std::lock_guard lock(impl_->settingsMu);
  impl_->onConnection = std::move(hook);
}

}  // namespace onebot_sim
