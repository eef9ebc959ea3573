// The connection to pixiv: one GET per connection, over TLS, to a fixed
// address whatever host the URL names. The server name sent is "-" there, so
// nothing on the way learns which site is asked for; the certificate is still
// checked against the trusted roots and the URL's host. No proxy, no
// keep-alive. The exchange runs on the loop and holds no thread while it
// waits; never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "vantle/plugin.h"

namespace pixiv {

struct Fetch {
  std::string Url;  // https:// only
  // "IPv4:port": connect there, sending the server name "-". Empty: resolve
  // the URL's host and send its name as usual.
  std::string ConnectTo;
  // Sent as given; a Host header of the URL's host and "Connection: close"
  // are added when missing.
  vantle::net::Fields Headers;
  // A longer body ends the exchange with an error.
  std::size_t MaxBody = 0;
};

struct Fetched {
  long Status = 0;  // 0 when no response arrived
  std::string Body;
};

// The whole response in memory. The error is set when no complete response
// arrived within the [http] time-out.
vantle::Task<std::pair<Fetched, vantle::MaybeError>> FetchText(Fetch fetch);

// The status, and on status 200 the whole body written to path (created or
// truncated, permission bits 0644). A body of another status is not read. On
// an error, or a status other than 200, no file is left at path.
vantle::Task<std::pair<long, vantle::MaybeError>> FetchToFile(Fetch fetch, std::string path);

// True for "a.b.c.d:port" with a port from 1 to 65535.
bool IsAddress(std::string_view address);

}  // namespace pixiv
