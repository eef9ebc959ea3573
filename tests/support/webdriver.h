// A headless browser for tests, driven through chromedriver's W3C WebDriver
// protocol on loopback. One instance starts one chromedriver and one browser
// session; calls are synchronous and throw WebDriverError on any failure, with
// the driver's own error text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace vantle::testing {

struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first executable of that name on PATH; empty when there is none.
std::string FindOnPath(const std::string& name);

class WebDriver {
 public:
  struct Options {
    int Width = 1000;
    int Height = 700;
  };

  // Starts chromedriver (from PATH) and a headless browser: VANTLE_CHROMIUM
  // names its binary, otherwise "chromium" on PATH. Throws with a message
  // saying what to install when either is missing.
  WebDriver() : WebDriver(Options{}) {}
  explicit WebDriver(Options options);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  void Navigate(const std::string& url);
  std::string CurrentUrl();

  // An element is its WebDriver reference; it goes stale when the page
  // replaces the node, so tests find again rather than keep one.
  std::optional<std::string> Find(const std::string& css);
  std::vector<std::string> FindAll(const std::string& css);
  std::vector<std::string> FindAllIn(const std::string& element, const std::string& css);
  // Find, throwing when nothing matches.
  std::string Element(const std::string& css);

  void Click(const std::string& element);
  void Clear(const std::string& element);
  void SendKeys(const std::string& element, const std::string& text);
  // The rendered text (what a person sees), as innerText.
  std::string Text(const std::string& element);
  nlohmann::json Property(const std::string& element, const std::string& name);

  // Shorthands on the first element matching css.
  void ClickOn(const std::string& css) { Click(Element(css)); }
  // Replaces the field's text.
  void Type(const std::string& css, const std::string& text);
  std::string TextOf(const std::string& css) { return Text(Element(css)); }
  // Picks the option of a <select> by value, as a person's choice would
  // (the change event fires).
  void Select(const std::string& css, const std::string& value);

  // The script is a function body; arguments are in `arguments`.
  nlohmann::json Execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // The script ends by calling arguments[arguments.length - 1](result).
  nlohmann::json ExecuteAsync(const std::string& script,
                              const nlohmann::json& args = nlohmann::json::array());

  // The text of the open alert, confirm or prompt; nothing when none is open.
  std::optional<std::string> AlertText();
  void DismissAlert();
  void AcceptAlert();

  // The window's size in CSS pixels, as a phone's would be.
  void SetWindowSize(int width, int height);
  // Tabs: the handle of the current one, a new one opened (not switched
  // to), switching, and closing the current one.
  std::string CurrentTab();
  std::string NewTab();
  void SwitchToTab(const std::string& handle);
  void CloseTab();

  // Forgets every cookie of the current page's site (a signed-out visitor).
  void DeleteCookies();

  // The visible part of the page as PNG bytes.
  std::string Screenshot();
  void SaveScreenshot(const std::filesystem::path& path);

  // Polls until check holds or limit passes; true when it held. A check that
  // throws (an element not there yet) counts as not holding.
  bool WaitUntil(const std::function<bool()>& check,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the first element matching css to show exactly this text;
  // false when it does not within limit.
  bool WaitForText(const std::string& css, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The browser's log from chromedriver, for failure messages.
  std::string DriverLog() const;

 private:
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr);
  nlohmann::json sessionCall(const std::string& method, const std::string& path,
                             const nlohmann::json& body = nullptr);
  std::string elementId(const nlohmann::json& reference);
  nlohmann::json reference(const std::string& element) const;

  TempDir dir_;
  std::unique_ptr<Process> driver_;
  std::string base_;
  std::string session_;
  std::string elementKey_;
};

}  // namespace vantle::testing
