#include "vantle/tls/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "vantle/library.h"
#include "vantle/log.h"
#include "vantle/text/text.h"

namespace vantle::tls {
namespace {

// The pointer types come from the headers at build time and the functions from the library at run
// time; both must be of one major version, or calls would go through wrong signatures.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the names below are OpenSSL 3's");
constexpr char kCryptoName[] = "libcrypto.so.3";
constexpr char kSslName[] = "libssl.so.3";

struct CryptoLib {
  decltype(&::EVP_Digest) Digest;
  decltype(&::EVP_md5) Md5;
  decltype(&::EVP_sha256) Sha256;
  decltype(&::BIO_new_file) NewFile;
  decltype(&::BIO_free) FreeBio;
  decltype(&::PEM_read_bio_X509) ReadX509;
  decltype(&::X509_free) FreeX509;
  decltype(&::ERR_clear_error) ClearError;

  template <class F>
  void Each(F&& f) {
    f(Digest, "EVP_Digest");
    f(Md5, "EVP_md5");
    f(Sha256, "EVP_sha256");
    f(NewFile, "BIO_new_file");
    f(FreeBio, "BIO_free");
    f(ReadX509, "PEM_read_bio_X509");
    f(FreeX509, "X509_free");
    f(ClearError, "ERR_clear_error");
  }
};

const CryptoLib* crypto() {
  // Whichever thread comes first; kept for the life of the process.
  static const CryptoLib* lib = OpenLibrary<CryptoLib>(kCryptoName, "tls").release();
  return lib;
}

// Opened by name from libssl, whose dependencies include libcrypto.
struct SslLib {
  decltype(&::SSL_CTX_ctrl) Ctrl;

  template <class F>
  void Each(F&& f) {
    f(Ctrl, "SSL_CTX_ctrl");
  }
};

const SslLib* ssl() {
  static const SslLib* lib = OpenLibrary<SslLib>(kSslName, "tls").release();
  return lib;
}

std::optional<std::string> digestHex(std::string_view data, bool sha256) {
  const CryptoLib* lib = crypto();
  if (lib == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (lib->Digest(data.data(), data.size(), digest, &size, sha256 ? lib->Sha256() : lib->Md5(),
                  nullptr) != 1) {
    log::Error("tls: the {} digest failed", sha256 ? "sha256" : "md5");
    return std::nullopt;
  }
  return text::HexEncode({reinterpret_cast<const char*>(digest), size}, /*upper=*/true);
}

}  // namespace

std::optional<std::string> Md5Hex(std::string_view data) { return digestHex(data, false); }

std::optional<std::string> Sha256Hex(std::string_view data) { return digestHex(data, true); }

bool HoldsCertificates(const std::string& path) {
  const CryptoLib* lib = crypto();
  if (lib == nullptr) return false;
  // The deleter comes from the same table, so the file is closed on every return below.
  std::unique_ptr<BIO, decltype(lib->FreeBio)> bio(lib->NewFile(path.c_str(), "r"), lib->FreeBio);
  if (!bio) {
    lib->ClearError();
    return false;
  }
  // Only the first certificate is read, whatever follows it in the file. The result is owned here
  // and freed below.
  X509* cert = lib->ReadX509(bio.get(), nullptr, nullptr, nullptr);
  // A failed read leaves its reasons queued on this thread; they are not
  // another call's business.
  lib->ClearError();
  if (cert == nullptr) return false;
  lib->FreeX509(cert);
  return true;
}

void ReleaseIdleBuffers(void* sslContext) {
  const SslLib* lib = ssl();
  if (lib == nullptr) return;
  // A TLS record buffer each way (about 34 kB) is held only while a record
  // is under way: an idle connection kept for reuse holds none.
  lib->Ctrl(static_cast<SSL_CTX*>(sslContext), SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
}

}  // namespace vantle::tls
