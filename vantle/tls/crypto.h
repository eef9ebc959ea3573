// OpenSSL's digests and root store, from libcrypto and libssl opened by
// name at their first use rather than linked: most of the bot's life passes
// without either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::tls {

// The MD5 digest of data in upper-case hex; nullopt, logged, when libcrypto
// cannot be loaded or the digest fails.
std::optional<std::string> Md5Hex(std::string_view data);
// The same with SHA-256.
std::optional<std::string> Sha256Hex(std::string_view data);

// Whether the file can be read and starts with a PEM certificate; false,
// logged, when libcrypto cannot be loaded.
bool HoldsCertificates(const std::string& path);

// Lets the connections of an OpenSSL SSL_CTX that libcurl made (OpenSSL is
// then loaded already) give their record buffers back while idle.
void ReleaseIdleBuffers(void* sslContext);

}  // namespace vantle::tls
