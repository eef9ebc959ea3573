// The settings of the web lookups as the program reads them: a value of the
// wrong type or a refused one stops it at start with one line and status 2,
// and no secret is ever quoted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::Process;
using vantle::testing::TempDir;

TEST(WebLookupSettings, AWrongValueStopsTheProgramWithOneLine) {
  struct Case {
    std::string file;
    std::string names;  // what the line must name
  };
  const std::vector<Case> cases = {
      {"[github]\napi_url = true\n", "api_url"},
      {"[github]\npreview_url = \"ftp://pictures\"\n", "preview_url"},
      {"[random_image]\nurl = 5\n", "url"},
      {"[random_image]\nurl = \"ftp://x\"\n", "url"},
      {"[shindan]\nbase_url = \"shindan.test/\"\n", "base_url"},
      {"[shindan]\ntoken = 7\n", "token"},
      {"[shindan]\ncookie = [\"session=s3cr3t-cookie\"]\n", "cookie"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.toml", c.file);
    Process bot(VANTLE_PROGRAM, {"20001"}, dir.Path());
    EXPECT_EQ(bot.Wait(10s), 2) << c.file;
    const std::string err = bot.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(c.names)) << c.file;
    EXPECT_THAT(bot.Stdout() + err, Not(HasSubstr("s3cr3t"))) << c.file;
  }
}

}  // namespace
