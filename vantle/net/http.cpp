#include "vantle/net/http.h"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "vantle/library.h"
#include "vantle/log.h"
#include "vantle/stage.h"
#include "vantle/text/text.h"
#include "vantle/tls/crypto.h"

namespace vantle::net {
namespace {

using text::EqualFold;

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// libcurl, and the libraries its build brings in (GnuTLS, Kerberos, LDAP,
// RTMP, SSH: 3.7 MB resident), are loaded by the first request rather than at
// start: most of the bot's life passes without one.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_free) mime_free;

  template <class F>
  void Each(F&& f) {
    f(global_init, "curl_global_init");
    f(easy_init, "curl_easy_init");
    f(easy_setopt, "curl_easy_setopt");
    f(easy_perform, "curl_easy_perform");
    f(easy_getinfo, "curl_easy_getinfo");
    f(easy_cleanup, "curl_easy_cleanup");
    f(easy_strerror, "curl_easy_strerror");
    f(slist_append, "curl_slist_append");
    f(slist_free_all, "curl_slist_free_all");
    f(mime_init, "curl_mime_init");
    f(mime_addpart, "curl_mime_addpart");
    f(mime_name, "curl_mime_name");
    f(mime_filename, "curl_mime_filename");
    f(mime_type, "curl_mime_type");
    f(mime_data, "curl_mime_data");
    f(mime_free, "curl_mime_free");
  }
};

const CurlLib* loadCurl() {
  std::unique_ptr<CurlLib> lib = OpenLibrary<CurlLib>("libcurl.so.4", "http");
  // Its global state is set up once per process, before the first handle.
  if (!lib || lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return lib.release();  // kept for the life of the process
}

const CurlLib* curlLib() {
  static const CurlLib* lib = loadCurl();  // whichever thread gets here first
  return lib;
}

// Valid once globalInit has said yes.
const CurlLib& curl() { return *curlLib(); }

bool globalInit() { return curlLib() != nullptr; }

// Loopback services (the OneBot side, test fixtures) are never reached
// through a proxy; the environment's own exceptions still hold.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

std::mutex optionsMu;
Options& currentOptions() {
  static Options options;
  return options;
}

Options options() {
  std::lock_guard lock(optionsMu);
  return currentOptions();
}

// Adds the extra roots to the store that libcurl already filled with the
// system's, so both are trusted.
CURLcode addRoots(CURL*, void* sslCtx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  return tls::AddRoots(sslCtx, *file) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Transfer {
  Response* response;
  std::size_t maxBody;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    if (t->response->Body.size() + n > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    t->response->Body.append(data, n);
  } catch (...) {
    return 0;  // out of memory: the transfer ends with a write error
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    // Every response of a redirect chain, and an interim 100 Continue,
    // starts with a status line: only the last response's headers count.
    if (line.starts_with("HTTP/")) {
      t->response->Headers.clear();
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response->Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl().mime_free(m); }
};

bool append(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

bool hasHeader(const Fields& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// received: how many body bytes arrived, kept or not.
std::pair<Response, MaybeError> perform(const Request& request, std::size_t& received) {
  Response response;
  auto fail = [&](std::string text) {
    return std::pair<Response, MaybeError>{std::move(response), Error{std::move(text)}};
  };
  if (!globalInit()) return fail("http: the client library cannot start");
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) return fail("http: cannot make a request");
  CURL* h = easy.get();

  char errorText[CURL_ERROR_SIZE] = {};
  const std::size_t maxBody = request.MaxBody != 0 ? request.MaxBody : kDefaultMaxBody;
  Transfer transfer{&response, maxBody};
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  // Only the web: a URL from a message must never read a local file.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals cannot be used to end name lookups in a threaded process.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.FollowRedirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  const Options shared = options();
  const std::chrono::milliseconds timeout =
      request.Timeout.count() > 0 ? request.Timeout : std::chrono::milliseconds(shared.Timeout);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!shared.CaFile.empty()) {
    curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &shared.CaFile);
  }
  std::string noProxy;
  if (request.Proxy) {
    curl().easy_setopt(h, CURLOPT_PROXY, request.Proxy->c_str());
    curl().easy_setopt(h, CURLOPT_NOPROXY, "");
  } else {
    noProxy = noProxyList();
    curl().easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> connectTo;
  if (!request.ConnectTo.empty() && !append(connectTo, "::" + request.ConnectTo)) {
    return fail("http: out of memory");
  }
  if (connectTo) curl().easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.Headers) {
    // "Name;" is how an empty value is sent; "Name:" would remove the header.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("http: out of memory");
    }
  }
  // Bodies go at once, not after a wait for 100 Continue.
  if (!hasHeader(request.Headers, "Expect") && !append(headers, "Expect:")) {
    return fail("http: out of memory");
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.Parts.empty()) {
    mime.reset(curl().mime_init(h));
    if (!mime) return fail("http: out of memory");
    for (const Part& p : request.Parts) {
      curl_mimepart* part = curl().mime_addpart(mime.get());
      if (part == nullptr) return fail("http: out of memory");
      curl().mime_name(part, p.Name.c_str());
      curl().mime_data(part, p.Data.data(), p.Data.size());
      if (!p.FileName.empty()) curl().mime_filename(part, p.FileName.c_str());
      if (!p.ContentType.empty()) curl().mime_type(part, p.ContentType.c_str());
    }
    curl().easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.Method == Method::kPost) {
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  }

  CURLcode code = curl().easy_perform(h);
  received = response.Body.size();
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.Status = status;
  char* effective = nullptr;
  if (curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.Url = effective;
  }
  if (code == CURLE_OK) return {std::move(response), std::nullopt};
  if (transfer.tooLarge) {
    // What arrived of it is of no use, and large: it goes at once.
    std::string().swap(response.Body);
    return fail("http: the body exceeds " + std::to_string(maxBody) + " bytes");
  }
  // The library's message names the host and the cause, never the headers.
  std::string text = "http: ";
  text += curl().easy_strerror(code);
  if (errorText[0] != '\0') {
    text += ": ";
    text += trim(errorText);
  }
  return fail(std::move(text));
}

const vantle::settings::Schema<Options>& schema() {
  static const auto s =
      vantle::settings::Schema<Options>("http")
          .Integer("timeout", &Options::Timeout, 1, 600,
                   "Seconds one whole request to the web may take, redirects included.")
          .Text("ca_file", &Options::CaFile,
                "A PEM file of extra root certificates, trusted beside the system's; empty for "
                "none.")
          .Check([](const std::string& path) { return path.empty() || HoldsCertificates(path); },
                 "must name a readable PEM file of certificates");
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Configure(Options options) {
  std::lock_guard lock(optionsMu);
  currentOptions() = std::move(options);
}

std::string CaFile() { return options().CaFile; }

std::chrono::seconds Timeout() { return options().Timeout; }

bool HoldsCertificates(const std::string& path) { return tls::HoldsCertificates(path); }

Request& Request::SetForm(const Fields& fields) {
  Method = vantle::net::Method::kPost;
  Body = FormEncode(fields);
  if (!hasHeader(Headers, "Content-Type")) {
    Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return *this;
}

Request& Request::AddHeader(std::string name, std::string value) {
  Headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const { return hasHeader(Headers, name); }

ReleaseAfter::~ReleaseAfter() {
#if defined(__GLIBC__)
  if (large_) malloc_trim(0);
#endif
}

std::pair<Response, MaybeError> Do(const Request& request) {
  MayBlock();
  try {
    std::size_t received = 0;
    std::pair<Response, MaybeError> out = perform(request, received);
    // The body grew by copies, and the library's buffers are gone: their
    // pages go back now, the body's own when its reader is done with it.
    ReleaseAfter release(received);
    return out;
  } catch (const std::exception& e) {
    return {Response{}, Error{std::string("http: ") + e.what()}};
  } catch (...) {
    return {Response{}, Error{"http: unknown failure"}};
  }
}

std::pair<Response, MaybeError> Get(std::string url, Fields headers,
                                    std::chrono::milliseconds timeout) {
  Request request;
  request.Url = std::move(url);
  request.Headers = std::move(headers);
  request.Timeout = timeout;
  return Do(request);
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace vantle::net
