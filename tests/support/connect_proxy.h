// An HTTP CONNECT proxy on loopback that tunnels every request to one local
// port, whatever host it names, and records what it was asked.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantle/driver/beast.h"

namespace vantle::testing {

// Accepts loopback connections on one thread and gives each its own tunnel thread, which reads the
// request head, connects to the fixed target port and copies bytes both ways until either side
// ends. The socket, thread and request lists are shared under one mutex. Destruction shuts the
// sockets down first, so that blocked threads return and can be joined.
class ConnectProxy {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back. The acceptor already listens
  // here, so clients may connect before the thread runs.
  explicit ConnectProxy(uint16_t targetPort)
      : target_(targetPort), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    // Blocking calls on other threads wake on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Released before the joins, since the accept and tunnel threads take this mutex too.
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // The accept thread goes first: it alone adds to pumps_, so the list is fixed once it has
    // ended.
    thread_.join();
    for (auto& t : pumps_) t.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The request lines, one per tunnel.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The header lines of every request.
  std::vector<std::string> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptLoop() {
    for (;;) {
      auto client = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(client);
      pumps_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(std::shared_ptr<Socket> client) {
    boost::system::error_code ec;
    boost::asio::streambuf head;
    boost::asio::read_until(*client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&head);
    std::string line;
    bool first = true;
    while (std::getline(in, line) && line != "\r") {
      // getline drops only the "\n", so "Host: a\r" is stored as "Host: a"; a bare "\r" ends the
      // head.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(mu_);
      (first ? requests_ : headers_).push_back(line);
      first = false;
    }
    auto server = std::make_shared<Socket>(ioc_);
    server->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, ec);
    if (ec) {
      boost::asio::write(*client,
                         boost::asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
      return;
    }
    {
      // Listed so that the destructor can wake a pump blocked on this socket.
      std::lock_guard lock(mu_);
      sockets_.push_back(server);
    }
    boost::asio::write(
        *client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
        ec);
    std::thread back([client, server] { pump(*server, *client); });
    pump(*client, *server);
    back.join();
  }

  static void pump(Socket& from, Socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Shutting down both sockets also ends the opposite pump's read, which lets tunnel() join it.
    to.shutdown(Socket::shutdown_both, ignored);
    from.shutdown(Socket::shutdown_both, ignored);
  }

  const uint16_t target_;
  // Declared before the acceptor and the sockets, which use it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> pumps_;
  std::vector<std::string> requests_, headers_;
};

}  // namespace vantle::testing
