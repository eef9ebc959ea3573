// wss:// addresses: the client checks the server's certificate against the
// trusted authorities and the address's host name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/bot_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "vantle/driver/beast.h"
// After beast.h, for the same reason.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantle::driver {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct Pem {
  std::string certificate;
  std::string key;
};

// A self-signed certificate (and so its own authority) for the names in san,
// e.g. "IP:127.0.0.1,DNS:localhost".
Pem selfSigned(const std::string& san) {
  // A fresh key on each call, so two certificates for the same names still do not vouch for each
  // other.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantle test"), -1, -1, 0);
  // Issuer and subject are the same name, and the signature below uses the certificate's own key:
  // that makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The host check relies on the alternative names, since the common name above names no host;
  // CA:TRUE lets the certificate stand as an authority. X509_add_ext stores a copy, so ext is
  // freed in each pass.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers the names, dates and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  auto toText = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free.
    std::string out(data, n);
    BIO_free(bio);
    return out;
  };
  Pem pem{toText([&](BIO* b) { PEM_write_bio_X509(b, cert); }), toText([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
          })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// A websocket server behind TLS that answers the account lookup and records
// each upgrade request's user agent.
class TlsServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor already listens once constructed, so a
  // client may dial before serve reaches accept.
  explicit TlsServer(const Pem& pem)
      : tls_(net::ssl::context::tls_server),
        acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(net::buffer(pem.certificate));
    tls_.use_private_key(net::buffer(pem.key), net::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Shutting the sockets down wakes a blocking accept or read in serve with an error; without
    // that, join could wait forever.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Upgrades() const { return upgrades_; }
  int FailedHandshakes() const { return failed_; }

 private:
  // Serves one connection at a time; a further client waits in the listen queue until the current
  // one is gone.
  void serve() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      current_ = socket.native_handle();
      beast::websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
      // A client that rejects the certificate breaks off here, so it never counts as an upgrade.
      ws.next_layer().handshake(net::ssl::stream_base::server, ec);
      if (ec) {
        ++failed_;
        continue;
      }
      ws.accept(ec);
      if (ec) continue;
      ++upgrades_;
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) break;
        auto request = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        // Whatever the action asked for, the answer is account 10000; the echo is returned so that
        // the client can match it to its call.
        nlohmann::json answer = {{"status", "ok"},
                                 {"retcode", 0},
                                 {"data", {{"user_id", 10000}, {"nickname", "棠棠"}}},
                                 {"echo", request["echo"]}};
        ws.text(true);
        ws.write(net::buffer(answer.dump()), ec);
      }
      current_ = -1;
    }
  }

  net::io_context ioc_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<int> upgrades_{0}, failed_{0}, current_{-1};
  std::thread thread_;
};

class WssTest : public ::testing::Test {
 protected:
  // Makes cert the one authority that new clients trust.
  void trust(const Pem& cert) {
    dir_.Write("ca.pem", cert.certificate);
    // OpenSSL takes its default authorities from this variable, so trust has to run before the
    // client is made.
    setenv("SSL_CERT_FILE", (dir_.Path() / "ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  vantle::testing::LogCapture log;
  vantle::testing::TempDir dir_;
};

TEST_F(WssTest, ConnectsToAServerWhoseCertificateNamesItsHost) {
  Pem pem = selfSigned("IP:127.0.0.1,DNS:localhost");
  TlsServer server(pem);
  trust(pem);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    vantle::testing::BotClient client("wss://" + host + ":" + std::to_string(server.Port()) + "/",
                                      "", [](std::string_view, std::shared_ptr<APICaller>) {});
    EXPECT_TRUE(client.WaitRegistered(10000, 5s)) << host;
  }
  EXPECT_EQ(server.Upgrades(), 2);
}

TEST_F(WssTest, RefusesACertificateForAnotherHostOrFromAnUnknownAuthority) {
  struct Case {
    Pem served;
    Pem trusted;
  };
  Pem elsewhere = selfSigned("DNS:elsewhere.example");
  Pem stranger = selfSigned("IP:127.0.0.1");
  Pem own = selfSigned("IP:127.0.0.1");
  for (const Case& c : {Case{elsewhere, elsewhere}, Case{stranger, own}}) {
    TlsServer server(c.served);
    trust(c.trusted);
    vantle::testing::BotClient client("wss://127.0.0.1:" + std::to_string(server.Port()) + "/", "",
                                      [](std::string_view, std::shared_ptr<APICaller>) {});
    ASSERT_TRUE(log.WaitFor("时出现错误: tls: certificate verify failed", 2, 5s))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(server.Upgrades(), 0);
    EXPECT_EQ(detail::Callers().Load(10000).get(), nullptr);
    log.Clear();
  }
}

}  // namespace
}  // namespace vantle::driver
