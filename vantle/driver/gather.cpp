#include "vantle/driver/gather.h"

namespace vantle::driver {

void Gathered::State::Flush() {
  if (writing) return;
  if (failed || out.empty()) {
    if (written) std::exchange(written, nullptr)();
    return;
  }
  std::swap(out, sending);
  writing = true;
  ++writes;
  boost::asio::async_write(
      socket, boost::asio::buffer(sending),
      [st = shared_from_this()](error_code ec, std::size_t) {
        st->writing = false;
        if (st->sending.capacity() > kKeep) {
          std::string().swap(st->sending);
        } else {
          st->sending.clear();
        }
        if (ec) {
          st->failed = ec;
          error_code ignored;
          st->socket.close(ignored);
          if (st->written) std::exchange(st->written, nullptr)();
          return;
        }
        if (st->reading || st->written || st->out.size() >= kGatherLimit) st->Flush();
      });
}

void Gathered::State::WhenWritten(std::function<void()> then) {
  written = std::move(then);
  Flush();
}

}  // namespace vantle::driver
