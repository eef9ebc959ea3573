// The TLS module: client and server streams over Asio's OpenSSL layer. Built as a
// module of its own and opened by the program at the first need (tls.cpp).
#include "vantle/tls/module.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <exception>

namespace vantle::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// One TLS connection for either side: the role fixed at construction decides whether the handshake
// connects or accepts. The socket is moved in, so it closes with the stream.
class TlsStream final : public Stream {
 public:
  TlsStream(Socket socket, ssl::context& context,
            ssl::stream_base::handshake_type role = ssl::stream_base::client)
      : stream_(std::move(socket), context), role_(role) {}

  // Lets ClientContext set the server name and the certificate checks of this one connection
  // before its handshake.
  SSL* Native() { return stream_.native_handle(); }

  // The TCP socket beneath the encryption; bytes read or written on it directly would bypass TLS
  // and break the session.
  Socket& Lowest() override { return stream_.next_layer(); }

  void AsyncHandshake(std::function<void(error_code)> done) override {
    // What a failed handshake leaves in the thread's error queue would be
    // read as the cause of the next failure of anything on this thread.
    stream_.async_handshake(role_, [done = std::move(done)](error_code ec) {
      // The error queue belongs to the thread, so it is cleared here, where the completion runs,
      // and before done can start other work.
      if (ec) ERR_clear_error();
      done(ec);
    });
  }

  void AsyncReadSome(asio::mutable_buffer buffer,
                     std::function<void(error_code, std::size_t)> done) override {
    // May complete with less than the buffer holds; the buffer's memory must stay valid until done
    // runs.
    stream_.async_read_some(buffer, std::move(done));
  }

  void AsyncWriteSome(asio::const_buffer buffer,
                      std::function<void(error_code, std::size_t)> done) override {
    // May take only part of the buffer, so the caller sends the rest with a further call once done
    // reports the count.
    stream_.async_write_some(buffer, std::move(done));
  }

  void AsyncShutdown(std::function<void(error_code)> done) override {
    stream_.async_shutdown(std::move(done));
  }

 private:
  ssl::stream<Socket> stream_;
  ssl::stream_base::handshake_type role_;
};

class ClientContext final : public Context {
 public:
  ClientContext() : context_(ssl::context::tls_client) {}

  ssl::context& Native() { return context_; }

  // All checks are set on the new connection, not on the shared context, so streams to different
  // hosts do not disturb each other. They must be in place before the handshake, which reads them.
  // The socket is taken by value: on every failure it is destroyed, and so closed, with the call.
  std::unique_ptr<Stream> NewStream(Socket socket, const Peer& peer, std::string& error) override {
    if (peer.Host.empty()) {
      // An empty name would turn the name check off.
      error = "no host to check the certificate against";
      return nullptr;
    }
    try {
      auto stream = std::make_unique<TlsStream>(std::move(socket), context_);
      SSL* native = stream->Native();
      // This name only tells the server which certificate to present; whether that one is accepted
      // depends on Host, which may differ.
      if (!peer.ServerName.empty() &&
          SSL_set_tlsext_host_name(native, peer.ServerName.c_str()) != 1) {
        ERR_clear_error();
        error = "cannot set the server name";
        return nullptr;
      }
      // Borrowed from the connection, which frees it.
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      error_code notAddress;
      // Parsed only to tell an address from a name, since certificates list the two separately.
      // "example.org" sets notAddress and is matched as a host name; a literal address is matched
      // against the certificate's IP entries. The length 0 makes OpenSSL measure the name itself.
      asio::ip::make_address(peer.Host, notAddress);
      const bool named = notAddress ? X509_VERIFY_PARAM_set1_host(param, peer.Host.c_str(), 0)
                                    : X509_VERIFY_PARAM_set1_ip_asc(param, peer.Host.c_str());
      if (!named) {
        ERR_clear_error();
        error = "cannot check the host name";
        return nullptr;
      }
      if (peer.WholeLabelWildcards) {
        // With this flag "f*.example.org" no longer matches "foo.example.org", while
        // "*.example.org" still does.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      }
      return stream;
    } catch (const std::exception& e) {
      // Asio's constructors throw when OpenSSL fails; the caller gets error text instead of an
      // exception.
      ERR_clear_error();
      error = e.what();
      return nullptr;
    }
  }

 private:
  ssl::context context_;
};

class ServerContext final : public Context {
 public:
  ServerContext() : context_(ssl::context::tls_server) {}

  ssl::context& Native() { return context_; }

  std::unique_ptr<Stream> NewStream(Socket socket, const Peer&, std::string& error) override {
    try {
      return std::make_unique<TlsStream>(std::move(socket), context_, ssl::stream_base::server);
    } catch (const std::exception& e) {
      ERR_clear_error();
      error = e.what();
      return nullptr;
    }
  }

 private:
  ssl::context context_;
};

class TlsModule final : public Module {
 public:
  std::unique_ptr<Context> NewClient(const std::string& extraRoots,
                                     std::string& error) const override {
    try {
      auto context = std::make_unique<ClientContext>();
      ssl::context& native = context->Native();
      // Missing system roots show as a failed check at the handshake.
      error_code ignored;
      native.set_default_verify_paths(ignored);
      // Without this a client completes the handshake with any certificate, and the host set in
      // NewStream would refuse nothing.
      native.set_verify_mode(ssl::verify_peer);
      // Adds to the system's roots instead of replacing them; the last argument, a directory of
      // roots, is not used.
      if (!extraRoots.empty() &&
          SSL_CTX_load_verify_locations(native.native_handle(), extraRoots.c_str(), nullptr) != 1) {
        ERR_clear_error();
        error = "cannot read the trusted roots";
        return nullptr;
      }
      return context;
    } catch (const std::exception& e) {
      ERR_clear_error();
      error = e.what();
      return nullptr;
    }
  }

  std::unique_ptr<Context> NewServer(const std::string& certFile, const std::string& keyFile,
                                     std::string& error) const override {
    try {
      auto context = std::make_unique<ServerContext>();
      SSL_CTX* native = context->Native().native_handle();
      // Old protocol versions and renegotiation only widen what a
      // client can try.
      SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
      SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
      // The file holds the server's own certificate first, then the intermediates that lead to its
      // root.
      if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
        ERR_clear_error();
        error = "cannot read the certificate file";
        return nullptr;
      }
      // The key is compared with the certificate loaded above, so that step must come first. A
      // mismatched pair fails here and not at a client's handshake.
      if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "cannot read the key file or it does not match the certificate";
        return nullptr;
      }
      return context;
    } catch (const std::exception& e) {
      ERR_clear_error();
      error = e.what();
      return nullptr;
    }
  }
};

}  // namespace
}  // namespace vantle::tls

// C linkage keeps the name unmangled, so that a lookup of kModuleEntry finds it, and the
// visibility attribute exports it. The object returned is static: the caller borrows it, never
// deletes it, and must not use it after unloading the module.
extern "C" __attribute__((visibility("default"))) const vantle::tls::Module* vantle_tls_module(
    int version) {
  static const vantle::tls::TlsModule module;
  // The match is exact: with kModuleVersion at 2, a program that asks for 1 or 3 gets nullptr.
  return version == vantle::tls::kModuleVersion ? &module : nullptr;
}
