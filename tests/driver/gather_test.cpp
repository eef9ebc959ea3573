#include "vantle/driver/gather.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace vantle::driver {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using vantle::testing::LoopbackServer;
using Client = websocket::stream<Gathered>;

// An unmasked text frame, as a server sends it.
std::string serverFrame(const std::string& payload) {
  std::string f(1, '\x81');
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += '\x7f';
    // Widened first: on the board a size_t shifted by 32 or more is undefined.
    const auto size = static_cast<uint64_t>(payload.size());
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(size >> shift);
  }
  return f + payload;
}

// The server's side: accepts the websocket, writes burst (whole frames) in
// one write, then reads replies until the client closes.
struct Peer {
  std::string burst;
  std::promise<std::vector<std::string>> replies;
  LoopbackServer server{[this](LoopbackServer::Socket& socket) {
    websocket::stream<LoopbackServer::Socket&> ws(socket);
    error_code ec;
    ws.accept(ec);
    if (ec) return replies.set_value({});
    net::write(socket, net::buffer(burst), ec);
    std::vector<std::string> got;
    for (;;) {
      boost::beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) break;
      got.push_back(boost::beast::buffers_to_string(b.data()));
    }
    replies.set_value(got);
  }};
};

// Runs the client's coroutine on an io_context of the test's until it ends.
template <class Body>
void runClient(uint16_t port, Body body) {
  net::io_context ioc;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        net::ip::tcp::socket socket(ioc);
        co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port},
                                      net::use_awaitable);
        Client ws(std::move(socket));
        co_await ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
        co_await body(ws);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(10s);
  ASSERT_TRUE(ioc.stopped()) << "the client did not finish";
}

TEST(Gathered, RepliesToFramesReadTogetherLeaveTogetherInOrder) {
  Peer peer;
  const std::string large(200u << 10, 'x');  // read where it goes, past the read-ahead
  std::vector<std::string> sent{"a", "b", "c", "d", large, "e"};
  for (const auto& s : sent) peer.burst += serverFrame(s);
  std::size_t writesBeforeLarge = 1;
  std::vector<std::string> read;
  runClient(peer.server.Port(), [&](Client& ws) -> net::awaitable<void> {
    const std::size_t atStart = ws.next_layer().SocketWrites();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The small frames came in the first read: their replies have not
      // left yet, as the reader has not gone back to the socket.
      if (i == 4) writesBeforeLarge = ws.next_layer().SocketWrites() - atStart;
      boost::beast::flat_buffer b;
      co_await ws.async_read(b, net::use_awaitable);
      read.push_back(boost::beast::buffers_to_string(b.data()));
      co_await ws.async_write(net::buffer("re " + read.back().substr(0, 1)), net::use_awaitable);
    }
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  });
  EXPECT_EQ(read, sent);
  EXPECT_EQ(writesBeforeLarge, 0u);
  auto replies = peer.replies.get_future();
  ASSERT_EQ(replies.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(replies.get(),
            (std::vector<std::string>{"re a", "re b", "re c", "re d", "re x", "re e"}));
}

TEST(Gathered, AWriteWhileTheReaderWaitsLeavesAtOnce) {
  Peer peer;  // sends nothing until it has the client's message
  std::string got;
  runClient(peer.server.Port(), [&](Client& ws) -> net::awaitable<void> {
    boost::beast::flat_buffer b;
    error_code readEnd;
    // The read waits on the socket; the write comes from elsewhere on the
    // loop, as a reminder's would.
    net::steady_timer later(ws.get_executor(), 50ms);
    later.async_wait([&](error_code) {
      ws.async_write(net::buffer(std::string("ping")), [&](error_code, std::size_t) {
        ws.async_close(websocket::close_code::normal, [](error_code) {});
      });
    });
    co_await ws.async_read(b, net::redirect_error(net::use_awaitable, readEnd));
  });
  auto replies = peer.replies.get_future();
  ASSERT_EQ(replies.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(replies.get(), std::vector<std::string>{"ping"});
}

}  // namespace
}  // namespace vantle::driver
