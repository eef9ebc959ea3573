// A small HTTP/1.1 server on 127.0.0.1 for tests of code that calls the
// web, plain or behind TLS with a certificate from a TestCa: routes by path (the target without its
// query) to fixed replies or to handlers, and records every request it read. All members are safe
// to call from any thread.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"
#include "vantle/driver/beast.h"
// After beast.h, for the same reason.
#include <boost/asio/ssl.hpp>

namespace vantle::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

inline bool HttpNameEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One request as the server read it.
struct HttpSeen {
  std::string Method;
  std::string Target;  // path and query, as sent
  HttpFields Headers;
  std::string Body;

  // The first value of the header (name without case); nothing when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
      if (HttpNameEqual(n, name)) return v;
    }
    return std::nullopt;
  }
  std::string Path() const { return Target.substr(0, Target.find('?')); }
};

struct HttpReply {
  int Status = 200;
  HttpFields Headers;
  std::string Body;
  // Never answers: the connection stays open, silent, until the server stops.
  bool Stall = false;
  // The body in chunks, without a Content-Length.
  bool Chunked = false;
  // Set: the headers announce the whole body, but only this many bytes of it
  // are sent before the connection is closed.
  std::optional<std::size_t> CutAfter = std::nullopt;
  // The body never ends: chunks of Body (16 KiB of filler when empty) go
  // one after another until the client stops reading or the server stops,
  // each TrickleEvery after the last (zero: as fast as the client reads).
  bool Endless = false;
  std::chrono::milliseconds TrickleEvery{0};
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpSeen&)>;

  // Listening once constructed. Paths without a route get 404.
  HttpServer() : HttpServer(std::nullopt) {}
  // Serves HTTPS with this certificate (TestCa::Issue); Url gives https://.
  explicit HttpServer(const TlsLeaf& leaf) : HttpServer(std::optional<TlsLeaf>(leaf)) {}
  explicit HttpServer(const std::optional<TlsLeaf>& leaf)
      : acceptor_(io_), tls_(boost::asio::ssl::context::tls_server) {
    if (leaf) {
      secure_ = true;
      tls_.use_certificate_chain(boost::asio::buffer(leaf->CertPem));
      tls_.use_private_key(boost::asio::buffer(leaf->KeyPem), boost::asio::ssl::context::pem);
      SSL_CTX_set_tlsext_servername_callback(tls_.native_handle(), &HttpServer::onServerName);
      SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
    }
    namespace net = boost::asio;
    net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://" with TLS); host names
  // another host, e.g. "localhost".
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(secure_ ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
  }

  void Route(std::string path, HttpReply reply) {
    Route(std::move(path), [reply = std::move(reply)](const HttpSeen&) { return reply; });
  }
  void Route(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(handler);
  }

  // The server name (SNI) of the last TLS handshake; empty when it sent none.
  std::string LastServerName() const {
    std::lock_guard lock(mu_);
    return serverName_;
  }

  std::vector<HttpSeen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests for one path, in arrival order.
  std::vector<HttpSeen> Requests(std::string_view path) const {
    std::vector<HttpSeen> out;
    for (auto& r : Requests()) {
      if (r.Path() == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Closes the listener and every connection (stalled ones too) and joins the
  // server's threads. Later calls do nothing.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // A blocking accept ends when a connection arrives: make one.
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  static int onServerName(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto* server = static_cast<HttpServer*>(self);
    std::lock_guard lock(server->mu_);
    server->serverName_ = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  void acceptLoop() {
    for (;;) {
      Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.insert(socket.native_handle());
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(Socket socket) {
    const int fd = socket.native_handle();
    if (secure_) {
      boost::asio::ssl::stream<Socket> stream(std::move(socket), tls_);
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
      finish(fd, stream.next_layer());
    } else {
      exchange(socket);
      finish(fd, socket);
    }
  }

  template <class Stream>
  void exchange(Stream& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      HttpSeen seen;
      seen.Method = std::string(req.method_string());
      seen.Target = std::string(req.target());
      for (const auto& f : req) seen.Headers.emplace_back(f.name_string(), f.value());
      seen.Body = req.body();
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        auto it = routes_.find(seen.Path());
        if (it != routes_.end()) handler = it->second;
      }
      HttpReply reply = handler ? handler(seen) : HttpReply{404, {}, "not found"};
      if (reply.Stall) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      if (reply.Endless) {
        endless(socket, reply);
        break;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.Status));
      for (const auto& [n, v] : reply.Headers) res.insert(n, v);
      res.body() = reply.Body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (reply.Chunked) res.chunked(true);
      if (reply.CutAfter) {
        std::ostringstream head;
        head << res.base() << reply.Body.substr(0, *reply.CutAfter);
        const std::string bytes = head.str();
        boost::asio::write(socket, boost::asio::buffer(bytes), ec);
        break;
      }
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }

  template <class Stream>
  void endless(Stream& socket, const HttpReply& reply) {
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.Status << " OK\r\n";
    for (const auto& [n, v] : reply.Headers) head << n << ": " << v << "\r\n";
    head << "Transfer-Encoding: chunked\r\n\r\n";
    const std::string piece = reply.Body.empty() ? std::string(16 << 10, 'x') : reply.Body;
    std::ostringstream chunk;
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    const std::string bytes = chunk.str();
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head.str()), ec);
    while (!ec) {
      if (reply.TrickleEvery.count() > 0) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, reply.TrickleEvery, [&] { return stopping_; })) return;
      }
      boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    }
  }

  void finish(int fd, Socket& socket) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  bool secure_ = false;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string serverName_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<HttpSeen> seen_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace vantle::testing
