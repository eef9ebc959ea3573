// TLS streams from the module (module.h), which is opened, and OpenSSL with
// it, only once a stream is first needed: most of the bot's life passes
// without one.
#pragma once

#include <cstring>
#include <memory>

#include "vantle/driver/beast.h"
#include "vantle/tls/module.h"

namespace vantle::tls {

// The module's table, opened by the first call; nullptr, logged once, when
// it cannot be opened. It is looked for beside the executable, then where
// the package installs it (found from the executable too, then at its
// absolute path).
const Module* Load();

// The module keeps its own copies of Asio's error categories, and errors are
// compared by category: the end of a stream, which Beast looks for, is told
// in the program's. The TLS errors keep the module's, whose texts are
// OpenSSL's.
inline error_code Local(error_code ec) {
  if (!ec) return ec;
  const char* name = ec.category().name();
  if (std::strcmp(name, "asio.misc") == 0) {
    return {ec.value(), boost::asio::error::get_misc_category()};
  }
  return ec;
}

// A module Stream as an Asio stream, for Beast's websocket and HTTP.
// Completions run on the I/O thread that runs the socket's context.
class Layer {
 public:
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;

  explicit Layer(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_->Lowest().get_executor(); }
  Socket& next_layer() { return stream_->Lowest(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const MutableBuffers& b) {
          auto held = std::make_shared<decltype(done)>(std::move(done));
          stream_->AsyncReadSome(first<boost::asio::mutable_buffer>(b),
                                 [held](error_code ec, std::size_t n) { (*held)(Local(ec), n); });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const ConstBuffers& b) {
          auto held = std::make_shared<decltype(done)>(std::move(done));
          stream_->AsyncWriteSome(first<boost::asio::const_buffer>(b),
                                  [held](error_code ec, std::size_t n) { (*held)(Local(ec), n); });
        },
        handler, buffers);
  }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code)>(
        [this](auto done) {
          auto held = std::make_shared<decltype(done)>(std::move(done));
          stream_->AsyncHandshake([held](error_code ec) { (*held)(Local(ec)); });
        },
        handler);
  }

  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code)>(
        [this](auto done) {
          auto held = std::make_shared<decltype(done)>(std::move(done));
          stream_->AsyncShutdown([held](error_code ec) { (*held)(Local(ec)); });
        },
        handler);
  }

 private:
  // A TLS stream reads and writes one buffer at a time: the first that is
  // not empty.
  template <class Buffer, class Sequence>
  static Buffer first(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::unique_ptr<Stream> stream_;
};

// A websocket's closing handshake ends the TLS session as well.
template <class Handler>
void async_teardown(boost::beast::role_type, Layer& layer, Handler&& handler) {
  layer.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace vantle::tls
