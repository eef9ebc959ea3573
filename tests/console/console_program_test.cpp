// The console in the real program: its start-up checks, and no secret of
// the settings in any answer or log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "console/client.h"
#include "support/free_port.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::Answer;
using vantle::testing::ConsoleClient;
using vantle::testing::FreePort;
using vantle::testing::Process;
using vantle::testing::TempDir;

TEST(ConsoleProgram, AListenItCannotUseEndsTheProgramWithStatus2) {
  struct Case {
    std::string listen, line;
  } cases[] = {
      {"0.0.0.0:18080", "console: a password is required to listen on 0.0.0.0:18080"},
      {"127.0.0.1:http", "console: listen must be an address and a port"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    dir.Write("config.toml",
              "[onebot]\nurl = \"ws://127.0.0.1:1/\"\n[console]\nlisten = \"" + k.listen + "\"\n");
    Process bot(VANTLE_PROGRAM, {}, dir.Path());
    EXPECT_EQ(bot.Wait(10s), 2) << k.listen;
    EXPECT_THAT(bot.Stderr(), HasSubstr(k.line));
    // Before anything else starts: no banner.
    EXPECT_EQ(bot.Stdout(), "") << k.listen;
  }
}

TEST(ConsoleProgram, NoAnswerAndNoLogLineHoldsASecret) {
  const std::string password = "pw-Marmot-90417";
  const std::string token = "tok-Heron-33871";
  const std::string cookie = "ck-Ibex-55102";
  const unsigned short port = FreePort();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"ws://127.0.0.1:1/\"\naccess_token = \"" + token +
                               "\"\n[music]\nkuwo_cookie = \"" + cookie +
                               "\"\n[console]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                               "\"\npassword = \"" + password + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ConsoleClient c(port);
  Answer first;
  for (int i = 0; i < 2000 && first.Status == 0 && !bot.Wait(0ms); ++i) {
    std::this_thread::sleep_for(10ms);
    try {
      first = c.Send("GET", "/");
    } catch (const std::exception&) {
    }
  }
  ASSERT_EQ(first.Status, 200) << bot.Stderr();

  std::vector<Answer> answers = {first};
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  std::map<std::string, std::string> headers = {}) {
    answers.push_back(c.Send(method, target, body, headers));
    return answers.back();
  };
  send("GET", "/api/session", "");
  send("POST", "/api/signin", R"({"password":"pw-Marmot-9041"})");
  Answer in = send("POST", "/api/signin", json{{"password", password}}.dump());
  ASSERT_EQ(in.Status, 200);
  c.TakeCookie(in);
  std::string csrf = json::parse(in.Body())["csrf"];
  send("GET", "/api/session", "");
  send("GET", "/metrics", "", {{"Authorization", "Bearer " + password}});
  send("GET", "/metrics", "");
  // The parts behind the pages, whichever this build has.
  for (std::string path : {"/api/status", "/api/log", "/api/learned", "/api/reminders",
                           "/api/switches", "/api/sandbox", "/api/settings"}) {
    send("GET", path, "");
  }
  send("POST", "/api/nope", "{}", {{"X-CSRF-Token", csrf}});
  send("GET", "/nope", "");

  for (const auto& a : answers) {
    std::ostringstream whole;
    whole << a.Message;
    for (const std::string& secret : {password, token, cookie}) {
      EXPECT_THAT(whole.str(), Not(HasSubstr(secret)));
    }
  }
  bot.Kill();
  for (const std::string& secret : {password, token, cookie}) {
    EXPECT_THAT(bot.Stderr(), Not(HasSubstr(secret)));
    EXPECT_THAT(bot.Stdout(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(bot.Stderr(), HasSubstr("console: a failed sign-in from 127.0.0.1"));
}

}  // namespace
