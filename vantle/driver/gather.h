// The plain socket under the websocket: reads ahead, and gathers what is
// written while frames already read are being handled, so that the replies
// to a burst of events leave in one write rather than one each. Used on the
// loop only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "vantle/driver/beast.h"

namespace vantle::driver {

class Gathered {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using error_code = boost::system::error_code;

  // As much as one read from the socket takes.
  static constexpr std::size_t kReadAhead = 16u << 10;
  // Past this much gathered, it is written without waiting for the reads.
  static constexpr std::size_t kGatherLimit = 16u << 10;
  // A buffer grown past this by one large frame is not kept.
  static constexpr std::size_t kKeep = 64u << 10;

  explicit Gathered(socket_type socket) : st_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() noexcept { return st_->socket.get_executor(); }
  socket_type& next_layer() noexcept { return st_->socket; }
  // How many writes the socket was given.
  std::size_t SocketWrites() const noexcept { return st_->writes; }

  // Served from what was read ahead; otherwise what was gathered is written
  // first, since the peer may be waiting for it before it sends more.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [st = st_](auto done, const MutableBuffers& into) {
          if (st->ahead.size() > 0) {
            std::size_t n = boost::asio::buffer_copy(into, st->ahead.data());
            st->ahead.consume(n);
            completeLater(st, std::move(done), error_code{}, n);
            return;
          }
          st->Flush();
          st->reading = true;
          // A large frame's payload is read where it goes.
          bool direct = boost::asio::buffer_size(into) >= kReadAhead;
          using Op = ReadOp<decltype(done), MutableBuffers>;
          if (direct) {
            st->socket.async_read_some(into, Op(std::move(done), st, into, true));
          } else {
            st->socket.async_read_some(st->ahead.prepare(kReadAhead),
                                       Op(std::move(done), st, into, false));
          }
        },
        handler, buffers);
  }

  // Gathered, and written at once only when nothing is left to read (no
  // handling under way could add to it) or when much is gathered. A write
  // that fails later closes the socket, which ends the reading: what waited
  // on an answer is told then.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [st = st_](auto done, const ConstBuffers& from) {
          if (st->failed) {
            completeLater(st, std::move(done), st->failed, 0);
            return;
          }
          std::size_t n = boost::asio::buffer_size(from);
          std::size_t at = st->out.size();
          st->out.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(st->out.data() + at, n), from);
          if (st->reading || st->out.size() >= kGatherLimit) st->Flush();
          completeLater(st, std::move(done), error_code{}, n);
        },
        handler, buffers);
  }

  // The websocket's closing: once everything gathered is written, the
  // socket's own teardown.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Gathered& layer, Handler&& handler) {
    auto st = layer.st_;
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    st->WhenWritten([st, role, held] {
      boost::beast::websocket::async_teardown(role, st->socket, std::move(*held));
    });
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(socket_type s) : socket(std::move(s)) {}
    socket_type socket;
    boost::beast::flat_buffer ahead;
    std::string out;      // gathered, not yet written
    std::string sending;  // being written
    bool writing = false;
    std::size_t writes = 0;
    bool reading = false;  // a read of the socket is under way
    error_code failed;
    std::function<void()> written;  // waits for everything gathered to be written

    void Flush();
    void WhenWritten(std::function<void()> then);
  };

  template <class Handler, class Buffers>
  class ReadOp : public boost::beast::async_base<std::decay_t<Handler>, executor_type> {
   public:
    ReadOp(Handler&& h, std::shared_ptr<State> st, const Buffers& into, bool direct)
        : boost::beast::async_base<std::decay_t<Handler>, executor_type>(
              std::forward<Handler>(h), st->socket.get_executor()),
          st_(std::move(st)),
          into_(into),
          direct_(direct) {}
    void operator()(error_code ec, std::size_t n) {
      st_->reading = false;
      // The socket was closed because a write failed: that is the cause.
      if (ec == boost::asio::error::operation_aborted && st_->failed) ec = st_->failed;
      if (!direct_) {
        st_->ahead.commit(n);
        n = boost::asio::buffer_copy(into_, st_->ahead.data());
        st_->ahead.consume(n);
      }
      this->complete_now(ec, n);
    }

   private:
    std::shared_ptr<State> st_;
    Buffers into_;
    bool direct_;
  };

  template <class Done>
  static void completeLater(const std::shared_ptr<State>& st, Done done, error_code ec,
                            std::size_t n) {
    auto ex = boost::asio::get_associated_executor(done, st->socket.get_executor());
    boost::asio::post(ex, boost::beast::bind_front_handler(std::move(done), ec, n));
  }

  std::shared_ptr<State> st_;
};

}  // namespace vantle::driver
