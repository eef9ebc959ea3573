// The HTTP client every plugin uses for the web: one request in, one response
// out, with the error beside it. A request is awaited on the loop: it
// suspends the calling coroutine and holds no thread while it runs (the
// library's multi interface, driven by the loop). It never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantle/async.h"
#include "vantle/settings.h"
#include "vantle/types.h"

namespace vantle::net {

enum class Method { kGet, kPost };

// The body limit of a request that sets none: well above any page or answer
// the plugins read, far below what the board can hold.
inline constexpr std::size_t kDefaultMaxBody = 4u << 20;

// Name and value pairs, in order; names of headers compare without case.
using Fields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct Part {
  std::string Name;
  std::string Data;
  // Set: the part is sent as a file of that name.
  std::string FileName;
  // Set: the part's own Content-Type.
  std::string ContentType;
};

struct Request {
  vantle::net::Method Method = vantle::net::Method::kGet;
  std::string Url;  // http:// or https:// only
  // Sent as given. Their values are never logged: they carry cookies and
  // tokens.
  Fields Headers;
  // The body of a POST, sent as it is.
  std::string Body;
  // Not empty: the body is these parts as multipart/form-data (a POST);
  // Body is ignored.
  std::vector<Part> Parts;
  // The limit of the whole exchange, redirects included; 0 takes the
  // configured one (Options::Timeout), so no request waits for ever.
  std::chrono::milliseconds Timeout{0};
  bool FollowRedirects = true;
  // Unset: the proxy of the environment (http_proxy, https_proxy, no_proxy);
  // loopback addresses are never proxied. Empty: no proxy. Else the proxy's
  // address, such as "http://127.0.0.1:7890".
  std::optional<std::string> Proxy;
  // "host:port": connect there whatever host the URL names; the URL's host
  // is still the one sent and the one a certificate is checked against.
  std::string ConnectTo;
  // A body longer than this ends the exchange with an error; 0 takes
  // kDefaultMaxBody, so no request reads an answer of any size.
  std::size_t MaxBody = 0;

  // Makes this a POST of the fields, form-encoded, with the matching
  // Content-Type.
  Request& SetForm(const Fields& fields);
  Request& AddHeader(std::string name, std::string value);
};

struct Response {
  long Status = 0;  // 0 when no response arrived
  // The headers of the final response (after redirects), in arrival order.
  Fields Headers;
  std::string Body;
  // The address the final response came from.
  std::string Url;

  // The first value of the header, its name compared without case; empty
  // when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The [http] settings: what every request of the program shares.
struct Options {
  // The limit of a request that sets none.
  std::chrono::seconds Timeout{30};
  // A PEM file of root certificates trusted beside the system's; empty for
  // none.
  std::string CaFile;
};

// The [http] section of the settings file. A ca_file that cannot be read or
// holds no certificate is refused there, at start.
vantle::settings::Section Settings();
Options OptionsFrom(const vantle::settings::Values& values);
// Applies to the requests that start after it; the program calls it once,
// before any request.
void Configure(Options options);
// The configured extra roots, empty when none: a TLS connection made without
// this client (SSL_CTX_load_verify_locations beside the default paths) trusts
// the same roots.
std::string CaFile();
// The configured limit of a request, for connections made without this
// client.
std::chrono::seconds Timeout();
// True when the file can be read and holds at least one PEM certificate.
bool HoldsCertificates(const std::string& path);

// Sends the request and reads the whole response, on the loop. A response of
// any status is a result, not an error; the error is set when no complete
// response arrived (the request could not be sent, the connection failed,
// the time-out passed, the body exceeded MaxBody). Then the response holds
// what arrived, but no body past MaxBody: that is dropped whole.
Task<std::pair<Response, MaybeError>> Do(Request request);

// An answer from this size on leaves the heap's freed memory to the system
// once it is gone (ReleaseAfter).
inline constexpr std::size_t kLargeBody = 1u << 20;

// Gives the heap's free pages back to the system when it goes, if bytes (an
// answer's size) is kLargeBody or more: glibc keeps freed heap for reuse, and
// one large answer with the tree parsed from it would stay resident for
// good. Held by the code that reads an answer, across the reading.
class ReleaseAfter {
 public:
  explicit ReleaseAfter(std::size_t bytes) : large_(bytes >= kLargeBody) {}
  ~ReleaseAfter();
  ReleaseAfter(const ReleaseAfter&) = delete;
  ReleaseAfter& operator=(const ReleaseAfter&) = delete;

 private:
  bool large_;
};

// A GET with these headers.
Task<std::pair<Response, MaybeError>> Get(std::string url, Fields headers = {},
                                          std::chrono::milliseconds timeout = {});

// application/x-www-form-urlencoded: each name and value escaped as by
// QueryEscape, joined as name=value with "&".
std::string FormEncode(const Fields& fields);
// Escapes text for a query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace vantle::net
