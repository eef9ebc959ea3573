#include "console/options.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace vantle::console {
namespace {

const settings::Schema<Options>& schema() {
  static const auto s =
      settings::Schema<Options>("console")
          .Text("listen", &Options::Listen,
                "The address and port the console listens on; empty keeps it off.")
          .Secret("password", &Options::Password,
                  "The password of the console; required unless it listens on loopback.")
          .Text("cert_file", &Options::CertFile,
                "A PEM certificate chain; with key_file the console speaks HTTPS.")
          .Text("key_file", &Options::KeyFile, "The PEM private key of cert_file.")
          .Text("trusted_proxy", &Options::TrustedProxy,
                "The address of a reverse proxy whose X-Forwarded-For header names the "
                "client (sign-in slowing and connection bounds go by that client); empty "
                "believes the header from no one.");
  return s;
}

}  // namespace

settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const settings::Values& values) {
  Options o = schema().From(values);
  o.DevicesFile = kDevicesFile;
  return o;
}

std::optional<Endpoint> ParseListen(const std::string& listen) {
  std::string host;
  std::string port;
  // In "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port starts at
  // close + 2.
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return std::nullopt;
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    // Exactly one colon is accepted without brackets, so a bare "::1:8080" is refused, not split
    // at a guess.
    if (colon == std::string::npos || listen.find(':') != colon) return std::nullopt;
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The digits must fill the whole text: "80x" stops early and is refused, as are "" and 65536; 0
  // passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  // Takes numeric addresses only; a host name such as localhost is refused.
  auto address = boost::asio::ip::make_address(host, bad);
  if (bad) return std::nullopt;
  return Endpoint{address.to_string(), static_cast<unsigned short>(value), address.is_loopback()};
}

std::optional<std::string> Check(const Options& options) {
  auto endpoint = ParseListen(options.Listen);
  if (!endpoint) {
    return "console: listen must be an address and a port, such as 127.0.0.1:8080";
  }
  if (!endpoint->Loopback && options.Password.empty()) {
    return "console: a password is required to listen on " + options.Listen;
  }
  if (!options.TrustedProxy.empty()) {
    boost::system::error_code bad;
    boost::asio::ip::make_address(options.TrustedProxy, bad);
    if (bad) return "console: trusted_proxy must be an address, such as 127.0.0.1";
  }
  if (options.CertFile.empty() != options.KeyFile.empty()) {
    return "console: cert_file and key_file are set together or not at all";
  }
  return std::nullopt;
}

}  // namespace vantle::console
