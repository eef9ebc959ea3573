#include "vantle/net/http.h"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <exception>
#include <memory>
#include <mutex>

#include "vantle/async.h"
#include "vantle/detail/loop_io.h"
#include "vantle/detail/library.h"
#include "vantle/log.h"
#include "vantle/metrics.h"
#include "vantle/text/text.h"
#include "vantle/tls/crypto.h"

namespace vantle::net {
namespace {

using text::EqualFold;
namespace asio = boost::asio;
using boost::system::error_code;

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
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;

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
    f(multi_init, "curl_multi_init");
    f(multi_setopt, "curl_multi_setopt");
    f(multi_add_handle, "curl_multi_add_handle");
    f(multi_remove_handle, "curl_multi_remove_handle");
    f(multi_socket_action, "curl_multi_socket_action");
    f(multi_info_read, "curl_multi_info_read");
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

// One request's handle and everything the library reads from it while the
// request runs; it stays put until the request ends.
struct Exchange {
  std::unique_ptr<CURL, EasyDeleter> easy;
  char errorText[CURL_ERROR_SIZE] = {};
  Response response;
  Transfer transfer{&response, 0};
  Options shared;
  std::string noProxy;
  std::unique_ptr<curl_slist, ListDeleter> connectTo;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::size_t maxBody = 0;
  // Set by the loop's driver of a request that does not hold a thread.
  std::function<void(CURLcode)> done;
};

// Sets up the handle of one request; an error when it cannot be made.
MaybeError prepare(const Request& request, Exchange& x) {
  if (!globalInit()) return Error{"http: the client library cannot start"};
  x.easy.reset(curl().easy_init());
  if (!x.easy) return Error{"http: cannot make a request"};
  CURL* h = x.easy.get();
  x.maxBody = request.MaxBody != 0 ? request.MaxBody : kDefaultMaxBody;
  x.transfer.maxBody = x.maxBody;
  curl().easy_setopt(h, CURLOPT_PRIVATE, &x);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, x.errorText);
  curl().easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  // Only the web: a URL from a message must never read a local file.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals cannot be used to end name lookups in a threaded process.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &x.transfer);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &x.transfer);
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.FollowRedirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  x.shared = options();
  const std::chrono::milliseconds timeout =
      request.Timeout.count() > 0 ? request.Timeout : std::chrono::milliseconds(x.shared.Timeout);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without extra roots, the system's from the bundle alone: with the
  // directory beside it the library parses the whole bundle again for every
  // connection, on the loop (tens of ms each); without it the parsed roots
  // are kept. Extra roots are added to each connection's own store, which
  // must not be that shared one.
  if (x.shared.CaFile.empty()) curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (!x.shared.CaFile.empty()) {
    curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &x.shared.CaFile);
  }
  if (request.Proxy) {
    curl().easy_setopt(h, CURLOPT_PROXY, request.Proxy->c_str());
    curl().easy_setopt(h, CURLOPT_NOPROXY, "");
  } else {
    x.noProxy = noProxyList();
    curl().easy_setopt(h, CURLOPT_NOPROXY, x.noProxy.c_str());
  }

  if (!request.ConnectTo.empty() && !append(x.connectTo, "::" + request.ConnectTo)) {
    return Error{"http: out of memory"};
  }
  if (x.connectTo) curl().easy_setopt(h, CURLOPT_CONNECT_TO, x.connectTo.get());

  for (const auto& [name, value] : request.Headers) {
    // "Name;" is how an empty value is sent; "Name:" would remove the header.
    if (!append(x.headers, value.empty() ? name + ";" : name + ": " + value)) {
      return Error{"http: out of memory"};
    }
  }
  // Bodies go at once, not after a wait for 100 Continue.
  if (!hasHeader(request.Headers, "Expect") && !append(x.headers, "Expect:")) {
    return Error{"http: out of memory"};
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, x.headers.get());

  if (!request.Parts.empty()) {
    x.mime.reset(curl().mime_init(h));
    if (!x.mime) return Error{"http: out of memory"};
    for (const Part& p : request.Parts) {
      curl_mimepart* part = curl().mime_addpart(x.mime.get());
      if (part == nullptr) return Error{"http: out of memory"};
      curl().mime_name(part, p.Name.c_str());
      curl().mime_data(part, p.Data.data(), p.Data.size());
      if (!p.FileName.empty()) curl().mime_filename(part, p.FileName.c_str());
      if (!p.ContentType.empty()) curl().mime_type(part, p.ContentType.c_str());
    }
    curl().easy_setopt(h, CURLOPT_MIMEPOST, x.mime.get());
  } else if (request.Method == Method::kPost) {
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    // The request outlives this call only in the loop's driver, which keeps
    // the request alive until the exchange ends.
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  }
  return std::nullopt;
}

// The response and the error of an ended request.
std::pair<Response, MaybeError> finish(Exchange& x, CURLcode code) {
  CURL* h = x.easy.get();
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  x.response.Status = status;
  char* effective = nullptr;
  if (curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    x.response.Url = effective;
  }
  if (code == CURLE_OK) return {std::move(x.response), std::nullopt};
  if (x.transfer.tooLarge) {
    // What arrived of it is of no use, and large: it goes at once.
    std::string().swap(x.response.Body);
    return {std::move(x.response),
            Error{"http: the body exceeds " + std::to_string(x.maxBody) + " bytes"}};
  }
  // The library's message names the host and the cause, never the headers.
  std::string text = "http: ";
  text += curl().easy_strerror(code);
  if (x.errorText[0] != '\0') {
    text += ": ";
    text += trim(x.errorText);
  }
  return {std::move(x.response), Error{std::move(text)}};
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

// Runs requests on the loop through the library's multi interface: the loop
// watches the requests' sockets and the library's timer, so any number of
// requests in flight hold no thread. Used on the loop thread only.
class LoopDriver {
 public:
  static LoopDriver& Get() {
    static LoopDriver* d = new LoopDriver;  // requests may end at exit
    return *d;
  }

  bool Start(Exchange& x) {
    if (multi_ == nullptr) return false;
    return curl().multi_add_handle(multi_, x.easy.get()) == CURLM_OK;
  }

 private:
  struct Watch {
    explicit Watch(curl_socket_t fd) : descriptor(loop::Context(), fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;       // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false; // a wait of that direction is under way
    bool writing = false;
  };

  LoopDriver() : timer_(loop::Context()) {
    multi_ = curl().multi_init();
    if (multi_ == nullptr) return;
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* d = static_cast<LoopDriver*>(self);
    if (what == CURL_POLL_REMOVE) {
      auto it = d->watches_.find(fd);
      if (it != d->watches_.end()) {
        it->second->wanted = 0;
        it->second->descriptor.cancel();
        // The library closes its own socket: the descriptor lets go of it.
        it->second->descriptor.release();
        d->watches_.erase(it);
      }
      return 0;
    }
    auto& w = d->watches_[fd];
    if (!w) w = std::make_shared<Watch>(fd);
    w->wanted = what;
    d->arm(fd, w);
    return 0;
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, fd, weak = std::weak_ptr<Watch>(w)](const error_code& ec) {
                                 auto w = weak.lock();
                                 if (!w) return;
                                 w->reading = false;
                                 if (ec || !(w->wanted & CURL_POLL_IN)) return;
                                 act(fd, CURL_CSELECT_IN);
                                 if (auto again = weak.lock()) arm(fd, again);
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, fd, weak = std::weak_ptr<Watch>(w)](const error_code& ec) {
                                 auto w = weak.lock();
                                 if (!w) return;
                                 w->writing = false;
                                 if (ec || !(w->wanted & CURL_POLL_OUT)) return;
                                 act(fd, CURL_CSELECT_OUT);
                                 if (auto again = weak.lock()) arm(fd, again);
                               });
    }
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto* d = static_cast<LoopDriver*>(self);
    d->timer_.cancel();
    if (ms < 0) return 0;
    d->timer_.expires_after(std::chrono::milliseconds(ms));
    d->timer_.async_wait([d](const error_code& ec) {
      if (!ec) d->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl().multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      Exchange* x = nullptr;
      curl().easy_getinfo(easy, CURLINFO_PRIVATE, &x);
      curl().multi_remove_handle(multi_, easy);
      if (x && x->done) std::exchange(x->done, nullptr)(code);
    }
  }

  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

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

Task<std::pair<Response, MaybeError>> Do(Request request) {
  auto x = std::make_unique<Exchange>();
  MaybeError error;
  try {
    error = prepare(request, *x);
  } catch (const std::exception& e) {
    error = Error{std::string("http: ") + e.what()};
  }
  if (error) {
    metrics::WebRequest(request.Url, true);
    co_return {std::move(x->response), std::move(error)};
  }
  Completion<CURLcode> ended([&](Completion<CURLcode>::Deliver deliver) {
    x->done = deliver;
    if (!LoopDriver::Get().Start(*x)) std::exchange(x->done, nullptr)(CURLE_FAILED_INIT);
  });
  CURLcode code = co_await ended;
  const std::size_t received = x->response.Body.size();
  std::pair<Response, MaybeError> out = finish(*x, code);
  metrics::WebRequest(request.Url, out.second.has_value() || out.first.Status >= 500);
  // The body grew by copies, and the library's buffers go with the exchange:
  // their pages go back now, the body's own when its reader is done with it.
  x.reset();
  ReleaseAfter release(received);
  co_return out;
}

Task<std::pair<Response, MaybeError>> Get(std::string url, Fields headers,
                                          std::chrono::milliseconds timeout) {
  Request request;
  request.Url = std::move(url);
  request.Headers = std::move(headers);
  request.Timeout = timeout;
  return Do(std::move(request));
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
