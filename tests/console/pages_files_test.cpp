// The console's page files as the browser gets them: small, no inline
// script or handler, no markup built from text, and every element the
// browser tests reach.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks the console's page files as plain text read from the source tree, with no browser: their
// total size, patterns that must be absent and names that must be present. The build has to define
// VANTLE_SOURCE_DIR.
const std::filesystem::path kPages = std::filesystem::path(VANTLE_SOURCE_DIR) / "console/pages";

// A missing file reads as an empty string, so a caller that checks for absence must first check
// that it got something.
std::string read(const std::string& name) {
  std::ifstream in(kPages / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageFiles, StayUnderTheLoadBudget) {
  std::uintmax_t total = 0;
  // Counts what lies directly in the directory; the iterator does not go into subdirectories.
  for (const auto& f : std::filesystem::directory_iterator(kPages)) total += f.file_size();
  std::printf("page files: %ju bytes\n", total);
  EXPECT_LT(total, 100u * 1024);
}

TEST(PageFiles, HaveNoInlineScriptHandlerOrMarkupFromText) {
  const std::string html = read("index.html");
  const std::string js = read("app.js");
  // An empty string holds no banned pattern, so without these two checks a renamed file would
  // pass.
  ASSERT_FALSE(html.empty());
  ASSERT_FALSE(js.empty());
  // The space before "on" keeps names such as button from matching.
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)\son[a-z]+\s*=)")) << "inline event handler";
  // Matches when the first character after the tag, spaces skipped, is not "<". A tag with src
  // that closes at once passes.
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)<script[^>]*>\s*[^<\s])")) << "inline script";
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)\sstyle\s*=)")) << "inline style";
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)(src|href)\s*=\s*"(https?:)?//)"))
      << "a file from elsewhere";
  // A plain substring search, so the word fails the test even inside a comment.
  for (const char* banned :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_EQ(js.find(banned), std::string::npos) << banned;
  }
}

TEST(PageFiles, HoldEveryElementTheBrowserTestsUse) {
  const std::string html = read("index.html");
  for (const char* id : {"password",         "signin",          "signin-error",    "status-state",
                         "status-nickname",  "status-self-id",  "nav-status",      "nav-log",
                         "nav-learned",      "nav-reminders",   "nav-switches",    "nav-sandbox",
                         "page-status",      "page-log",        "page-learned",    "page-reminders",
                         "page-switches",    "page-sandbox",    "learned-kind",    "learned-owner",
                         "learned-question", "learned-answer",  "learned-add",     "learned-search",
                         "learned-list",     "learned-error",   "reminder-phrase", "reminder-group",
                         "reminder-preview", "reminder-parsed", "reminder-add",    "reminder-list",
                         "reminder-error",   "switches-table",  "sandbox-group",   "sandbox-user",
                         "sandbox-role",     "sandbox-text",    "sandbox-send",    "sandbox-log",
                         "sandbox-raw",      "sandbox-error",   "status-activity", "notice",
                         "nav-settings",     "page-settings",   "settings-form",   "settings-save",
                         "settings-error"}) {
    EXPECT_NE(html.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
  }
  const std::string js = read("app.js");
  for (const char* made : {"learned-delete", "reminder-cancel", "sandbox-msg", "card-music",
                           "card-title", "sandbox-raw", "chart-", "polyline", "empty", "setting-", "pending"}) {
    EXPECT_NE(js.find(made), std::string::npos) << made;
  }
  // The learned kinds the routes take.
  for (const char* kind : {"value=\"user\"", "value=\"group\"", "value=\"character\""}) {
    EXPECT_NE(html.find(kind), std::string::npos) << kind;
  }
}

}  // namespace
