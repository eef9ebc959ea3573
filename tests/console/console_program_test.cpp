// The console in the real program: its start-up checks, and no secret of
// the settings in any answer or log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/client.h"
#include "support/free_port.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/message/message.h"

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

// Each case gets its own directory and process. The first address is not loopback and comes
// without a password; the second has a service name where the port's number belongs. The expected
// lines are matched as substrings, so the second case holds just the beginning of a message that
// goes on with an example address.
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

// The console is a module the program opens; one it cannot use is a start
// error naming the file, before anything connects.
TEST(ConsoleProgram, AModuleItCannotUseEndsTheProgramWithStatus2) {
  const std::filesystem::path program = VANTLE_PROGRAM;
  // Two levels up from the program and down into lib: /x/bin/vantle gives
  // /x/lib/vantle/vantle_tls.so. It is a real shared library, so opening it works and the failure
  // comes from looking up the entry.
  const std::filesystem::path tlsModule =
      program.parent_path().parent_path() / "lib" / "vantle" / "vantle_tls.so";
  struct Case {
    std::string name;
    // Puts the unusable file at the path given, which must not exist yet, since copy_file refuses
    // to overwrite. The second one captures tlsModule by reference, which outlives the cases.
    std::function<void(const std::filesystem::path&)> lay;
    std::string line;
  } cases[] = {
      {"not a library",
       [](const std::filesystem::path& to) { std::ofstream(to) << "not a module\n"; },
       "file too short"},
      {"a library without the entry",
       [&](const std::filesystem::path& to) { std::filesystem::copy_file(tlsModule, to); },
       "undefined symbol: vantle_console_module"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    // A copy of the program looks beside itself first.
    const std::filesystem::path bin = dir.Path() / "bin";
    // copy_file does not create missing parents, so the directory has to come first.
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(program, bin / "vantle");
    const std::filesystem::path module = bin / "vantle_console.so";
    k.lay(module);
    dir.Write("config.toml",
              "[onebot]\nurl = \"ws://127.0.0.1:1/\"\n[console]\nlisten = \"127.0.0.1:0\"\n");
    Process bot((bin / "vantle").string(), {}, dir.Path());
    EXPECT_EQ(bot.Wait(10s), 2) << k.name;
    // The whole path in the expected line proves that the file beside the copied program was the
    // one tried. The text after it is the dynamic loader's own wording: 13 bytes are fewer than an
    // ELF header, hence "file too short".
    EXPECT_THAT(bot.Stderr(),
                HasSubstr("console: cannot load " + module.string() + ": " + k.line + " \n"))
        << k.name;
    EXPECT_EQ(bot.Stdout(), "") << k.name;
  }
}

// The module works on the program's own state: the log's lines reach its
// ring, a reply taught through it answers in chat, and the errors of the
// program's sockets read as the ones it knows.
TEST(ConsoleProgram, TheModuleSharesTheProgramsState) {
  // The simulator must be started before its Url goes into the settings, and the console's port is
  // picked beforehand because the client has to know it.
  onebot_sim::Server sim;
  sim.Start();
  const unsigned short port = FreePort();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() +
                               "\"\n[console]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                               "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  // A login query shows that the program has connected to the simulator, which the log line and
  // the chat reply below depend on.
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  ConsoleClient c(port);
  Answer session;
  // A connection refused while the console is still starting throws, leaves Status at 0 and is
  // tried again after 10 ms. The loop also ends once the program has exited, so a failed start
  // shows its stderr at once instead of after some 20 seconds.
  for (int i = 0; i < 2000 && session.Status == 0 && !bot.Wait(0ms); ++i) {
    try {
      session = c.Send("GET", "/api/session");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(session.Status, 200) << bot.Stderr();
  // No password is set, so asking for the session is enough to be signed in. The change below
  // needs both halves of it: the cookie kept here and the token from the body.
  c.TakeCookie(session);
  const std::string csrf = json::parse(session.Body())["csrf"];

  const std::string connected = "连接Websocket服务器: " + sim.Url() + " 成功";
  bool seen = false;
  // The line may reach the ring a little after the login query was seen, so the log is asked for
  // up to 500 times, 10 ms apart.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = c.Send("GET", "/api/log").Body().find(connected) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << c.Send("GET", "/api/log").Body();

  // The owner is the group that the message below is sent in, and the question is that message's
  // whole text.
  Answer taught = c.Send(
      "POST", "/api/learned",
      json{{"kind", "group"}, {"owner", 100001}, {"question", "module-q"}, {"answer", "module-a"}}
          .dump(),
      {{"X-CSRF-Token", csrf}});
  ASSERT_EQ(taught.Status, 200) << taught.Body();
  // Forgets what was sent before, so that the action awaited next is the answer to this message.
  sim.ClearActions();
  sim.GroupMessage(100001, 20003, "module-q");
  auto sent = sim.NextAction("send_group_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(vantle::message::ParseMessageValue(sent->Params["message"]).ExtractPlainText(),
            "module-a");

  const std::string host = "Host: 127.0.0.1\r\n";
  // Status 0 stands for a connection that closed without an answer, as expected where no complete
  // request was sent.
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"closed before a request", "", 0},
      {"half a request", "GET / HTTP/1.1\r\n", 0},
      {"header over its limit",
       "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"request line", "GARBAGE\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    // Sent whole and the sending side shut, so the server reads its end.
    auto socket = c.connect();
    boost::system::error_code ec;
    // Errors go to ec and are ignored: the server may answer and close before it has read
    // everything, and a throw here would hide the answer being tested.
    boost::asio::write(socket, boost::asio::buffer(k.raw), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    EXPECT_EQ(ConsoleClient::readAnswer(socket).Status, k.status) << k.name;
    EXPECT_EQ(c.Send("GET", "/").Status, 200) << "after " << k.name;
  }
  bot.Kill();
  // A connection's end is not a failure of the console's.
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr("[ERROR]"))) << bot.Stderr();
}

// The restart asked from the console: refused without the page's token and
// into a file a start would refuse (the bot would not come back), and
// otherwise the same process runs the program again with the saved value.
TEST(ConsoleProgram, RestartRunsTheProgramAgainOnlyIntoSettingsThatLoad) {
  onebot_sim::Server sim;
  sim.Start();
  const unsigned short port = FreePort();
  TempDir dir;
  const std::string settings = "[onebot]\nurl = \"" + sim.Url() +
                               "\"\n[console]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                               "\"\n[http]\n";
  // Started with a good file, which is then broken behind its back.
  dir.Write("config.toml", settings + "timeout = 30\n");
  Process bot(VANTLE_PROGRAM, {"12345"}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  ConsoleClient c(port);
  auto session = [&] {
    Answer a;
    for (int i = 0; i < 2000 && a.Status == 0 && !bot.Wait(0ms); ++i) {
      try {
        a = c.Send("GET", "/api/session");
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return a;
  };
  Answer first = session();
  ASSERT_EQ(first.Status, 200) << bot.Stderr();
  c.TakeCookie(first);
  const json was = json::parse(first.Body());
  const std::string csrf = was["csrf"];

  EXPECT_EQ(json::parse(c.Send("POST", "/api/restart", "{}").Body())["error"], "csrf");
  struct Case {
    std::string file, error, message;
  } refused[] = {
      {settings + "timeout = 601\n", "http.timeout must be from 1 to 600",
       "http.timeout 必须在 1 到 600 之间"},
      {settings + "timeout = 30\n[onebot]\nlisten = \"0.0.0.0:6700\"\n", "not valid TOML",
       "不是正确的 TOML"},
      {"[onebot]\nlisten = \"0.0.0.0:6700\"\n[console]\nlisten = \"127.0.0.1:" +
           std::to_string(port) + "\"\n",
       "onebot: an access_token is required to listen on 0.0.0.0:6700", "onebot: an access_token"},
      {"[console]\nlisten = \"0.0.0.0:" + std::to_string(port) + "\"\n",
       "console: a password is required", "必须设置控制台密码"},
  };
  for (const auto& k : refused) {
    dir.Write("config.toml", k.file);
    Answer broken = c.Send("POST", "/api/restart", "{}", {{"X-CSRF-Token", csrf}});
    EXPECT_EQ(broken.Status, 409) << k.error;
    const json why = json::parse(broken.Body());
    EXPECT_THAT(why["error"].get<std::string>(), HasSubstr("the settings do not load: "));
    EXPECT_THAT(why["error"].get<std::string>(), HasSubstr(k.error));
    EXPECT_THAT(why["message"].get<std::string>(), HasSubstr(k.message));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr("restarting")));

  dir.Write("config.toml", settings + "timeout = 45\n");
  sim.ClearActions();
  Answer asked = c.Send("POST", "/api/restart", "{}", {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(asked.Status, 202) << asked.Body();
  ASSERT_TRUE(sim.NextAction("get_login_info", 20s)) << bot.Stderr();
  Answer again;
  for (int i = 0; i < 200; ++i) {
    again = session();
    if (again.Status == 200 && json::parse(again.Body())["boot"] != was["boot"]) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(again.Status, 200);
  EXPECT_NE(json::parse(again.Body())["boot"], was["boot"]) << "not the program started again";
  EXPECT_EQ(bot.Wait(0ms), std::nullopt) << "the process ended: " << bot.Stderr();
  c.TakeCookie(again);
  // The program started again runs with the saved value.
  const json now = json::parse(c.Send("GET", "/api/settings").Body());
  for (const auto& section : now["sections"]) {
    if (section["name"] != "http") continue;
    for (const auto& key : section["keys"]) {
      if (key["name"] != "timeout") continue;
      EXPECT_EQ(key["value"], 45);
      EXPECT_EQ(key["pending"], false);
    }
  }
  EXPECT_THAT(bot.Stderr(), HasSubstr("console: restarting the bot to take the saved settings"));
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr("stopping on")));
  bot.Signal(SIGTERM);
  EXPECT_EQ(bot.Wait(10s), 0) << bot.Stderr();
}

// The secrets are made-up words with numbers, so a substring search cannot hit one by chance. Each
// is set in a different section of the settings.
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
  // Keeps every answer for the search at the end and returns a copy, so the caller's answer stays
  // valid when the vector grows.
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  std::map<std::string, std::string> headers = {}) {
    answers.push_back(c.Send(method, target, body, headers));
    return answers.back();
  };
  send("GET", "/api/session", "");
  // One digit short of the password. This failure causes the log line that the last check looks
  // for.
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
    // Streams the complete message, so the headers are searched as well as the body.
    whole << a.Message;
    for (const std::string& secret : {password, token, cookie}) {
      EXPECT_THAT(whole.str(), Not(HasSubstr(secret)));
    }
  }
  // The program is stopped before its output is searched, so no later line can escape the check.
  bot.Kill();
  for (const std::string& secret : {password, token, cookie}) {
    EXPECT_THAT(bot.Stderr(), Not(HasSubstr(secret)));
    EXPECT_THAT(bot.Stdout(), Not(HasSubstr(secret)));
  }
  // Shows that the log was really captured; without it the searches above would also pass on empty
  // output.
  EXPECT_THAT(bot.Stderr(), HasSubstr("console: a failed sign-in from 127.0.0.1"));
}

// The owner's way past a guesser in the real program: the super user asks
// the bot for a code in a private chat and signs in with it at once from a
// browser that never signed in; the code is in no log line, and the
// browser's device is kept, as a hash, in the bot's data folder.
TEST(ConsoleProgram, ASuperUsersCodeFromChatSignsInPastTheSlowing) {
  const std::string password = "pw-Wombat-26613";
  onebot_sim::Server sim;
  sim.Start();
  const unsigned short port = FreePort();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() +
                               "\"\n[console]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                               "\"\npassword = \"" + password + "\"\n");
  Process bot(VANTLE_PROGRAM, {"20001"}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  ConsoleClient guesser(port);
  Answer first;
  for (int i = 0; i < 2000 && first.Status == 0 && !bot.Wait(0ms); ++i) {
    try {
      first = guesser.Send("POST", "/api/signin", R"({"password":"guess"})");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(first.Status, 401) << bot.Stderr();
  while (guesser.Send("POST", "/api/signin", R"({"password":"guess"})").Status == 401) {
  }
  const std::string right = json{{"password", password}}.dump();
  ASSERT_EQ(ConsoleClient(port).Send("POST", "/api/signin", right).Status, 429);

  // The command is the console's, registered with it, and answers the
  // super user alone.
  sim.ClearActions();
  sim.PrivateMessage(20003, "控制台登录码");
  sim.PrivateMessage(20001, "控制台登录码");
  auto sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(sent->Params["user_id"], 20001);
  const std::string text =
      vantle::message::ParseMessageValue(sent->Params["message"]).ExtractPlainText();
  const auto at = text.find_first_of("0123456789");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string code = text.substr(at, 8);
  EXPECT_FALSE(sim.NextAction("send_private_msg", 300ms)) << "answered another user";

  ConsoleClient owner(port);
  Answer in =
      owner.Send("POST", "/api/signin", json{{"password", password}, {"code", code}}.dump());
  ASSERT_EQ(in.Status, 200) << in.Body();
  std::string device;
  for (const auto& field : in.Message) {
    std::string value(field.value());
    if (field.name() == boost::beast::http::field::set_cookie &&
        value.starts_with("vantle_device=")) {
      device = value.substr(14, value.find(';') - 14);
    }
  }
  ASSERT_FALSE(device.empty());

  const std::filesystem::path kept = dir.Path() / "data" / "console" / "devices.json";
  bool written = false;
  for (int i = 0; i < 500 && !(written = std::filesystem::exists(kept)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream file(kept);
  const std::string stored((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_THAT(stored, HasSubstr("\"hash\""));
  EXPECT_THAT(stored, Not(HasSubstr(device)));

  bot.Kill();
  EXPECT_THAT(bot.Stderr(), HasSubstr("console: a sign-in code was given to 20001"));
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr(code)));
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr(device)));
}

}  // namespace
