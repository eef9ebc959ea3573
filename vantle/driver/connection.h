// One open websocket and the queue of frames written to it, one at a time.
// Used on the loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "vantle/driver/beast.h"
#include "vantle/driver/gather.h"
#include "vantle/tls/tls.h"

namespace vantle::driver {

using boost::system::error_code;

inline auto withError(error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// The largest frame read. OneBot's largest answers are forwarded messages:
// 100 messages of 4500 characters, \u-escaped, with a picture each, come to
// 2.7 MB. A larger frame fails the connection (close code 1009).
inline constexpr std::size_t kFrameLimit = 4u << 20;

// Hands the memory of a large frame back to the system: glibc keeps freed
// heap for reuse otherwise, and one large frame would stay resident for good.
void ReleaseFreedMemory();

using PlainWS = boost::beast::websocket::stream<Gathered>;
using TlsWS = boost::beast::websocket::stream<tls::Layer>;

class Connection {
 public:
  // Wakes the keep-alive, which then ends.
  virtual ~Connection() {
    if (keepAliveTick != nullptr) keepAliveTick->cancel();
  }
  // Reads one whole message into buffer; sets text to its frame type.
  virtual boost::asio::awaitable<error_code> Read(boost::beast::flat_buffer& buffer,
                                                  bool& text) = 0;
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
      if (!settled_) Fail(boost::asio::error::not_connected);
    }
    void Written(const std::string& frame);
    // The frame holds a secret: Written logs this instead of it.
    void Hide(std::string shown) { shown_ = std::move(shown); }
    void Fail(error_code ec) {
      settled_ = true;
      if (failed_) std::exchange(failed_, nullptr)(ec);
    }

   private:
    std::function<void(error_code)> failed_;
    std::string shown_;
    bool settled_ = false;
  };

  struct PendingWrite {
    std::string frame;
    std::shared_ptr<WriteOutcome> done;  // a request's frame
    // Set instead of done for the closing handshake: told when it ended.
    std::shared_ptr<std::promise<error_code>> closed;
    bool ping = false;  // a keep-alive ping instead of a frame

    void Settle(error_code ec);
  };
  std::deque<PendingWrite> writes;  // the front one is being written
  bool broken = false;
  // Counts what was received (messages, pings, pongs), for the keep-alive.
  uint64_t heard = 0;
  bool idle = false;  // closed by the keep-alive: nothing was heard
  // The keep-alive's timer while it runs.
  boost::asio::steady_timer* keepAliveTick = nullptr;
  // The implementation's address is a loopback one, reached without a proxy.
  bool peerLoopback = false;
  // The code of the peer's close frame, once a read ended with one; 0 before.
  int closeCode = 0;
};

// A loopback address, IPv4 written in IPv6 too (::ffff:127.0.0.1).
inline bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

// The connection over an opened stream.
std::shared_ptr<Connection> MakeConnection(std::unique_ptr<PlainWS> ws);
std::shared_ptr<Connection> MakeConnection(std::unique_ptr<TlsWS> ws);

// Queue one frame on the connection (nullptr when there is none).
void EnqueueWrite(const std::shared_ptr<Connection>& conn, std::string frame,
                  std::shared_ptr<Connection::WriteOutcome> done);
// Writes the front of the queue, then the rest in turn; a failed write
// breaks the connection and fails what was still queued.
void WriteNext(std::shared_ptr<Connection> c);
// The closing handshake after the writes already queued; done is set when
// it ended (or at once without a connection).
void EnqueueClose(const std::shared_ptr<Connection>& conn,
                  std::shared_ptr<std::promise<error_code>> done);

// The keep-alive of one connection, for as long as current() holds and the
// connection lives (it holds it weakly): see WSClientTimeouts::Idle.
boost::asio::awaitable<void> KeepAlive(std::shared_ptr<Connection> c,
                                       std::chrono::milliseconds idle,
                                       std::function<bool()> current);

}  // namespace vantle::driver
