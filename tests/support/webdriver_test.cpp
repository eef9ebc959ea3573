// The browser driver against small pages on a loopback server: each call the
// console's tests rely on does what it says in a real headless browser.
#include "support/webdriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/http_server.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

HttpReply html(std::string body) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// One browser for the suite: starting one costs about a second.
class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new HttpServer();
    server->Route("/form", html(R"(<!doctype html><title>form</title>
<input id="name"><select id="kind"><option value="user">user</option>
<option value="group">group</option></select><button id="go">go</button><div id="out"></div>
<script>
document.getElementById('kind').addEventListener('change', e => { document.title = e.target.value; });
document.getElementById('go').addEventListener('click', () => {
  setTimeout(() => {
    document.getElementById('out').textContent =
        document.getElementById('kind').value + ':' + document.getElementById('name').value;
  }, 100);
});
</script>)"));
    server->Route("/alert", html(R"(<!doctype html><button id="ask">ask</button>
<script>document.getElementById('ask').addEventListener('click', () => alert('hello <b>'));</script>)"));
    server->Route("/list", html("<ul><li>one</li><li class=x>two</li><li class=x>three</li></ul>"));
    browser = new WebDriver();
  }
  static void TearDownTestSuite() {
    delete browser;
    delete server;
  }

  static HttpServer* server;
  static WebDriver* browser;
};
HttpServer* Browser::server = nullptr;
WebDriver* Browser::browser = nullptr;

TEST_F(Browser, TypesChoosesClicksAndReadsWhatTheScriptWrote) {
  browser->Navigate(server->Url("/form"));
  browser->Type("#name", "first");
  // A second Type replaces the text, as a test filling a form twice expects.
  browser->Type("#name", "héllo <b>&amp;");
  browser->Select("#kind", "group");
  EXPECT_TRUE(
      browser->WaitUntil([] { return browser->Execute("return document.title;") == "group"; }, 5s))
      << "the change event did not fire";
  browser->ClickOn("#go");
  // Written 100 ms after the click: the wait is what sees it.
  EXPECT_TRUE(browser->WaitForText("#out", "group:héllo <b>&amp;", 5s)) << browser->TextOf("#out");
  EXPECT_EQ(browser->Property(browser->Element("#name"), "value"), "héllo <b>&amp;");
  EXPECT_EQ(browser->CurrentUrl(), server->Url("/form"));
}

TEST_F(Browser, FindsAllMatchesAndTellsAMissingElement) {
  browser->Navigate(server->Url("/list"));
  EXPECT_EQ(browser->FindAll("li").size(), 3u);
  auto items = browser->FindAllIn(browser->Element("ul"), "li.x");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(browser->Text(items[1]), "three");
  EXPECT_EQ(browser->Find("#absent"), std::nullopt);
  try {
    browser->Element("#absent");
    ADD_FAILURE() << "no throw";
  } catch (const WebDriverError& e) {
    EXPECT_THAT(e.what(), HasSubstr("#absent"));
  }
  EXPECT_FALSE(browser->WaitForText("#absent", "x", 200ms));
}

TEST_F(Browser, ScriptsReturnTheirValues) {
  browser->Navigate(server->Url("/list"));
  EXPECT_EQ(browser->Execute("return arguments[0] + arguments[1];", {2, 40}), 42);
  EXPECT_EQ(browser->Execute("return {a: [1, 'x'], b: null};"),
            nlohmann::json({{"a", {1, "x"}}, {"b", nullptr}}));
  EXPECT_EQ(browser->Execute("return window.__never;"), nullptr);
  EXPECT_EQ(browser->ExecuteAsync("const done = arguments[0]; setTimeout(() => done('late'), 50);"),
            "late");
  // The page's own fetch reaches the server, the way a test posts without a
  // token.
  EXPECT_EQ(browser->ExecuteAsync(
                "fetch('/nowhere', {method: 'POST'}).then(r => arguments[0](r.status));"),
            404);
  try {
    browser->Execute("throw new Error('boom');");
    ADD_FAILURE() << "no throw";
  } catch (const WebDriverError& e) {
    EXPECT_THAT(e.what(), HasSubstr("boom"));
  }
}

TEST_F(Browser, SeesAnAlertUntilItIsDismissed) {
  browser->Navigate(server->Url("/alert"));
  EXPECT_EQ(browser->AlertText(), std::nullopt);
  browser->ClickOn("#ask");
  EXPECT_EQ(browser->AlertText(), "hello <b>");
  browser->DismissAlert();
  EXPECT_EQ(browser->AlertText(), std::nullopt);
  // The page works on once it is gone.
  EXPECT_EQ(browser->Execute("return 1;"), 1);
}

TEST_F(Browser, ScreenshotIsAPngOfTheWindow) {
  browser->Navigate(server->Url("/list"));
  std::string png = browser->Screenshot();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR's width, big-endian at byte 16: the viewport of the 1000 px window.
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
  uint32_t width = byteAt(16) << 24 | byteAt(17) << 16 | byteAt(18) << 8 | byteAt(19);
  EXPECT_GT(width, 500u);
  EXPECT_LE(width, 1000u);
}

// A machine without the browser fails the suite with a line saying what to
// install, not with a time-out.
TEST(BrowserMissing, SaysWhatToInstall) {
  ::setenv("VANTLE_CHROMIUM", "/nonexistent/chromium", 1);
  try {
    WebDriver absent;
    ADD_FAILURE() << "started without a browser";
  } catch (const WebDriverError& e) {
    EXPECT_THAT(e.what(), HasSubstr("install Debian's chromium"));
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/chromium"));
  }
  ::unsetenv("VANTLE_CHROMIUM");
}

}  // namespace
}  // namespace vantle::testing
