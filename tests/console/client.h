// A blocking HTTP client for the console's tests: its own sockets and
// context, so the test's thread waits while the server runs on the loop.
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>

#include "vantle/driver/beast.h"

namespace vantle::testing {

struct Answer {
  int Status = 0;
  boost::beast::http::response<boost::beast::http::string_body> Message;
  std::string Body() const { return Message.body(); }
  std::string Header(std::string_view name) const {
    auto v = Message[boost::beast::string_view(name.data(), name.size())];
    return std::string(v.data(), v.size());
  }
};

class ConsoleClient {
 public:
  // from: the local address to send from ("127.0.0.2" is another client);
  // to: the console's address.
  explicit ConsoleClient(unsigned short port, std::string from = "127.0.0.1",
                         std::string to = "127.0.0.1")
      : port_(port), from_(std::move(from)), to_(std::move(to)) {}

  // One request on a connection of its own.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, to_ + ":" + std::to_string(port_));
    if (!cookie_.empty()) req.set(http::field::cookie, cookie_);
    for (auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    std::string raw;
    {
      std::ostringstream out;
      out << req;
      raw = out.str();
    }
    return Raw(raw);
  }

  // Bytes as they are; the answer read back (Status 0 when none came).
  Answer Raw(const std::string& bytes) {
    namespace http = boost::beast::http;
    boost::asio::ip::tcp::socket socket = connect();
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    return readAnswer(socket);
  }

  // Keeps the cookie a sign-in set, as a browser does.
  void TakeCookie(const Answer& a) {
    std::string set = a.Header("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
  }
  void SetCookie(std::string cookie) { cookie_ = std::move(cookie); }
  const std::string& Cookie() const { return cookie_; }

  boost::asio::ip::tcp::socket connect() {
    using boost::asio::ip::tcp;
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(from_), 0));
    socket.connect(tcp::endpoint(boost::asio::ip::make_address(to_), port_));
    return socket;
  }

  template <class Stream>
  static Answer readAnswer(Stream& stream) {
    boost::beast::flat_buffer buffer;
    return readAnswer(stream, buffer);
  }
  // With the buffer of earlier reads: it may hold the start of this answer.
  template <class Stream>
  static Answer readAnswer(Stream& stream, boost::beast::flat_buffer& buffer) {
    namespace http = boost::beast::http;
    Answer a;
    boost::system::error_code ec;
    http::read(stream, buffer, a.Message, ec);
    if (!ec) a.Status = a.Message.result_int();
    return a;
  }

 private:
  boost::asio::io_context io_;
  unsigned short port_;
  std::string from_;
  std::string to_;
  std::string cookie_;
};

}  // namespace vantle::testing
