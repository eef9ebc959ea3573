#include "support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/free_port.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

// The standard key of an element reference. A driver may answer with a key
// of its own of the same prefix: the one it answers with is the one sent back.
constexpr char kElementKey[] = "element-6066-11e4-a5e6-4a1047ad8b3b";
constexpr std::string_view kElementKeyPrefix = "element-6066-11e4-";

// libcurl may call this several times for one answer, so it appends. Returning anything but the
// number of bytes offered would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// EVP_DecodeBlock turns every 4 characters into 3 bytes and counts the padding as zero bytes.
// "TQ==" gives n = 3 with two '=' at the end, so the result is cut to the single byte "M".
std::string decodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw WebDriverError("the screenshot is not base64");
  size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

// Returns the first executable match in PATH order, or an empty string when there is none. Empty
// PATH entries, which a shell would read as the current directory, are skipped.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

WebDriver::WebDriver(Options options) : elementKey_(kElementKey) {
  const char* named = std::getenv("VANTLE_CHROMIUM");
  // An empty variable counts as unset. A value that is set is taken as a path as it stands and is
  // not looked up on PATH.
  const std::string browser = named != nullptr && *named != '\0' ? named : FindOnPath("chromium");
  if (browser.empty() || ::access(browser.c_str(), X_OK) != 0) {
    throw WebDriverError(
        "no headless browser: install Debian's chromium (scripts/install-deps.sh) or set "
        "VANTLE_CHROMIUM to its binary" +
        (browser.empty() ? std::string() : " (" + browser + " is not executable)"));
  }
  const std::string driver = FindOnPath("chromedriver");
  if (driver.empty()) {
    throw WebDriverError(
        "no chromedriver on PATH: install Debian's chromium-driver (scripts/install-deps.sh)");
  }

  // chromedriver takes no port 0.
  const int port = FreePort();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  // If a later step of the constructor throws, ~WebDriver does not run, but destroying this member
  // still kills the driver through ~Process.
  driver_ = std::make_unique<Process>(
      driver, std::vector<std::string>{"--port=" + std::to_string(port)}, dir_.Path());
  bool ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !ready && std::chrono::steady_clock::now() < deadline;) {
    // Looked at before each poll, so a driver that dies at once is reported with its output
    // instead of using up the 20 seconds.
    if (driver_->Wait(0ms)) {
      throw WebDriverError("chromedriver exited at start: " + driver_->Stdout() +
                           driver_->Stderr());
    }
    try {
      // While nothing listens yet, call throws and ready stays false. An answer without the
      // "ready" member counts as not ready too.
      ready = call("GET", "/status").value("ready", false);
    } catch (const WebDriverError&) {
      // Not listening yet.
    }
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  if (!ready) throw WebDriverError("chromedriver was not ready within 20 s: " + DriverLog());

  nlohmann::json args = {
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--window-size=" + std::to_string(options.Width) + "," + std::to_string(options.Height),
      "--user-data-dir=" + (dir_.Path() / "profile").string()};
  // The browser's own sandbox cannot start as root; anyone else keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // The time-outs are in milliseconds. With implicit at 0 a search answers at once with what the
  // page holds now, so waiting for an element is left to WaitUntil.
  nlohmann::json capabilities = {
      {"browserName", "chrome"},
      // An alert stays open for AlertText to see instead of being dismissed
      // quietly by the next command.
      {"unhandledPromptBehavior", "ignore"},
      {"timeouts", {{"implicit", 0}, {"pageLoad", 30000}, {"script", 30000}}},
      {"goog:chromeOptions", {{"binary", browser}, {"args", args}}}};
  nlohmann::json created =
      call("POST", "/session", {{"capabilities", {{"alwaysMatch", capabilities}}}});
  session_ = created.value("sessionId", "");
  if (session_.empty()) throw WebDriverError("no session id in " + created.dump());
}

// The session is deleted while the driver still runs, so that it can close the browser; Kill
// signals the driver's process alone. A failure is swallowed because an exception must not leave a
// destructor.
WebDriver::~WebDriver() {
  if (!session_.empty()) {
    try {
      call("DELETE", "/session/" + session_);
    } catch (const WebDriverError&) {
      // The driver is killed next either way.
    }
  }
  if (driver_) driver_->Kill();
}

std::string WebDriver::DriverLog() const {
  return driver_ ? driver_->Stdout() + driver_->Stderr() : std::string();
}

// Sends one command and returns the "value" member of the answer. Throws WebDriverError when the
// transfer fails, when the answer is not a JSON object with "value", or when the status is not
// 200.
nlohmann::json WebDriver::call(const std::string& method, const std::string& path,
                               const nlohmann::json& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw WebDriverError("curl_easy_init failed");
  std::string url = base_ + path;
  // WebDriver expects a JSON object with every POST, so a null body becomes "{}" for commands
  // without parameters, such as a click.
  std::string sent = body.is_null() ? std::string(method == "POST" ? "{}" : "") : body.dump();
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The driver is on loopback: a proxy from the environment must not see it.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Longer than the session's page-load and script limits, so that the
  // driver's own time-out error is what a slow page reports.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (method != "GET" && method != "DELETE") {
    // libcurl keeps only the pointer, so sent must live until the transfer is done. The option is
    // left out for GET and DELETE because it would make libcurl send a body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before any of the checks below can throw, so the error paths leak nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    throw WebDriverError(method + " " + path + ": " + curl_easy_strerror(code));
  }
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // falls into the check below.
  nlohmann::json answer = nlohmann::json::parse(received, nullptr, false);
  if (!answer.is_object() || !answer.contains("value")) {
    throw WebDriverError(method + " " + path + ": HTTP " + std::to_string(status) +
                         ", not a WebDriver answer: " + received.substr(0, 500));
  }
  const nlohmann::json& value = answer["value"];
  if (status != 200) {
    // The driver's error code, such as "no such alert", goes into the exception's text; AlertText
    // searches for it there.
    std::string error = value.is_object() ? value.value("error", "") : "";
    std::string message = value.is_object() ? value.value("message", "") : value.dump();
    throw WebDriverError(method + " " + path + ": " + error + ": " + message);
  }
  return value;
}

nlohmann::json WebDriver::sessionCall(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) {
  return call(method, "/session/" + session_ + path, body);
}

// Takes the id out of an object with exactly one member, whose key starts with the known prefix
// and whose value is a string. Anything else throws, null included.
std::string WebDriver::elementId(const nlohmann::json& reference) {
  if (reference.is_object() && reference.size() == 1) {
    // The iterator, not items(): a binding to the proxy's value would outlive it.
    auto it = reference.begin();
    const std::string& key = it.key();
    const nlohmann::json& id = it.value();
    if (std::string_view(key).substr(0, kElementKeyPrefix.size()) == kElementKeyPrefix &&
        id.is_string()) {
      // Remembered so that reference() wraps ids under the same key the driver used.
      elementKey_ = key;
      return id.get<std::string>();
    }
  }
  throw WebDriverError("not an element reference: " + reference.dump());
}

// Wraps an id so that it can stand among a script's arguments, where the driver replaces it with
// the page's element.
nlohmann::json WebDriver::reference(const std::string& element) const {
  return {{elementKey_, element}};
}

void WebDriver::Navigate(const std::string& url) { sessionCall("POST", "/url", {{"url", url}}); }

std::string WebDriver::CurrentUrl() { return sessionCall("GET", "/url").get<std::string>(); }

// Looks once, without waiting, and gives nullopt when nothing matches; Element is the variant that
// throws.
std::optional<std::string> WebDriver::Find(const std::string& css) {
  auto all = FindAll(css);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string> WebDriver::FindAll(const std::string& css) {
  std::vector<std::string> out;
  // The plural endpoint answers an empty array when nothing matches, where the singular one would
  // answer with an error.
  for (const auto& r :
       sessionCall("POST", "/elements", {{"using", "css selector"}, {"value", css}})) {
    out.push_back(elementId(r));
  }
  return out;
}

// The search covers only the descendants of element, even though the selector is matched against
// the whole document.
std::vector<std::string> WebDriver::FindAllIn(const std::string& element, const std::string& css) {
  std::vector<std::string> out;
  for (const auto& r : sessionCall("POST", "/element/" + element + "/elements",
                                   {{"using", "css selector"}, {"value", css}})) {
    out.push_back(elementId(r));
  }
  return out;
}

std::string WebDriver::Element(const std::string& css) {
  auto found = Find(css);
  if (!found) throw WebDriverError("no element matches " + css);
  return *found;
}

void WebDriver::Click(const std::string& element) {
  sessionCall("POST", "/element/" + element + "/click");
}

void WebDriver::Clear(const std::string& element) {
  sessionCall("POST", "/element/" + element + "/clear");
}

void WebDriver::SendKeys(const std::string& element, const std::string& text) {
  sessionCall("POST", "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriver::Text(const std::string& element) {
  return sessionCall("GET", "/element/" + element + "/text").get<std::string>();
}

// Returns the live DOM property with its JSON type, for example a boolean for "checked", not the
// attribute written in the markup.
nlohmann::json WebDriver::Property(const std::string& element, const std::string& name) {
  return sessionCall("GET", "/element/" + element + "/property/" + name);
}

// Cleared first because SendKeys adds to the text a field already holds.
void WebDriver::Type(const std::string& css, const std::string& text) {
  std::string element = Element(css);
  Clear(element);
  SendKeys(element, text);
}

// Finds the option by its value, not by its visible label, and clicks it instead of assigning the
// value, so that the page receives the events of a real choice.
void WebDriver::Select(const std::string& css, const std::string& value) {
  nlohmann::json option =
      Execute("return [...arguments[0].options].find(o => o.value === arguments[1]) || null;",
              {reference(Element(css)), value});
  if (option.is_null()) throw WebDriverError(css + " has no option " + value);
  Click(elementId(option));
}

// The script is the body of a function: it reads args as arguments[0] and on, and must use return
// to hand back a result.
nlohmann::json WebDriver::Execute(const std::string& script, const nlohmann::json& args) {
  return sessionCall("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// The driver appends a callback as the script's last argument, and the result is what the script
// passes to it. The session's script limit of 30 seconds applies.
nlohmann::json WebDriver::ExecuteAsync(const std::string& script, const nlohmann::json& args) {
  return sessionCall("POST", "/execute/async", {{"script", script}, {"args", args}});
}

// Gives nullopt when no alert is open, and an empty string when one is open but its text is not a
// string. Other errors are passed on.
std::optional<std::string> WebDriver::AlertText() {
  try {
    nlohmann::json text = sessionCall("GET", "/alert/text");
    return text.is_string() ? text.get<std::string>() : std::string();
  } catch (const WebDriverError& e) {
    if (std::string(e.what()).find("no such alert") != std::string::npos) return std::nullopt;
    throw;
  }
}

void WebDriver::DismissAlert() { sessionCall("POST", "/alert/dismiss"); }

void WebDriver::AcceptAlert() { sessionCall("POST", "/alert/accept"); }

void WebDriver::DeleteCookies() { sessionCall("DELETE", "/cookie"); }

void WebDriver::SetWindowSize(int width, int height) {
  sessionCall("POST", "/window/rect", {{"width", width}, {"height", height}});
}

std::string WebDriver::CurrentTab() { return sessionCall("GET", "/window").get<std::string>(); }

std::string WebDriver::NewTab() {
  return sessionCall("POST", "/window/new", {{"type", "tab"}})["handle"].get<std::string>();
}

void WebDriver::SwitchToTab(const std::string& handle) {
  sessionCall("POST", "/window", {{"handle", handle}});
}

void WebDriver::CloseTab() { sessionCall("DELETE", "/window"); }

std::string WebDriver::Screenshot() {
  return decodeBase64(sessionCall("GET", "/screenshot").get<std::string>());
}

void WebDriver::SaveScreenshot(const std::filesystem::path& path) {
  // Taken before the file is opened, so a failed command leaves an existing file as it was.
  std::string png = Screenshot();
  std::ofstream out(path, std::ios::binary);
  out << png;
  // Flushed here because a write error, such as a full disk, may show only when the buffer is
  // written out.
  if (!out.flush()) throw WebDriverError("cannot write " + path.string());
}

// Checks before it looks at the time, so check runs at least once even with a limit of 0. With 120
// ms and a quick check, it runs at about 0, 50, 100 and 150 ms before giving false. A check under
// way is not cut short, and exceptions other than WebDriverError reach the caller.
bool WebDriver::WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (check()) return true;
    } catch (const WebDriverError&) {
      // Not there yet.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The text must be equal to the expected one, not merely contain it.
bool WebDriver::WaitForText(const std::string& css, const std::string& text,
                            std::chrono::milliseconds limit) {
  return WaitUntil([&] { return TextOf(css) == text; }, limit);
}

}  // namespace vantle::testing
