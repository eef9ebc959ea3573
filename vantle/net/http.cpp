#include "vantle/net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_LEAK_CHECK 1
#endif
#endif
#ifdef VANTLE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "vantle/async.h"
#include "vantle/library.h"
#include "vantle/loop_io.h"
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
  decltype(&::curl_global_init_mem) global_init_mem;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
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
  decltype(&::curl_multi_assign) multi_assign;

  template <class F>
  void Each(F&& f) {
    f(global_init_mem, "curl_global_init_mem");
    f(easy_init, "curl_easy_init");
    f(easy_setopt, "curl_easy_setopt");
    f(easy_perform, "curl_easy_perform");
    f(easy_getinfo, "curl_easy_getinfo");
    f(easy_cleanup, "curl_easy_cleanup");
    f(easy_strerror, "curl_easy_strerror");
    f(easy_pause, "curl_easy_pause");
    f(share_init, "curl_share_init");
    f(share_setopt, "curl_share_setopt");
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
    f(multi_assign, "curl_multi_assign");
  }
};

// The library's memory. Its large pieces, a transfer's buffers above all,
// take pages of their own, given back whole when they go: in the heap, a
// flood of transfers would leave them as free pieces between what stays,
// which the heap cannot give back. The rest comes from the heap.
namespace curlMemory {

// Before each piece: its size and where it came from; 16 bytes keep the
// piece aligned for any type.
struct Head {
  std::size_t size;
  bool mapped;
};
constexpr std::size_t kHead = 16;
static_assert(sizeof(Head) <= kHead);
constexpr std::size_t kLarge = 4096;

void* take(std::size_t n) {
  if (n > SIZE_MAX - kHead) return nullptr;
  const std::size_t total = n + kHead;
  const bool mapped = total >= kLarge;
  void* p = mapped
                ? ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : std::malloc(total);
  if (p == nullptr || p == MAP_FAILED) return nullptr;
#ifdef VANTLE_LEAK_CHECK
  // The leak checker looks for pointers in the heap only: what the library
  // keeps in these pages is still reachable.
  if (mapped) __lsan_register_root_region(p, total);
#endif
  *static_cast<Head*>(p) = Head{n, mapped};
  return static_cast<char*>(p) + kHead;
}

Head* headOf(void* piece) { return reinterpret_cast<Head*>(static_cast<char*>(piece) - kHead); }

void give(void* piece) {
  if (piece == nullptr) return;
  Head* h = headOf(piece);
  if (h->mapped) {
#ifdef VANTLE_LEAK_CHECK
    __lsan_unregister_root_region(h, h->size + kHead);
#endif
    ::munmap(h, h->size + kHead);
  } else {
    std::free(h);
  }
}

void* resize(void* piece, std::size_t n) {
  if (piece == nullptr) return take(n);
  Head* h = headOf(piece);
  if (!h->mapped && n < kLarge - kHead) {
    void* p = std::realloc(h, n + kHead);
    if (p == nullptr) return nullptr;
    static_cast<Head*>(p)->size = n;
    return static_cast<char*>(p) + kHead;
  }
  void* moved = take(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, piece, std::min(n, h->size));
  give(piece);
  return moved;
}

void* zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = take(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

char* copy(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(take(n));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

}  // namespace curlMemory

const CurlLib* loadCurl() {
  std::unique_ptr<CurlLib> lib = OpenLibrary<CurlLib>("libcurl.so.4", "http");
  // Its global state is set up once per process, before the first handle.
  // (Where the process set it up already, it keeps the memory it had.)
  if (!lib ||
      lib->global_init_mem(CURL_GLOBAL_DEFAULT, curlMemory::take, curlMemory::give,
                           curlMemory::resize, curlMemory::copy, curlMemory::zeroed) != CURLE_OK) {
    return nullptr;
  }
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

// A body as it arrives, in blocks of pages of its own rather than in a
// string grown by copies: the heap sees one allocation, of the body's whole
// size, when the transfer ends, and the blocks go back whole, so a flood of
// transfers leaves no freed pieces behind in the heap.
class BodyBlocks {
 public:
  BodyBlocks() = default;
  BodyBlocks(const BodyBlocks&) = delete;
  BodyBlocks& operator=(const BodyBlocks&) = delete;
  ~BodyBlocks() { Clear(); }

  std::size_t Size() const { return size_; }

  // False when no memory is left for it.
  bool Append(const char* data, std::size_t n) {
    while (n > 0) {
      std::size_t used = size_ % kBlock;
      if (used == 0 && size_ == blocks_.size() * kBlock) {
        void* block =
            ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return false;
        try {
          blocks_.push_back(static_cast<char*>(block));
        } catch (...) {
          ::munmap(block, kBlock);
          return false;
        }
      }
      const std::size_t take = std::min(n, kBlock - used);
      std::memcpy(blocks_.back() + used, data, take);
      size_ += take;
      data += take;
      n -= take;
    }
    return true;
  }

  // The whole body in one string; the blocks go.
  std::string Take() {
    std::string out;
    out.resize(size_);
    for (std::size_t i = 0, at = 0; at < size_; ++i, at += kBlock) {
      std::memcpy(out.data() + at, blocks_[i], std::min(kBlock, size_ - at));
    }
    Clear();
    return out;
  }

  void Clear() {
    for (char* block : blocks_) ::munmap(block, kBlock);
    std::vector<char*>().swap(blocks_);
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 64u << 10;
  std::vector<char*> blocks_;
  std::size_t size_ = 0;
};

// Header lines of one response past which the exchange ends: a flood of
// them is as much an answer as a body.
constexpr std::size_t kMaxHeaders = 1000;

struct Exchange;

size_t onBody(char* data, size_t size, size_t count, void* user);
CURLcode prepareTls(CURL*, void* sslContext, void*);

size_t onHeader(char* data, size_t size, size_t count, void* user);

// The address of one file holding the roots of the bundle system and of
// extra: one file, so that the library parses them once for all connections.
// Made once for each pair, in memory, and kept open for the life of the
// process (the library reads it again a day later); nothing when a file
// cannot be read.
std::optional<std::string> bundleOf(const std::string& system, const std::string& extra) {
  static std::map<std::pair<std::string, std::string>, std::string> made;
  auto key = std::make_pair(system, extra);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string text;
  auto readAll = [&text](const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buffer[16384];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
  };
  // A missing system bundle shows as a failed check at the handshake, as it
  // does without extra roots.
  if (!system.empty()) readAll(system);
  text += "\n";
  if (!readAll(extra)) return std::nullopt;
  const int fd = ::memfd_create("vantle-roots", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    at += static_cast<std::size_t>(n);
  }
  return made.emplace(std::move(key), "/proc/self/fd/" + std::to_string(fd)).first->second;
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
  BodyBlocks body;
  bool tooLarge = false;
  // Body bytes taken since the transfer last gave the loop back.
  std::size_t turnBytes = 0;
  // Its place among the transfers, by start: the oldest that holds body
  // bytes goes on when the bodies together reach their bound.
  std::uint64_t order = 0;
  bool holding = false;
  std::chrono::milliseconds timeout{0};
  std::optional<asio::steady_timer> deadline;
  Options shared;
  // The bundle of the system's and the extra roots; empty for none.
  std::string roots;
  std::string noProxy;
  std::unique_ptr<curl_slist, ListDeleter> connectTo;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::size_t maxBody = 0;
  // The host whose connections it takes; whether it is in the library, or
  // waits for one of them in the loop's driver; when it was started.
  std::string host;
  bool added = false;
  std::chrono::steady_clock::time_point began{};
  // Set by the loop's driver of a request that does not hold a thread.
  std::function<void(CURLcode)> done;
  // Gone with the exchange: a deadline that expired in the turn the
  // exchange ended in finds it gone rather than reading freed memory.
  std::shared_ptr<char> alive = std::make_shared<char>();
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    // Every response of a redirect chain, and an interim 100 Continue,
    // starts with a status line: only the last response's headers count.
    if (line.starts_with("HTTP/")) {
      t->response.Headers.clear();
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    if (t->response.Headers.size() >= kMaxHeaders) return 0;
    t->response.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return n;
}

// The host whose connections a request takes, as the library counts them
// for its cap (through a proxy, the proxy's): the address's scheme and
// authority, lowered, and where it is sent.
std::string hostKey(const Request& r) {
  std::string_view url = r.Url;
  std::size_t from = url.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  std::string key = text::ToLowerAscii(url.substr(0, url.find_first_of("/?#", from)));
  if (r.Proxy) key += " via " + *r.Proxy;
  if (!r.ConnectTo.empty()) key += " to " + r.ConnectTo;
  return key;
}

// Sets up the handle of one request; an error when it cannot be made.
MaybeError prepare(const Request& request, Exchange& x) {
  if (!globalInit()) return Error{"http: the client library cannot start"};
  x.easy.reset(curl().easy_init());
  if (!x.easy) return Error{"http: cannot make a request"};
  CURL* h = x.easy.get();
  x.maxBody = request.MaxBody != 0 ? request.MaxBody : kDefaultMaxBody;
  x.host = hostKey(request);
  curl().easy_setopt(h, CURLOPT_PRIVATE, &x);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, x.errorText);
  curl().easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  // Only the web: a URL from a message must never read a local file.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals cannot be used to end name lookups in a threaded process.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.FollowRedirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  x.shared = options();
  const std::chrono::milliseconds timeout =
      request.Timeout.count() > 0 ? request.Timeout : std::chrono::milliseconds(x.shared.Timeout);
  x.timeout = timeout;
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The roots from one bundle file alone: with a directory beside it, or
  // roots added to each connection's store, the library parses the whole
  // bundle again for every connection, on the loop (tens of ms each); from
  // one file it parses them once and keeps them. Extra roots come in one
  // bundle with the system's.
  curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (!x.shared.CaFile.empty()) {
    char* system = nullptr;
    if (curl().easy_getinfo(h, CURLINFO_CAINFO, &system) != CURLE_OK) system = nullptr;
    std::optional<std::string> both = bundleOf(system != nullptr ? system : "", x.shared.CaFile);
    if (!both) return Error{"http: cannot read the trusted roots of " + x.shared.CaFile};
    x.roots = std::move(*both);
    curl().easy_setopt(h, CURLOPT_CAINFO, x.roots.c_str());
  }
  curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepareTls);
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
  if (code == CURLE_OK) {
    x.response.Body = x.body.Take();
    return {std::move(x.response), std::nullopt};
  }
  if (x.tooLarge) {
    return {std::move(x.response),
            Error{"http: the body exceeds " + std::to_string(x.maxBody) + " bytes"}};
  }
  x.response.Body = x.body.Take();
  curl_off_t lookup = 0;
  char* address = nullptr;
  if (code == CURLE_OPERATION_TIMEDOUT &&
      curl().easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup) == CURLE_OK && lookup == 0 &&
      curl().easy_getinfo(h, CURLINFO_PRIMARY_IP, &address) == CURLE_OK &&
      (address == nullptr || *address == '\0')) {
    // It waited its whole time for one of the host's connections (the
    // library would blame the name lookup it never began).
    std::snprintf(x.errorText, sizeof x.errorText,
                  "no connection to the host came free within %lld ms",
                  static_cast<long long>(x.timeout.count()));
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
//
// The loop stays fair to everything else it runs, the connection's frames
// above all, whatever the web answers: the library's work for a socket that
// became ready runs after what was ready with it (it is posted, not run in
// place), a transfer rests after kTurnBytes of body until the loop's next
// turn, and the bodies under way together stop at kHeldBytes, where all but
// the oldest rest until one ends.
class LoopDriver {
 public:
  static LoopDriver& Get() {
    static LoopDriver* d = new LoopDriver;  // requests may end at exit
    return *d;
  }

  bool Start(Exchange& x) {
    if (multi_ == nullptr) return false;
    CURLSH* share = shareFor(x.shared.CaFile);
    if (share != nullptr) curl().easy_setopt(x.easy.get(), CURLOPT_SHARE, share);
    // Its sockets are closed here, so that their watches go with them.
    curl().easy_setopt(x.easy.get(), CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl().easy_setopt(x.easy.get(), CURLOPT_CLOSESOCKETDATA, this);
    x.order = ++started_;
    x.began = std::chrono::steady_clock::now();
    Line& line = hosts_[x.host];
    if (line.inLibrary >= kPerHost) {
      line.waiting.push_back(&x);
    } else if (!add(x, x.timeout)) {
      if (line.inLibrary == 0 && line.waiting.empty()) hosts_.erase(x.host);
      return false;
    }
    // A transfer that waits for a connection to its host (the cap below)
    // is not timed out by the library: its time-out is kept here for it.
    x.deadline.emplace(loop::Context());
    x.deadline->expires_after(x.timeout + kDeadlineGrace);
    x.deadline->async_wait([this, &x, alive = std::weak_ptr<char>(x.alive)](const error_code& ec) {
      if (ec || alive.expired() || !x.done) return;
      if (x.added) curl().multi_remove_handle(multi_, x.easy.get());
      std::snprintf(x.errorText, sizeof x.errorText,
                    "no connection to the host came free within %lld ms",
                    static_cast<long long>(x.timeout.count()));
      end(x, CURLE_OPERATION_TIMEDOUT);
    });
    return true;
  }

  // Whether the transfer takes n more bytes of body now; when not, it rests
  // (the library keeps the bytes and gives them again on its resumption).
  bool MayTake(Exchange& x, std::size_t n) {
    if (x.turnBytes > 0 && x.turnBytes + n > kTurnBytes) {
      resting_.push_back(&x);
      resumeSoon();
      return false;
    }
    if (held_ + n > kHeldBytes && !(x.holding && holders_.begin()->first == x.order)) {
      starved_.push_back(&x);
      return false;
    }
    x.turnBytes += n;
    held_ += n;
    if (!x.holding) holders_.emplace(x.order, &x);
    x.holding = true;
    return true;
  }

  // The transfer's body bytes no longer count toward the bound.
  void Release(Exchange& x) {
    if (!x.holding) return;
    held_ -= std::min(held_, x.body.Size());
    holders_.erase(x.order);
    x.holding = false;
    if (!starved_.empty()) resumeSoon();
  }

 private:
  // Per host at once: more wait for one of these to come free, here rather
  // than in the library, where each step of its work looks at every
  // transfer it holds (500 waiting there made each take milliseconds, and
  // the connection's frames waited behind them).
  static constexpr long kPerHost = 6;
  // Connections kept open for reuse, all hosts together.
  static constexpr long kKept = 8;
  static constexpr std::size_t kTurnBytes = 64u << 10;
  static constexpr std::size_t kHeldBytes = 32u << 20;
  static constexpr std::chrono::milliseconds kDeadlineGrace{250};
  // The library's share of one turn of the loop.
  static constexpr std::chrono::milliseconds kTurn{2};

  // The loop's watch of one of the library's sockets, through a duplicate
  // of its own: the library may close a socket without a word, or tell of
  // its removal only after the close, when its number may be another
  // file's, even one the loop watches (the connection's). The loop stops
  // watching, and closes, only its own duplicate, never that number.
  struct Watch {
    Watch(int copy, const struct stat& file, std::uintptr_t id)
        : descriptor(loop::Context(), copy), device(file.st_dev), inode(file.st_ino), id(id) {}
    asio::posix::stream_descriptor descriptor;  // the duplicate
    dev_t device;
    ino_t inode;
    // Given to the library with the socket: a removal it tells under
    // another id is of a socket closed since.
    std::uintptr_t id;
    int wanted = 0;        // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;  // a wait of that direction is under way
    bool writing = false;
  };

  struct Ready {
    curl_socket_t fd;
    int events;
    std::weak_ptr<Watch> watch;
    bool timeout = false;  // the library's timer, not a socket
  };

  LoopDriver() : timer_(loop::Context()), rest_(loop::Context()) {
    multi_ = curl().multi_init();
    if (multi_ == nullptr) return;
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kPerHost);
    curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKept);
  }

  // TLS sessions are resumed across requests, among those that trust the
  // same roots: a session made under other roots is never taken for one.
  CURLSH* shareFor(const std::string& roots) {
    auto it = shares_.find(roots);
    if (it != shares_.end()) return it->second;
    CURLSH* share = curl().share_init();
    if (share != nullptr) curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Kept for the life of the process, like the multi: the roots change
    // only when the settings do.
    shares_.emplace(roots, share);
    return share;
  }

  static void* tag(std::uintptr_t id) { return reinterpret_cast<void*>(id); }

  // Whether the library's socket fd is the file the watch duplicates. Asked
  // only while the library holds fd.
  static bool sameFile(curl_socket_t fd, const Watch& w) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == w.device && st.st_ino == w.inode;
  }

  // The watch goes with its socket; one left under the number (of a
  // socket the library closed without a word) goes too.
  static int onClose(void* self, curl_socket_t fd) {
    static_cast<LoopDriver*>(self)->watches_.erase(fd);
    return ::close(fd);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void* known) {
    auto* d = static_cast<LoopDriver*>(self);
    auto it = d->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Told perhaps after the close: fd is not looked at.
      if (it != d->watches_.end() && known == tag(it->second->id)) d->watches_.erase(it);
      return 0;
    }
    if (it != d->watches_.end() && !sameFile(fd, *it->second)) {
      d->watches_.erase(it);
      it = d->watches_.end();
    }
    if (it == d->watches_.end()) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      struct stat st {};
      if (copy < 0 || ::fstat(copy, &st) != 0) {
        // Unwatched, its transfer ends at its time-out.
        log::Warning("http: cannot watch a socket: {}", std::strerror(errno));
        if (copy >= 0) ::close(copy);
        return 0;
      }
      try {
        it = d->watches_.emplace(fd, std::make_shared<Watch>(copy, st, ++d->ids_)).first;
      } catch (...) {
        ::close(copy);
        return 0;
      }
    }
    const std::shared_ptr<Watch>& w = it->second;
    if (known != tag(w->id)) curl().multi_assign(d->multi_, fd, tag(w->id));
    w->wanted = what;
    d->arm(fd, w);
    return 0;
  }

  // The library's work for a ready socket runs after whatever else was
  // ready with it, and for kTurn of each turn of the loop at most: what is
  // left waits behind the loop's next look at its sockets.
  void actLater(curl_socket_t fd, int events, std::weak_ptr<Watch> weak) {
    ready_.push_back(Ready{fd, events, std::move(weak)});
    if (pumpPosted_) return;
    pumpPosted_ = true;
    asio::post(loop::Context(), [this] { pump(); });
  }

  // With work left, the next pump waits as long as this one worked: the
  // rest of the loop, the connection's frames above all (read one a turn),
  // gets at least half of it however busy the web is. (One step of the
  // library for a socket, up to 64 KiB through TLS, takes about a
  // millisecond on a PC and ten under the board's emulator: with one run in
  // every turn, a help read behind 500 frames waited 0.3 s and 5 s.)
  void pump() {
    const auto from = std::chrono::steady_clock::now();
    const auto until = from + kTurn;
    while (!ready_.empty() && std::chrono::steady_clock::now() < until) {
      Ready r = std::move(ready_.front());
      ready_.pop_front();
      if (r.timeout) {
        act(CURL_SOCKET_TIMEOUT, 0);
        continue;
      }
      if (r.watch.expired()) continue;
      act(r.fd, r.events);
      if (auto again = r.watch.lock()) arm(r.fd, again);
    }
    pumpPosted_ = !ready_.empty();
    if (!pumpPosted_) return;
    rest_.expires_after(std::chrono::steady_clock::now() - from);
    rest_.async_wait([this](const error_code&) { pump(); });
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
                                 actLater(fd, CURL_CSELECT_IN, weak);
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
                                 actLater(fd, CURL_CSELECT_OUT, weak);
                               });
    }
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto* d = static_cast<LoopDriver*>(self);
    d->timer_.cancel();
    if (ms < 0) return 0;
    d->timer_.expires_after(std::chrono::milliseconds(ms));
    // Its work waits its turn with the sockets'.
    d->timer_.async_wait([d](const error_code& ec) {
      if (ec) return;
      d->ready_.push_back(Ready{CURL_SOCKET_TIMEOUT, 0, {}, true});
      if (d->pumpPosted_) return;
      d->pumpPosted_ = true;
      asio::post(loop::Context(), [d] { d->pump(); });
    });
    return 0;
  }

  // Resting transfers go on at the loop's next turn; starved ones once the
  // bodies under way hold less than their bound, or when one is the oldest.
  void resumeSoon() {
    if (resumePosted_) return;
    resumePosted_ = true;
    asio::post(loop::Context(), [this] { resume(); });
  }

  void resume() {
    {
      resumePosted_ = false;
      std::vector<Exchange*> now;
      now.swap(resting_);
      if (held_ < kHeldBytes) {
        now.insert(now.end(), starved_.begin(), starved_.end());
        starved_.clear();
      } else if (!holders_.empty()) {
        // The oldest goes on in any case: it may have become the oldest
        // while it was starved.
        Exchange* oldest = holders_.begin()->second;
        if (std::erase(starved_, oldest) > 0) now.push_back(oldest);
      }
      const auto until = std::chrono::steady_clock::now() + kTurn;
      std::size_t i = 0;
      for (; i < now.size() && std::chrono::steady_clock::now() < until; ++i) {
        now[i]->turnBytes = 0;
        // May give the kept bytes to onBody at once, which may rest it
        // again; a transfer never ends inside.
        curl().easy_pause(now[i]->easy.get(), CURLPAUSE_CONT);
      }
      // The rest go on at the next turn, first.
      if (i < now.size()) {
        resting_.insert(resting_.begin(), now.begin() + static_cast<std::ptrdiff_t>(i), now.end());
        resumeSoon();
      }
    }
  }

  struct Line {
    long inLibrary = 0;
    std::deque<Exchange*> waiting;
  };

  // Hands the transfer to the library, with what is left of its time.
  bool add(Exchange& x, std::chrono::milliseconds left) {
    curl().easy_setopt(x.easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (curl().multi_add_handle(multi_, x.easy.get()) != CURLM_OK) return false;
    x.added = true;
    ++hosts_[x.host].inLibrary;
    return true;
  }

  // The transfer leaves its host's line; the next waiting there goes on
  // at the loop's next turn.
  void leave(Exchange& x) {
    auto it = hosts_.find(x.host);
    if (it == hosts_.end()) return;
    Line& line = it->second;
    if (x.added) {
      x.added = false;
      --line.inLibrary;
    } else {
      std::erase(line.waiting, &x);
    }
    if (line.waiting.empty()) {
      if (line.inLibrary == 0) hosts_.erase(it);
      return;
    }
    asio::post(loop::Context(), [this, host = x.host] { fill(host); });
  }

  void fill(const std::string& host) {
    for (;;) {
      auto it = hosts_.find(host);
      if (it == hosts_.end()) return;
      Line& line = it->second;
      if (line.inLibrary >= kPerHost || line.waiting.empty()) return;
      Exchange* next = line.waiting.front();
      line.waiting.pop_front();
      const auto left = next->timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - next->began);
      if (left.count() <= 0) {
        // Its time went by in the wait: said so, rather than a time-out
        // of a connection it never began.
        std::snprintf(next->errorText, sizeof next->errorText,
                      "no connection to the host came free within %lld ms",
                      static_cast<long long>(next->timeout.count()));
        end(*next, CURLE_OPERATION_TIMEDOUT);
      } else if (!add(*next, left)) {
        end(*next, CURLE_FAILED_INIT);
      }
    }
  }

  void end(Exchange& x, CURLcode code) {
    if (x.deadline) x.deadline->cancel();
    std::erase(resting_, &x);
    std::erase(starved_, &x);
    leave(x);
    Release(x);
    if (x.done) std::exchange(x.done, nullptr)(code);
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
      if (x) end(*x, code);
    }
  }

  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  // The pause between two pumps with work left.
  asio::steady_timer rest_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::uintptr_t ids_ = 0;
  std::map<std::string, CURLSH*> shares_;
  std::uint64_t started_ = 0;
  std::size_t held_ = 0;
  std::map<std::uint64_t, Exchange*> holders_;
  std::vector<Exchange*> resting_;
  std::vector<Exchange*> starved_;
  bool resumePosted_ = false;
  std::deque<Ready> ready_;
  bool pumpPosted_ = false;
  std::map<std::string, Line> hosts_;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->body.Size() + n > x->maxBody) {
    x->tooLarge = true;
    // What arrived of it is of no use, and large: it goes at once.
    LoopDriver::Get().Release(*x);
    x->body.Clear();
    return 0;
  }
  if (!LoopDriver::Get().MayTake(*x, n)) return CURL_WRITEFUNC_PAUSE;
  // Out of memory: the transfer ends with a write error.
  return x->body.Append(data, n) ? n : 0;
}

CURLcode prepareTls(CURL*, void* sslContext, void*) {
  tls::ReleaseIdleBuffers(sslContext);
  return CURLE_OK;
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
  const std::size_t received = x->body.Size();
  std::pair<Response, MaybeError> out = finish(*x, code);
  metrics::WebRequest(request.Url, out.second.has_value() || out.first.Status >= 500);
  // The library's buffers go with the exchange: their pages go back now, the
  // body's when its reader is done with it.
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
