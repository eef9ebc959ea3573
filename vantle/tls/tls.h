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
    auto buffer = first<boost::asio::mutable_buffer>(buffers);
    return initiate<void(error_code, std::size_t)>(
        std::forward<Handler>(handler),
        [this, buffer](auto done) { stream_->AsyncReadSome(buffer, std::move(done)); });
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    auto buffer = first<boost::asio::const_buffer>(buffers);
    return initiate<void(error_code, std::size_t)>(
        std::forward<Handler>(handler),
        [this, buffer](auto done) { stream_->AsyncWriteSome(buffer, std::move(done)); });
  }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return initiate<void(error_code)>(std::forward<Handler>(handler), [this](auto done) {
      stream_->AsyncHandshake(std::move(done));
    });
  }

  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return initiate<void(error_code)>(std::forward<Handler>(handler), [this](auto done) {
      stream_->AsyncShutdown(std::move(done));
    });
  }

 private:
  // Hands the module a copyable completion that calls handler, which Asio
  // may have made move-only, with the error in the program's terms.
  template <class Signature, class Handler, class Start>
  static auto initiate(Handler&& handler, Start start) {
    return boost::asio::async_initiate<Handler, Signature>(
        [start](auto done) {
          auto held = std::make_shared<decltype(done)>(std::move(done));
          start([held](error_code ec, auto... n) { (*held)(Local(ec), n...); });
        },
        handler);
  }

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
