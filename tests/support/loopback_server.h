// A TCP server on loopback that hands each accepted connection to a function
// of the test's, on a thread of its own: for peers that misbehave in ways
// the simulator does not (a flood instead of an answer, silence after the
// handshake).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vantle/driver/beast.h"

namespace vantle::testing {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Runs with the accepted socket; the socket stays open until the server
  // is destroyed, even after the function returned.
  using Serve = std::function<void(Socket&)>;

  explicit LoopbackServer(Serve serve)
      : serve_(std::move(serve)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    // Blocking calls on other threads wake on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Each by the descriptor it was accepted with: a function still
      // running may be closing its socket on its own thread, so the socket
      // object is not read here. One whose function returned blocks nothing.
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) {
        if (!s->served) ::shutdown(s->fd, SHUT_RDWR);
      }
    }
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/"; }
  int Accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      ++accepted_;
      auto held = std::make_shared<Held>();
      held->socket = socket;
      held->fd = socket->native_handle();
      std::lock_guard lock(mu_);
      sockets_.push_back(held);
      workers_.emplace_back([this, held] {
        serve_(*held->socket);
        held->served = true;
      });
    }
  }

  Serve serve_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  struct Held {
    std::shared_ptr<Socket> socket;
    int fd = -1;
    std::atomic<bool> served{false};
  };
  std::vector<std::shared_ptr<Held>> sockets_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace vantle::testing
