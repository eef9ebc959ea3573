// A certificate authority made at test time, and server certificates it
// issues, for tests of TLS clients against loopback servers. Its certificate
// is also written to a PEM file (CaFile) for settings such as [http] ca_file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantle::testing {

// A server's certificate and its private key, both PEM.
struct TlsLeaf {
  std::string CertPem;
  std::string KeyPem;
};

class TestCa {
 public:
  // Builds a self-signed root: the subject is filled in first, copied as the issuer, and the
  // certificate is signed with its own key. It takes serial 1, and Issue counts on from there, so
  // the first leaf gets 2.
  TestCa() : key_(newKey(), EVP_PKEY_free), cert_(X509_new(), X509_free) {
    X509* cert = cert_.get();
    fill(cert, key_.get(), "vantle test CA", 1);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // change after it would make the certificate fail verification.
    X509_sign(cert, key_.get(), EVP_sha256());

    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string, and
    // pattern holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantle-ca-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "ca.pem") << CaPem();
  }
  ~TestCa() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string CaPem() const {
    return toText([&](BIO* b) { PEM_write_bio_X509(b, cert_.get()); });
  }
  // The CA's certificate as a PEM file; removed with the CA.
  std::string CaFile() const { return (dir_ / "ca.pem").string(); }

  // A server certificate for names: IPv4 addresses become IP names, the
  // rest DNS names.
  TlsLeaf Issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(newKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    fill(cert.get(), key.get(), names.empty() ? "leaf" : names.front(), ++serial_);
    // The issuer must equal the CA's subject name, since a client finds the issuing certificate by
    // it.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    std::string san;
    for (const auto& n : names) {
      bool ip = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExtension(cert.get(), cert_.get(), NID_subject_alt_name, san);
    addExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, not the leaf's own key, which only goes into the certificate as
    // its public half.
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return {toText([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }), toText([&](BIO* b) {
              PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
  }

 private:
  static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

  static void fill(X509* cert, EVP_PKEY* key, const std::string& cn, long serial) {
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day ahead; the hour back tolerates clocks that differ a
    // little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }

  static void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Runs write against an in-memory BIO. The data pointer refers to the BIO's own buffer, so the
  // string is copied out before the BIO is freed on return.
  template <class Write>
  static std::string toText(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  std::filesystem::path dir_;
  // Last serial given out; mutable so that the const Issue can advance it.
  mutable long serial_ = 1;
};

}  // namespace vantle::testing
