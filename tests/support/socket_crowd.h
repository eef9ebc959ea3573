// A crowd of idle sockets against a loopback server: each connects from one
// of a few local addresses (127.0.0.2 on), sends one byte of a request it
// never finishes and waits; when the server closes it, it dials again at
// once. On a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantle/driver/beast.h"

namespace vantle::testing {

class SocketCrowd {
 public:
  SocketCrowd(unsigned short port, int sockets, int addresses = 8) : port_(port) {
    thread_ = std::thread([this, sockets, addresses] { run(sockets, addresses); });
  }
  ~SocketCrowd() {
    stop_ = true;
    thread_.join();
  }
  SocketCrowd(const SocketCrowd&) = delete;
  SocketCrowd& operator=(const SocketCrowd&) = delete;

  // How many times the server closed one of them.
  long Redials() const { return redials_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Slot {
    explicit Slot(boost::asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string from;
    char byte = 0;
  };

  void dial(Slot& slot) {
    boost::system::error_code ec;
    slot.socket.close(ec);
    slot.socket.open(tcp::v4(), ec);
    if (!ec) slot.socket.bind(tcp::endpoint(boost::asio::ip::make_address(slot.from), 0), ec);
    if (ec) return;
    slot.socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_),
                              [this, &slot](boost::system::error_code ec) {
                                if (stop_) return;
                                if (ec) return dial(slot);
                                boost::asio::write(slot.socket, boost::asio::buffer("G", 1), ec);
                                slot.socket.async_read_some(
                                    boost::asio::buffer(&slot.byte, 1),
                                    [this, &slot](boost::system::error_code, std::size_t) {
                                      if (stop_) return;
                                      ++redials_;
                                      dial(slot);
                                    });
                              });
  }

  void run(int sockets, int addresses) {
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < sockets; ++i) {
      slots.push_back(std::make_unique<Slot>(io_));
      slots.back()->from = "127.0.0." + std::to_string(2 + i % addresses);
      dial(*slots.back());
    }
    while (!stop_) io_.run_for(std::chrono::milliseconds(20));
    for (auto& slot : slots) {
      boost::system::error_code ignored;
      slot->socket.close(ignored);
    }
    io_.run_for(std::chrono::milliseconds(20));
  }

  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> redials_{0};
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace vantle::testing
