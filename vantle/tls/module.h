// What the TLS module offers the program. The module (module.cpp) holds all
// the code that speaks TLS and links OpenSSL; the program opens it at the
// first https:// fetch or wss:// dial, so a bot that never needs TLS never
// maps OpenSSL. Only standard and Asio types cross; the module needs nothing
// of the program's.
//
// The module has its own copies of Asio's per-thread state, which code
// completing a descriptor's operations reads; so the module opens no
// descriptor of its own: sockets are opened and connected by the program
// and handed over, and their reactor bookkeeping stays the program's.
#pragma once

// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vantle::tls {

// Bumped whenever anything below changes: a module from another build is
// refused rather than called wrongly.
inline constexpr int kModuleVersion = 2;
inline constexpr char kModuleEntry[] = "vantle_tls_module";

using boost::system::error_code;
using Socket = boost::asio::ip::tcp::socket;

// Who the server must prove to be.
struct Peer {
  std::string ServerName;  // sent in the handshake; empty sends none
  std::string Host;        // the name or address the certificate must carry
  // A wildcard only as a whole left-most label ("*.example.org").
  bool WholeLabelWildcards = false;
};

// One connection over a socket it owns, a client's or a server's. Used on its socket's I/O
// thread only; completions never run inside the call that starts them.
// Read and write carry one buffer each, as a TLS stream does anyway.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Socket& Lowest() = 0;
  virtual void AsyncHandshake(std::function<void(error_code)> done) = 0;
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer,
                             std::function<void(error_code, std::size_t)> done) = 0;
  virtual void AsyncWriteSome(boost::asio::const_buffer buffer,
                              std::function<void(error_code, std::size_t)> done) = 0;
  // Sends the closing alert and waits for the server's.
  virtual void AsyncShutdown(std::function<void(error_code)> done) = 0;
};

// The trusted roots and the settings shared by the streams made from it.
class Context {
 public:
  virtual ~Context() = default;
  // Takes the connected socket; nullptr, with error set, when the stream
  // cannot be set up for peer (which a server's context does not read).
  virtual std::unique_ptr<Stream> NewStream(Socket socket, const Peer& peer,
                                            std::string& error) = 0;
};

class Module {
 public:
  // Trusts the system's roots and those in the PEM file extraRoots (empty:
  // none more); checks every server's certificate. nullptr, with error set,
  // when the roots cannot be read.
  virtual std::unique_ptr<Context> NewClient(const std::string& extraRoots,
                                             std::string& error) const = 0;
  // A server's side with the certificate chain and key of these PEM files;
  // no certificate is asked of clients. nullptr, with error set, when they
  // cannot be read or do not match.
  virtual std::unique_ptr<Context> NewServer(const std::string& certFile,
                                             const std::string& keyFile,
                                             std::string& error) const = 0;

 protected:
  ~Module() = default;
};

// The module's one exported function: its table, or nullptr when it was
// built for another version of this interface.
using ModuleEntry = const Module* (*)(int version);

}  // namespace vantle::tls
