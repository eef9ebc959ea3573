// The console's ring of the last log lines: its bounds, its filters, and the
// lines of the real log reaching it once the console starts.
#include "console/log_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/pages.h"
#include "support/on_loop.h"
#include "vantle/log.h"

namespace vantle::console {
namespace {

// Feeds lines to a ring by hand and checks what its queries return, then sends lines through the
// real log and reads them back with the log route's handler. One helper builds lines with a
// trailing space and newline, the other flattens a result to level and line, so a whole answer
// compares at once. In the route test the page routes must be added before the lines are logged.
std::string lineAt(const char* level, const std::string& text) {
  return "[vantle][2026-12-26 10:00:00][" + std::string(level) + "]: " + text + " \n";
}

std::vector<std::string> texts(const nlohmann::json& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(l["level"].get<std::string>() + " " + l["line"].get<std::string>());
  return out;
}

TEST(LogRing, KeepsTheLastLinesWithinItsCountAndItsBytes) {
  // The byte bound of 1 MiB is far off, so the count decides: of n0 to n4 the last three stay.
  LogRing byCount(3, 1 << 20);
  for (int i = 0; i < 5; ++i) byCount.Line(lineAt("INFO", "n" + std::to_string(i)));
  nlohmann::json kept = byCount.Query(std::nullopt, "", 100);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["line"], "[vantle][2026-12-26 10:00:00][INFO]: n2 ");  // newline dropped
  EXPECT_EQ(kept[2]["line"], "[vantle][2026-12-26 10:00:00][INFO]: n4 ");

  // The size of a line as kept, without its newline. Twice that plus one byte leaves room for two
  // lines but not a third; the numbers are single digits, so the five lines are equally long.
  const std::size_t one = lineAt("INFO", "n0").size() - 1;
  LogRing byBytes(100, 2 * one + 1);
  for (int i = 0; i < 5; ++i) byBytes.Line(lineAt("INFO", "n" + std::to_string(i)));
  kept = byBytes.Query(std::nullopt, "", 100);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[1]["line"].get<std::string>().find("n4"), std::string::npos);

  // A line bigger than the ring keeps its start, and alone.
  byBytes.Line(std::string(10 * one, 'x'));
  kept = byBytes.Query(std::nullopt, "", 100);
  ASSERT_EQ(kept.size(), 1u);
  // Cut to exactly the byte bound, with the earlier lines pushed out.
  EXPECT_EQ(kept[0]["line"].get<std::string>().size(), 2 * one + 1);
}

TEST(LogRing, FiltersByLeastLevelTextAndLimit) {
  LogRing ring;
  ring.Line(lineAt("DEBUG", "frame a"));
  ring.Line(lineAt("INFO", "connected b"));
  ring.Line(lineAt("WARNING", "slow a"));
  ring.Line(lineAt("ERROR", "not saved a"));
  // Has no level tag; the first case shows that it counts as INFO.
  ring.Line("a line in no form");
  // Results run from oldest to newest, and a limit of 2 keeps the newest two. The text " a " finds
  // "frame a " through the trailing space the helper adds, but not the last line, which starts
  // with its "a". In the last case the text matches a DEBUG line that the level rules out.
  struct Case {
    std::optional<log::Level> min;
    std::string text;
    std::size_t limit;
    std::vector<std::string> want;
  } const cases[] = {
      {std::nullopt,
       "",
       2,
       {"ERROR [vantle][2026-12-26 10:00:00][ERROR]: not saved a ", "INFO a line in no form"}},
      {log::Level::kWarning,
       "",
       100,
       {"WARNING [vantle][2026-12-26 10:00:00][WARNING]: slow a ",
        "ERROR [vantle][2026-12-26 10:00:00][ERROR]: not saved a "}},
      {log::Level::kDebug,
       " a ",
       100,
       {"DEBUG [vantle][2026-12-26 10:00:00][DEBUG]: frame a ",
        "WARNING [vantle][2026-12-26 10:00:00][WARNING]: slow a ",
        "ERROR [vantle][2026-12-26 10:00:00][ERROR]: not saved a "}},
      {log::Level::kInfo,
       "connected",
       100,
       {"INFO [vantle][2026-12-26 10:00:00][INFO]: connected b "}},
      {log::Level::kError, "frame", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts(ring.Query(c.min, c.text, c.limit)), c.want);
  }
  // Case does not matter, but a shortened name gives no level.
  EXPECT_EQ(LogRing::ParseLevel("warning"), log::Level::kWarning);
  EXPECT_EQ(LogRing::ParseLevel("WARN"), std::nullopt);
}

TEST(LogRoute, ServesTheLinesOfTheLogOnceTheConsoleStarts) {
  testing::OnLoop([] { AddPageRoutes(); });
  log::Warning("console test line {}", "<b>x</b>");
  log::Info("console info line");
  // Flushed before asking, since the route can serve only lines that have reached the ring.
  log::Flush();
  auto get = [](std::map<std::string, std::string, std::less<>> query) {
    ApiRequest r;
    r.Method = "GET";
    r.Path = "/api/log";
    r.Query = std::move(query);
    return testing::RunTask<ApiReply>([&] { return GetLog(r); });
  };
  ApiReply r = get({{"level", "WARNING"}, {"text", "console test"}});
  ASSERT_EQ(r.Status, 200);
  // The INFO line logged beside it fails both the level and the text.
  ASSERT_EQ(r.Body["lines"].size(), 1u) << r.Body.dump();
  EXPECT_EQ(r.Body["lines"][0]["level"], "WARNING");
  const std::string line = r.Body["lines"][0]["line"];
  EXPECT_NE(line.find("[WARNING]: console test line <b>x</b>"), std::string::npos) << line;

  EXPECT_EQ(get({{"text", "console info line"}}).Body["lines"].size(), 1u);
  // An unknown level or a limit of 0 is refused, not ignored; 1 is the smallest limit shown to
  // work.
  EXPECT_EQ(get({{"level", "LOUD"}}).Status, 400);
  EXPECT_EQ(get({{"limit", "0"}}).Status, 400);
  EXPECT_EQ(get({{"limit", "1"}}).Body["lines"].size(), 1u);
}

}  // namespace
}  // namespace vantle::console
