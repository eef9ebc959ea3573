// The console as a person uses it: the real program against the simulator,
// its pages in a real headless browser. One program and one browser serve
// the whole file; each test leaves the stores as it found them.
//
// With VANTLE_SCREENSHOTS=<repo dir> set, the status and sandbox pages are
// also saved as docs/console-status.png and docs/console-sandbox.png.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/free_port.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/webdriver.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kGroup = 100001;
constexpr int64_t kMember = 20003;
constexpr int64_t kSandboxUser = 30001;
constexpr char kPassword[] = "pw-c0ns0le-81";

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// VmRSS of the process in kB; -1 when it cannot be read.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string sentText(const onebot_sim::Action& action) {
  return message::ParseMessageValue(action.Params["message"]).ExtractPlainText();
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // NetEase's search, the one song service over plain HTTP.
    songs = new HttpServer();
    songs->Route("/api/search/pc",
                 HttpReply{200,
                           {{"Content-Type", "application/json"}},
                           R"({"result":{"songs":[{"id":186016,"name":"晴天",)"
                           R"("artists":[{"name":"周杰伦"}],"album":{"blurPicUrl":""}}]}})"});
    sim = new onebot_sim::Server();
    sim->Start();
    dir = new TempDir();
    port = FreePort();
    const std::string songHost = "127.0.0.1:" + std::to_string(songs->Port());
    dir->Write("config.toml", "# the browser test's bot\n[onebot]\nurl = \"" + sim->Url() +
                                  "\"\n"
                                  "[console]\nlisten = \"127.0.0.1:" +
                                  std::to_string(port) + "\"\npassword = \"" + kPassword +
                                  "\"\n"
                                  "[music]\nnetease_host = \"" +
                                  songHost + "\"\nnetease_mobile_host = \"" + songHost + "\"\n");
    bot = new Process(VANTLE_PROGRAM, {}, dir->Path());
    ASSERT_TRUE(sim->NextAction("get_login_info", 10s)) << bot->Stderr();
    bool listening = false;
    for (int i = 0; i < 200 && !(listening = accepts(port)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listening) << bot->Stderr();
    browser = new WebDriver(WebDriver::Options{1000, 700});
  }
  static void TearDownTestSuite() {
    delete browser;
    browser = nullptr;
    if (bot != nullptr) {
      bot->Signal(SIGTERM);
      bot->Wait(10s);
    }
    delete bot;
    delete sim;
    delete dir;
    delete songs;
  }

  void SetUp() override {
    ASSERT_NE(browser, nullptr);
    sim->ClearActions();
  }

  void TearDown() override {
    // A dialog left open would block every later command: it is a failure
    // of the test that opened it, and is closed here.
    if (auto alert = browser->AlertText()) {
      ADD_FAILURE() << "a dialog is open: " << *alert;
      browser->DismissAlert();
    }
    if (HasFailure()) {
      std::cerr << "--- program's standard error (tail)\n"
                << bot->Stderr().substr(bot->Stderr().size() > 4000 ? bot->Stderr().size() - 4000
                                                                    : 0)
                << "\n";
    }
  }

  static std::string url(const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Present and laid out (not hidden by display: none up the tree).
  static bool shown(const std::string& css) {
    auto found = browser->Find(css);
    return found && browser->Property(*found, "offsetParent") != nullptr;
  }

  // A fresh load of the console, signed in, on the status page; signs in
  // when the session is gone.
  static void signedIn() {
    browser->Navigate(url());
    bool in = browser->WaitUntil([] { return shown("#password") || shown("#page-status"); });
    ASSERT_TRUE(in) << "neither the sign-in form nor the status page showed";
    if (shown("#password")) {
      browser->Type("#password", kPassword);
      browser->ClickOn("#signin");
    }
    ASSERT_TRUE(browser->WaitUntil([] { return shown("#page-status"); })) << "not signed in";
  }

  static void show(const std::string& page) {
    browser->ClickOn("#nav-" + page);
    ASSERT_TRUE(browser->WaitUntil([&] { return shown("#page-" + page); }))
        << "#page-" << page << " did not show";
  }

  // The texts of the rows under css, for assertions that name what is there.
  // Read in one script call: the page may redraw a list between two calls.
  static std::vector<std::string> rows(const std::string& css) {
    nlohmann::json texts = browser->Execute(
        "return [...document.querySelectorAll(arguments[0])].map(e => e.innerText);",
        nlohmann::json::array({css}));
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(t.get<std::string>());
    return out;
  }

  // A row redrawn while it is read is looked for again.
  static std::optional<std::string> rowWith(const std::string& css, const std::string& text) {
    for (int attempt = 0;; ++attempt) {
      try {
        for (const auto& row : browser->FindAll(css)) {
          if (browser->Text(row).find(text) != std::string::npos) return row;
        }
        return std::nullopt;
      } catch (const std::exception&) {
        if (attempt == 4) throw;
      }
    }
  }

  // Clicks and accepts the confirmation the page may ask for.
  static void clickConfirmed(const std::string& element) {
    browser->Click(element);
    browser->WaitUntil([] { return browser->AlertText().has_value(); }, 300ms);
    if (browser->AlertText()) browser->AcceptAlert();
  }

  // Clicks the button in the row showing text. A list may be drawn again
  // between finding the row and the click (a reload after typing, then one
  // after the change), so a stale row is found again.
  static bool clickInRow(const std::string& rows, const std::string& text,
                         const std::string& button) {
    for (int attempt = 0;; ++attempt) {
      try {
        auto row = rowWith(rows, text);
        if (!row) return false;
        auto found = browser->FindAllIn(*row, button);
        if (found.size() != 1) return false;
        clickConfirmed(found[0]);
        return true;
      } catch (const WebDriverError& e) {
        if (attempt == 4 || std::string(e.what()).find("stale") == std::string::npos) throw;
      }
    }
  }

  static void teach(const std::string& kind, int64_t owner, const std::string& question,
                    const std::string& answer) {
    show("learned");
    browser->Select("#learned-kind", kind);
    browser->Type("#learned-owner", std::to_string(owner));
    browser->Type("#learned-question", question);
    browser->Type("#learned-answer", answer);
    browser->ClickOn("#learned-add");
    ASSERT_TRUE(browser->WaitUntil([&] {
      return rowWith("#learned-list tr", question).has_value();
    })) << "not listed: "
        << question << "; error: " << browser->TextOf("#learned-error");
  }

  static void forget(const std::string& question) {
    ASSERT_TRUE(clickInRow("#learned-list tr", question, ".learned-delete")) << question;
    ASSERT_TRUE(browser->WaitUntil([&] { return !rowWith("#learned-list tr", question); }))
        << "still listed: " << question;
  }

  // Says text in the sandbox as a member of its group numbered kGroup (not
  // the real group of that number).
  static void sandboxSay(const std::string& text, int64_t user = kMember) {
    show("sandbox");
    browser->Type("#sandbox-group", std::to_string(kGroup));
    browser->Type("#sandbox-user", std::to_string(user));
    browser->Select("#sandbox-role", "member");
    browser->Type("#sandbox-text", text);
    browser->ClickOn("#sandbox-send");
  }

  static void saveScreenshot(const std::string& name) {
    const char* repo = std::getenv("VANTLE_SCREENSHOTS");
    if (repo == nullptr || *repo == '\0') return;
    std::filesystem::create_directories(std::filesystem::path(repo) / "docs");
    browser->SaveScreenshot(std::filesystem::path(repo) / "docs" / name);
  }

  static HttpServer* songs;
  static onebot_sim::Server* sim;
  static TempDir* dir;
  static Process* bot;
  static WebDriver* browser;
  static int port;
};
HttpServer* Console::songs = nullptr;
onebot_sim::Server* Console::sim = nullptr;
TempDir* Console::dir = nullptr;
Process* Console::bot = nullptr;
WebDriver* Console::browser = nullptr;
int Console::port = 0;

// The first load in a fresh profile: what it transfers and what it costs the
// program, printed for the record; then a wrong password and the right one.
TEST_F(Console, SignsInAndShowsTheBotConnected) {
  const long before = residentKb(bot->Pid());
  browser->Navigate(url());
  ASSERT_TRUE(browser->WaitUntil([] { return browser->Find("#password").has_value(); }))
      << "no sign-in form";
  const long after = residentKb(bot->Pid());
  nlohmann::json load = browser->Execute(R"(
    const page = performance.getEntriesByType('navigation')[0];
    const files = performance.getEntriesByType('resource')
        .filter(r => new URL(r.name).pathname.startsWith('/assets/'))
        .map(r => ({name: new URL(r.name).pathname, bytes: r.transferSize}));
    return {page: page.transferSize, files: files};)");
  long total = load["page"].get<long>();
  std::cout << "page load: / " << total << " B";
  for (const auto& f : load["files"]) {
    total += f["bytes"].get<long>();
    std::cout << ", " << f["name"].get<std::string>() << " " << f["bytes"] << " B";
  }
  std::cout << "; total " << total << " B transferred\n"
            << "program resident: " << before << " kB before the page load, " << after
            << " kB after\n";
  EXPECT_GT(load["page"].get<long>(), 0);
  EXPECT_LT(total, 100 * 1024);

  browser->Type("#password", "not-the-password");
  browser->ClickOn("#signin");
  EXPECT_TRUE(browser->WaitForText("#signin-error", "密码错误"))
      << "a wrong password was not told: " << browser->TextOf("#signin-error");
  EXPECT_FALSE(shown("#page-status")) << "the status page shows after a wrong password";

  browser->Type("#password", kPassword);
  browser->ClickOn("#signin");
  EXPECT_TRUE(browser->WaitForText("#status-state", "已连接")) << browser->TextOf("#status-state");
  EXPECT_TRUE(browser->WaitForText("#status-nickname", "棠棠"));
  EXPECT_TRUE(browser->WaitForText("#status-self-id", "10000"));
  saveScreenshot("console-status.png");

  // The session outlives a reload: the cookie carries it.
  browser->Navigate(url());
  EXPECT_TRUE(browser->WaitForText("#status-state", "已连接"));
  EXPECT_TRUE(browser->WaitUntil([] { return !shown("#password"); }))
      << "asked for the password again after a reload";
}

// A reply taught in the page answers in the group at once, and stops
// answering once deleted there.
TEST_F(Console, TaughtReplyAnswersInTheGroupUntilDeleted) {
  signedIn();
  teach("group", kGroup, "console-q1", "console-a1");
  EXPECT_THAT(fileText(dir->Path() / "data/chat/group.json"), HasSubstr("console-a1"));

  sim->GroupMessage(kGroup, kMember, "console-q1");
  auto sent = sim->NextAction("send_group_msg", 5s);
  ASSERT_TRUE(sent) << "the taught reply was not answered";
  EXPECT_EQ(sent->Params["group_id"], kGroup);
  EXPECT_EQ(sentText(*sent), "console-a1");

  forget("console-q1");
  EXPECT_THAT(fileText(dir->Path() / "data/chat/group.json"), Not(HasSubstr("console-a1")));
  sim->ClearActions();
  sim->GroupMessage(kGroup, kMember, "console-q1");
  // A teach after it is answered, so the bot read the question before it;
  // only then is the silence about the question meaningful.
  sim->GroupMessage(kGroup, kMember, "我问console-mark你答m");
  auto next = sim->NextAction("send_group_msg", 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(sentText(*next), "好的我记住了~");
}

TEST_F(Console, ReminderIsPreviewedListedAndCancelled) {
  signedIn();
  show("reminders");
  const std::string phrase = "在每月每日的8点30分时提醒大家浏览器起床";
  browser->Type("#reminder-phrase", phrase);
  browser->Type("#reminder-group", std::to_string(kGroup));
  browser->ClickOn("#reminder-preview");
  ASSERT_TRUE(browser->WaitUntil([] { return !browser->TextOf("#reminder-parsed").empty(); }))
      << browser->TextOf("#reminder-error");
  EXPECT_THAT(browser->TextOf("#reminder-parsed"), HasSubstr("30"));
  // A preview saves nothing.
  EXPECT_TRUE(rowWith("#reminder-list tr", "浏览器起床") == std::nullopt);

  browser->ClickOn("#reminder-add");
  ASSERT_TRUE(browser->WaitUntil([] {
    return rowWith("#reminder-list tr", "浏览器起床").has_value();
  })) << browser->TextOf("#reminder-error");
  EXPECT_THAT(fileText(dir->Path() / "data/manager/timers.pb"), HasSubstr("浏览器起床"));

  // Shown in words, with the group's name beside its number.
  EXPECT_THAT(rows("#reminder-list tr"),
              Contains(AllOf(HasSubstr("每天 8:30"), HasSubstr("测试群一"), HasSubstr("浏览器起床"))));

  // A cancel asks first: refused, the reminder stays.
  auto row = rowWith("#reminder-list tr", "浏览器起床");
  ASSERT_TRUE(row);
  browser->Click(browser->FindAllIn(*row, ".reminder-cancel").at(0));
  ASSERT_TRUE(browser->WaitUntil([] { return browser->AlertText().has_value(); }));
  EXPECT_THAT(*browser->AlertText(), HasSubstr("浏览器起床"));
  browser->DismissAlert();
  EXPECT_TRUE(rowWith("#reminder-list tr", "浏览器起床"));
  EXPECT_THAT(fileText(dir->Path() / "data/manager/timers.pb"), HasSubstr("浏览器起床"));

  ASSERT_TRUE(clickInRow("#reminder-list tr", "浏览器起床", ".reminder-cancel"));
  EXPECT_TRUE(browser->WaitUntil([] { return !rowWith("#reminder-list tr", "浏览器起床"); }));
  EXPECT_TRUE(browser->WaitUntil([] {
    return browser->TextOf("#notice").find("已取消") != std::string::npos;
  })) << "no word of the cancel";
  EXPECT_THAT(fileText(dir->Path() / "data/manager/timers.pb"), Not(HasSubstr("浏览器起床")));
}

TEST_F(Console, SandboxSongRequestIsAnsweredWithAMusicCard) {
  signedIn();
  sandboxSay("网易点歌晴天");
  EXPECT_TRUE(browser->WaitForText("#sandbox-log .card-music .card-title", "晴天"))
      << ::testing::PrintToString(rows("#sandbox-log .sandbox-msg"));
  // The request went to the fixture, and the real group saw nothing of it.
  EXPECT_FALSE(songs->Requests("/api/search/pc").empty());
  EXPECT_EQ(sim->NextAction("send_group_msg", 500ms), std::nullopt);
  saveScreenshot("console-sandbox.png");
}

// Chat text that looks like markup shows as text, in the list and in the
// sandbox: no dialog, no script run, no element made from it.
TEST_F(Console, MarkupFromChatShowsAsText) {
  signedIn();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xss-img", "<img src=x onerror=alert(1)>"},
      {"xss-script", "</script><script>window.__xss=1</script>"},
  };
  for (const auto& [question, answer] : cases) {
    SCOPED_TRACE(answer);
    // A user's reply: the sandbox's groups are its own, its users are
    // numbered as the page says.
    teach("user", kSandboxUser, question, answer);
    EXPECT_THAT(rows("#learned-list tr"), Contains(AllOf(HasSubstr(question), HasSubstr(answer))));

    sandboxSay(question, kSandboxUser);
    EXPECT_TRUE(browser->WaitUntil([&] {
      return rowWith("#sandbox-log .sandbox-msg", answer).has_value();
    })) << ::testing::PrintToString(rows("#sandbox-log .sandbox-msg"));
    EXPECT_EQ(browser->AlertText(), std::nullopt);
    EXPECT_EQ(browser->Execute("return typeof window.__xss;"), "undefined");
    EXPECT_EQ(browser->Execute("return [...document.querySelectorAll('img')]"
                               ".filter(i => i.getAttribute('src') === 'x').length;"),
              0);
    EXPECT_EQ(browser->Execute("return document.querySelectorAll('script:not([src])').length;"), 0);
    show("learned");
    forget(question);
  }
}

// The page's own script, posting without the token, is refused and stores
// nothing; the same post with the token goes through, so the refusal is the
// token's.
TEST_F(Console, ChangeWithoutTheCsrfTokenIsRefused) {
  signedIn();
  const std::string post = R"(
    const [token, done] = [arguments[0], arguments[arguments.length - 1]];
    const headers = {'Content-Type': 'application/json'};
    if (token) headers['X-CSRF-Token'] = token;
    fetch('/api/learned', {method: 'POST', headers, credentials: 'same-origin',
        body: JSON.stringify({kind: 'group', owner: )" +
                           std::to_string(kGroup) +
                           R"(, question: 'csrf-q', answer: 'csrf-a'})})
      .then(r => done(r.status), e => done(String(e)));)";
  EXPECT_EQ(browser->ExecuteAsync(post, nlohmann::json::array({nullptr})), 403);
  EXPECT_EQ(browser->ExecuteAsync(post, nlohmann::json::array({"not-the-token"})), 403);
  EXPECT_THAT(fileText(dir->Path() / "data/chat/group.json"), Not(HasSubstr("csrf-a")));

  nlohmann::json session = browser->ExecuteAsync(
      "fetch('/api/session').then(r => r.json()).then(arguments[0], e => "
      "arguments[0](String(e)));");
  ASSERT_TRUE(session.contains("csrf")) << session.dump();
  EXPECT_EQ(browser->ExecuteAsync(post, nlohmann::json::array({session["csrf"]})), 200);
  EXPECT_THAT(fileText(dir->Path() / "data/chat/group.json"), HasSubstr("csrf-a"));
}

// A reminder's time in words, as its phrase said it.
TEST_F(Console, RemindersAreShownInWords) {
  signedIn();
  show("reminders");
  const struct {
    std::string phrase, words;
  } cases[] = {
      {"在12月25日的8点0分时提醒大家圣诞快乐", "12月25日 8:00"},
      {"在每月每日的20点50分时提醒大家喝水", "每天 20:50"},
      {"在每月1日的9点5分时提醒大家交租", "每月1日 9:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    browser->Type("#reminder-phrase", c.phrase);
    browser->Type("#reminder-group", std::to_string(kGroup));
    browser->ClickOn("#reminder-preview");
    EXPECT_TRUE(browser->WaitUntil([&] {
      return browser->TextOf("#reminder-parsed").find(c.words) != std::string::npos;
    })) << browser->TextOf("#reminder-parsed") << browser->TextOf("#reminder-error");
    EXPECT_THAT(browser->TextOf("#reminder-parsed"), Not(HasSubstr("周")));
  }
  // Nothing was added: the list says it is empty.
  EXPECT_THAT(rows("#reminder-list tr.empty"), Contains(HasSubstr("还没有提醒")));
}

// What a new user meets: refusals in Chinese, an empty list that says so, a
// click whose change is shadowed by the global switch explained, a favicon.
TEST_F(Console, EveryClickAndRefusalIsToldInChinese) {
  signedIn();
  show("learned");
  browser->Select("#learned-kind", "user");
  browser->Type("#learned-owner", "abc");
  browser->Type("#learned-question", "q");
  browser->Type("#learned-answer", "a");
  browser->ClickOn("#learned-add");
  EXPECT_TRUE(browser->WaitUntil([] {
    return browser->TextOf("#learned-error").find("所有者必须是数字") != std::string::npos;
  })) << browser->TextOf("#learned-error");
  browser->Type("#learned-owner", "30999");
  EXPECT_TRUE(browser->WaitUntil([] {
    return rowWith("#learned-list tr.empty", "还没有问答").has_value();
  })) << ::testing::PrintToString(rows("#learned-list tr"));

  // A sandbox group that is no number is refused, not taken for a private
  // chat.
  show("sandbox");
  browser->Type("#sandbox-group", "abc");
  browser->Type("#sandbox-text", "help");
  browser->ClickOn("#sandbox-send");
  EXPECT_TRUE(browser->WaitUntil([] {
    return browser->TextOf("#sandbox-error").find("必须是数字") != std::string::npos;
  })) << browser->TextOf("#sandbox-error");
  browser->Type("#sandbox-group", "0");

  // Off everywhere, then turned on in one group: the page says why the cell
  // still reads off.
  show("switches");
  auto cell = [](int64_t group) {
    return "#switches-table button[data-group=\"" + std::to_string(group) +
           "\"][data-name=\"搜图\"]";
  };
  // The table is drawn again after each load and change: a cell found just
  // before a redraw is found again.
  auto click = [&](int64_t group) {
    for (int attempt = 0;; ++attempt) {
      try {
        browser->ClickOn(cell(group));
        return;
      } catch (const WebDriverError& e) {
        if (attempt == 4 || std::string(e.what()).find("stale") == std::string::npos) throw;
      }
    }
  };
  ASSERT_TRUE(browser->WaitUntil([&] { return browser->Find(cell(0)).has_value(); }));
  EXPECT_THAT(rows("#switches-table td.group"), Contains(HasSubstr("测试群一")));
  click(0);
  ASSERT_TRUE(browser->WaitForText(cell(kGroup), "关 (全局)"));
  click(kGroup);
  EXPECT_TRUE(browser->WaitUntil([] {
    return browser->TextOf("#notice").find("全局仍是关") != std::string::npos;
  })) << browser->TextOf("#notice");
  click(0);
  EXPECT_TRUE(browser->WaitForText(cell(0), "开"));
  EXPECT_TRUE(browser->WaitForText(cell(kGroup), "开"));

  nlohmann::json icon = browser->ExecuteAsync(R"(
    const done = arguments[arguments.length - 1];
    const link = document.querySelector('link[rel=icon]');
    fetch(link.href).then(r => done([r.status, r.headers.get('Content-Type')]), e => done(String(e)));)");
  EXPECT_EQ(icon, nlohmann::json::parse(R"([200, "image/svg+xml"])"));
}

// At a phone's width the switch table scrolls on its own, a group number on
// one line, and the page itself does not scroll sideways.
TEST_F(Console, SwitchesFitAPhone) {
  signedIn();
  browser->SetWindowSize(390, 800);
  show("switches");
  ASSERT_TRUE(browser->WaitUntil([] { return browser->Find("#switches-table td.group .num").has_value(); }));
  nlohmann::json layout = browser->Execute(R"(
    const nums = [...document.querySelectorAll('#switches-table td.group .num')];
    const line = parseFloat(getComputedStyle(nums[0]).lineHeight) || 20;
    return {wrapped: nums.filter(n => n.getClientRects().length > 1 || n.offsetHeight > 1.5 * line).length,
            page: document.documentElement.scrollWidth, width: window.innerWidth,
            table: document.querySelector('.scroll').scrollWidth};)");
  browser->SetWindowSize(1000, 700);
  EXPECT_EQ(layout["wrapped"], 0) << layout.dump();
  EXPECT_LE(layout["page"].get<int>(), layout["width"].get<int>()) << layout.dump();
}

// The plots draw the counts the bot recorded: messages of this minute show
// in the last point of the events plot.
TEST_F(Console, ActivityPlotsDrawTheRecordedCounts) {
  signedIn();
  nlohmann::json before = browser->ExecuteAsync(
      "fetch('/api/activity').then(r => r.json()).then(arguments[0], e => arguments[0](String(e)));");
  ASSERT_TRUE(before.contains("current")) << before.dump();
  for (int i = 0; i < 5; ++i) sim->GroupMessage(kGroup, kMember, "plot-" + std::to_string(i));
  nlohmann::json after;
  ASSERT_TRUE(browser->WaitUntil([&] {
    after = browser->ExecuteAsync(
        "fetch('/api/activity').then(r => r.json()).then(arguments[0], e => arguments[0](String(e)));");
    const auto sum = [](const nlohmann::json& a) {
      int64_t n = a["current"][0].get<int64_t>();
      for (const auto& m : a["minutes"]) n += m[0].get<int64_t>();
      return n;
    };
    return sum(after) >= sum(before) + 5;
  })) << after.dump();
  show("log");
  show("status");
  ASSERT_TRUE(browser->WaitUntil([] { return browser->Find("#chart-events polyline").has_value(); }));
  nlohmann::json drawn = browser->Execute(R"(
    const out = {};
    for (const c of document.querySelectorAll('#status-activity .chart')) {
      const line = c.querySelector('polyline');
      out[c.id] = {total: +c.dataset.total, points: +c.dataset.points,
                   drawn: line ? line.getAttribute('points').trim().split(' ').length : 0};
    }
    return out;)");
  for (const char* id : {"chart-events", "chart-replies", "chart-api_failed", "chart-web_failed"}) {
    ASSERT_TRUE(drawn.contains(id)) << drawn.dump();
    EXPECT_EQ(drawn[id]["points"], after["minutes"].size() + 1) << id;
    EXPECT_EQ(drawn[id]["drawn"], drawn[id]["points"]) << id;
  }
  EXPECT_GE(drawn["chart-events"]["total"].get<int64_t>(), 5);
}

// The settings page: the file's values in a form made from the
// declarations, a secret only as set, a refused value told and not written,
// a saved one in the file with the file's other lines kept, and marked as
// waiting for the restart.
TEST_F(Console, SettingsAreEditedSavedAndMarkedForTheRestart) {
  signedIn();
  show("settings");
  const std::string timeout = "#setting-http-timeout";
  ASSERT_TRUE(browser->WaitUntil([&] { return browser->Find(timeout).has_value(); }))
      << browser->TextOf("#settings-error");
  EXPECT_EQ(browser->Property(browser->Element(timeout), "value"), "30");
  EXPECT_THAT(rows(".setting[data-key=\"console.password\"]"), Contains(HasSubstr("已设置")));
  EXPECT_THAT(rows(".setting[data-key=\"http.timeout\"]"), Contains(HasSubstr("1 到 600")));
  const auto everything = [] {
    return browser->Execute("return document.body.innerText + ' ' + "
                            "[...document.querySelectorAll('input')].map(i => i.value).join(' ');")
        .get<std::string>();
  };
  EXPECT_THAT(everything(), Not(HasSubstr(kPassword)));
  const std::string before = fileText(dir->Path() / "config.toml");

  browser->Type(timeout, "601");
  browser->ClickOn("#settings-save");
  EXPECT_TRUE(browser->WaitUntil([] {
    return browser->TextOf("#settings-error").find("1 到 600 之间") != std::string::npos;
  })) << browser->TextOf("#settings-error");
  EXPECT_EQ(fileText(dir->Path() / "config.toml"), before);

  browser->Type(timeout, "45");
  browser->ClickOn("#settings-save");
  EXPECT_TRUE(browser->WaitUntil([] {
    return rowWith(".setting", "已修改，重启后生效").has_value();
  })) << browser->TextOf("#settings-error");
  EXPECT_THAT(rows(".setting[data-key=\"http.timeout\"]"), Contains(HasSubstr("重启后生效")));
  const std::string after = fileText(dir->Path() / "config.toml");
  EXPECT_THAT(after, HasSubstr("[http]\ntimeout = 45\n"));
  EXPECT_THAT(after, HasSubstr("# the browser test's bot\n"));
  EXPECT_THAT(after, HasSubstr("password = \"" + std::string(kPassword) + "\""))
      << "an untouched secret is kept";
  EXPECT_EQ(browser->Property(browser->Element(timeout), "value"), "45");
  EXPECT_THAT(everything(), Not(HasSubstr(kPassword)));

  // Back as it was: the value the bot runs with is no longer marked.
  browser->Type(timeout, "30");
  browser->ClickOn("#settings-save");
  EXPECT_TRUE(browser->WaitUntil([] { return !rowWith(".setting", "已修改，重启后生效"); }));
  EXPECT_THAT(fileText(dir->Path() / "config.toml"), HasSubstr("[http]\ntimeout = 30\n"));
}

// The restart from the settings page: asked first, shown while it happens,
// and the bot that comes back (the same process, started again) runs with
// the saved value: a song request goes to the newly set service. Then the
// value is put back the same way.
TEST_F(Console, RestartFromTheSettingsPageTakesTheSavedValue) {
  HttpServer other;
  other.Route("/api/search/pc",
              HttpReply{200,
                        {{"Content-Type", "application/json"}},
                        R"({"result":{"songs":[{"id":186017,"name":"七里香",)"
                        R"("artists":[{"name":"周杰伦"}],"album":{"blurPicUrl":""}}]}})"});
  const std::string field = "#setting-music-netease_host";
  // Saves host as the service's address, restarts from the page and signs
  // in to the bot started again.
  const auto saveAndRestart = [&](const std::string& host) {
    signedIn();
    show("settings");
    ASSERT_TRUE(browser->WaitUntil([&] { return browser->Find(field).has_value(); }))
        << browser->TextOf("#settings-error");
    ASSERT_TRUE(shown("#settings-restart")) << "no restart offered";
    browser->Type(field, host);
    browser->ClickOn("#settings-save");
    ASSERT_TRUE(browser->WaitUntil([] {
      return rowWith(".setting[data-key=\"music.netease_host\"]", "重启后生效").has_value();
    })) << browser->TextOf("#settings-error");
    sim->ClearActions();
    browser->Click(browser->Element("#settings-restart"));
    ASSERT_TRUE(browser->WaitUntil([] { return browser->AlertText().has_value(); }))
        << "the restart did not ask first";
    EXPECT_THAT(*browser->AlertText(), HasSubstr("重启机器人"));
    browser->AcceptAlert();
    EXPECT_TRUE(browser->WaitUntil([] { return shown("#restarting"); }, 5s))
        << "the restart is not shown";
    // The bot started again connects to the OneBot side anew, and the page
    // finds it by itself: its sessions are gone, so it asks to sign in.
    ASSERT_TRUE(sim->NextAction("get_login_info", 30s)) << "the bot did not come back";
    ASSERT_TRUE(browser->WaitUntil([] { return shown("#password"); }, 30s))
        << "the page did not find the bot again: " << browser->TextOf("#restarting-text");
    EXPECT_FALSE(shown("#restarting"));
    EXPECT_EQ(bot->Wait(0ms), std::nullopt) << "the process ended";
    signedIn();
    show("settings");
    ASSERT_TRUE(browser->WaitUntil([&] { return browser->Find(field).has_value(); }));
    EXPECT_EQ(browser->Property(browser->Element(field), "value"), host);
    EXPECT_FALSE(rowWith(".setting[data-key=\"music.netease_host\"]", "重启后生效").has_value())
        << "the value the bot runs with is still marked as waiting";
  };
  const std::string before = fileText(dir->Path() / "config.toml");
  const std::string songHost = "127.0.0.1:" + std::to_string(songs->Port());
  saveAndRestart("127.0.0.1:" + std::to_string(other.Port()));
  sandboxSay("网易点歌晴天");
  EXPECT_TRUE(browser->WaitForText("#sandbox-log .card-music .card-title", "七里香"))
      << ::testing::PrintToString(rows("#sandbox-log .sandbox-msg"));
  EXPECT_FALSE(other.Requests("/api/search/pc").empty());
  EXPECT_THAT(bot->Stderr(), HasSubstr("console: restarting the bot to take the saved settings"));

  saveAndRestart(songHost);
  EXPECT_EQ(fileText(dir->Path() / "config.toml"), before);
}

// Tabs left open give their live stream up once hidden, so many tabs do not
// use up the browser's connections to the console: the last of eight still
// loads.
TEST_F(Console, ManyTabsStillLoad) {
  signedIn();
  const std::string first = browser->CurrentTab();
  std::vector<std::string> tabs;
  for (int i = 0; i < 8; ++i) {
    tabs.push_back(browser->NewTab());
    browser->SwitchToTab(tabs.back());
    browser->Navigate(url());
    EXPECT_TRUE(browser->WaitForText("#status-state", "已连接", 5s)) << "tab " << i + 1;
  }
  for (auto it = tabs.rbegin(); it != tabs.rend(); ++it) {
    browser->SwitchToTab(*it);
    browser->CloseTab();
  }
  browser->SwitchToTab(first);
  EXPECT_TRUE(browser->WaitUntil([] { return browser->Execute("return window.vantleStreaming();") == true; }))
      << "the shown tab listens again";
}

}  // namespace
}  // namespace vantle::testing
