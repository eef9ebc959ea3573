#include "vantle/driver/connection.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vantle/log.h"

namespace vantle::driver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;

template <class Stream>
class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(std::unique_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {
    // Control frames reach this callback while a read is in progress. Capturing this is sound
    // because the stream holding the callback belongs to this object.
    ws_->control_callback([this](websocket::frame_type, beast::string_view) { ++heard; });
  }

  awaitable<error_code> Read(beast::flat_buffer& buffer, bool& text) override {
    error_code ec;
    co_await ws_->async_read(buffer, withError(ec));
    ++heard;
    text = ws_->got_text();
    if (ec == websocket::error::closed) closeCode = ws_->reason().code;
    co_return ec;
  }

  void AsyncPing(std::function<void(error_code)> done) override {
    ws_->async_ping({}, [done = std::move(done)](error_code ec) { done(ec); });
  }

  void AsyncWrite(const std::string& frame, std::function<void(error_code)> done) override {
    ws_->text(true);
    // The buffer only points into frame, which must therefore live until done runs. WriteNext
    // passes the string inside the front entry, which stays in the deque until then.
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

}  // namespace

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Connection::WriteOutcome::Written(const std::string& frame) {
  settled_ = true;
  if (!shown_.empty()) {
    log::Debug("向服务器发送请求: {}", shown_);
    return;
  }
  log::Debug("向服务器发送请求: {}", frame);
}

void Connection::PendingWrite::Settle(error_code ec) {
  // A ping has neither done nor closed, so it must leave before either is used.
  if (ping) return;
  if (closed) {
    closed->set_value(ec);
  } else if (ec) {
    done->Fail(ec);
  } else {
    done->Written(frame);
  }
}

std::shared_ptr<Connection> MakeConnection(std::unique_ptr<PlainWS> ws) {
  return std::make_shared<StreamConnection<Gathered>>(std::move(ws));
}

std::shared_ptr<Connection> MakeConnection(std::unique_ptr<TlsWS> ws) {
  return std::make_shared<StreamConnection<tls::Layer>>(std::move(ws));
}

void EnqueueWrite(const std::shared_ptr<Connection>& conn, std::string frame,
                  std::shared_ptr<Connection::WriteOutcome> done) {
  if (!conn || conn->broken) {
    done->Fail(net::error::not_connected);
    return;
  }
  conn->writes.push_back({std::move(frame), std::move(done), nullptr});
  // A size of one means nothing was in progress. Otherwise the running operation's handler gets to
  // this frame.
  if (conn->writes.size() == 1) WriteNext(conn);
}

void WriteNext(std::shared_ptr<Connection> c) {
  auto next = [c](error_code ec) {
    // Settling comes before the removal: a callback that enqueues here finds a size of at least
    // two, so it cannot start a second write beside this handler.
    c->writes.front().Settle(ec);
    c->writes.pop_front();
    if (ec) {
      // Set before the loop, so that a callback enqueuing from inside it is refused at once and
      // the deque does not change while it is walked.
      c->broken = true;
      for (auto& w : c->writes) w.Settle(ec);
      c->writes.clear();
      return;
    }
    if (!c->writes.empty()) WriteNext(c);
  };
  if (c->writes.front().closed) {
    c->AsyncClose(std::move(next));
  } else if (c->writes.front().ping) {
    c->AsyncPing(std::move(next));
  } else {
    c->AsyncWrite(c->writes.front().frame, std::move(next));
  }
}

void EnqueueClose(const std::shared_ptr<Connection>& conn,
                  std::shared_ptr<std::promise<error_code>> done) {
  if (!conn || conn->broken) {
    done->set_value(net::error::not_connected);
    return;
  }
  conn->writes.push_back({std::string(), nullptr, std::move(done)});
  bool idle = conn->writes.size() == 1;
  // WriteNext does not look at this flag, so frames queued earlier still go out. It also ends
  // KeepAlive at its next tick.
  conn->broken = true;  // nothing is queued after the close frame
  if (idle) WriteNext(conn);
}

// Receiving nothing for half the idle limit sends a ping; nothing for the
// whole of it closes the connection, which the client then dials again. Looks
// at a count every quarter of the limit, so a busy connection costs
// nothing per frame.
awaitable<void> KeepAlive(std::shared_ptr<Connection> connection, std::chrono::milliseconds idle,
                          std::function<bool()> current) {
  // The connection is held only while it is looked at, so one that ended is
  // freed at once; its end wakes the sleep below.
  const std::weak_ptr<Connection> weak = connection;
  net::steady_timer tick(co_await net::this_coro::executor);
  struct Listed {
    const std::weak_ptr<Connection>& of;
    ~Listed() {
      if (auto c = of.lock()) c->keepAliveTick = nullptr;
    }
  } listed{weak};
  connection->keepAliveTick = &tick;
  uint64_t seen = connection->heard;
  connection.reset();
  int quiet = 0;  // quarters without a sound
  for (;;) {
    if (auto c = weak.lock(); !c || !current() || c->broken) break;
    tick.expires_after(idle / 4);
    error_code ignored;
    co_await tick.async_wait(withError(ignored));
    std::shared_ptr<Connection> c = weak.lock();
    if (!c || !current() || c->broken) break;
    if (c->heard != seen) {
      seen = c->heard;
      quiet = 0;
      continue;
    }
    if (++quiet == 2) {
      c->writes.push_back({std::string(), nullptr, nullptr, true});
      if (c->writes.size() == 1) WriteNext(c);
    } else if (quiet >= 4) {
      c->idle = true;
      c->Close();
      break;
    }
  }
}

}  // namespace vantle::driver
