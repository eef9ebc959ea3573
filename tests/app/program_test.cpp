// The program as users meet it: the help menu through the real client and
// the simulator, and the executable itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"
#include "vantle/async.h"
#include "vantle/bot.h"
#include "vantle/driver/websocket.h"
#include "vantle/message/message.h"

namespace vantle::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantle::testing::Process;
using vantle::testing::TempDir;

constexpr int64_t kGroup = 100001;
constexpr int64_t kMember = 20003;

std::string sentText(const onebot_sim::Action& action) {
  return message::ParseMessageValue(action.Params["message"]).ExtractPlainText();
}

// One engine per process: Run stores the running configuration, so the
// suite connects once and its tests share the connection.
class HelpMenu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new onebot_sim::Server();
    sim->Start();
    driver::WSClientTimeouts timeouts;
    timeouts.Redial = 50ms;
    client = std::make_shared<driver::WSClient>(sim->Url(), "", timeouts);
    Config config;
    config.NickName = {"棠棠", "MEPO", "mepo", "梅波", "メポ"};
    config.CommandPrefix = "/";
    config.Driver = {client};
    // Registered before the loop dials, so that no event meets the list
    // while it grows (the program runs the loop only after both).
    RegisterHelp();
    loop::EnsureRunning();
    vantle::Run(config);
    ASSERT_TRUE(sim->NextAction("get_login_info", 5s));
  }
  static void TearDownTestSuite() {
    client->Stop();
    delete sim;
  }
  void SetUp() override { sim->ClearActions(); }

  // The next message the bot sent, with nothing else sent before it.
  std::optional<onebot_sim::Action> nextSend(std::chrono::milliseconds limit = 3s) {
    auto a = sim->NextAction(limit);
    if (a) {
      EXPECT_THAT(a->Name, ::testing::StartsWith("send_"));
    }
    return a;
  }

  static onebot_sim::Server* sim;
  static std::shared_ptr<driver::WSClient> client;
};
onebot_sim::Server* HelpMenu::sim = nullptr;
std::shared_ptr<driver::WSClient> HelpMenu::client;

TEST_F(HelpMenu, AnswersInAGroupOnlyWhenAddressed) {
  sim->GroupMessage(kGroup, kMember, "help");
  sim->GroupMessage(kGroup, kMember, "help please");
  EXPECT_EQ(sim->NextAction(300ms), std::nullopt);

  for (const char* text : {"棠棠 help", "棠棠help", "MEPO 菜单", "[CQ:at,qq=10000] 帮助",
                           "[CQ:at,qq=10000] /help", "メポ .help"}) {
    sim->GroupMessage(kGroup, kMember, text);
    auto sent = nextSend();
    ASSERT_TRUE(sent) << text;
    EXPECT_EQ(sent->Name, "send_group_msg") << text;
    EXPECT_EQ(sent->Params["group_id"], kGroup) << text;
    EXPECT_EQ(sentText(*sent), HelpText()) << text;
  }
  // A mention of someone else is not addressed to the bot.
  sim->GroupMessage(kGroup, kMember, "[CQ:at,qq=20001] help");
  EXPECT_EQ(sim->NextAction(300ms), std::nullopt);
}

TEST_F(HelpMenu, AnswersInPrivateChats) {
  sim->PrivateMessage(20001, "菜单");
  auto sent = nextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, "send_private_msg");
  EXPECT_EQ(sent->Params["user_id"], 20001);
  EXPECT_EQ(sentText(*sent), HelpText());
}

TEST_F(HelpMenu, BadFramesLeaveTheBotAnswering) {
  std::string huge = "[CQ:at,qq=10000] " + std::string(1 << 20, 'x');
  sim->PushText("{not json");
  sim->PushText("[1,2,3]");
  sim->PushText("42");
  sim->PushText("");
  sim->PushText(
      R"({"post_type":"message","message_type":"private","user_id":20001,"message":"\ud800 help","sender":{"user_id":20001}})");
  sim->PushBinary(
      R"({"post_type":"message","message_type":"private","user_id":20001,"message":"help","sender":{"user_id":20001}})");
  sim->GroupMessage(kGroup, kMember, huge);
  EXPECT_EQ(sim->NextAction(300ms), std::nullopt);
  sim->PrivateMessage(20001, "help");
  auto sent = nextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sentText(*sent), HelpText());
  EXPECT_EQ(sim->NextAction(200ms), std::nullopt);
}

// A frame that is refused is told in one warning line; text after the
// value makes a frame no JSON at all.
TEST_F(HelpMenu, RefusedFramesAreToldAndTextAfterTheValueIsRefused) {
  const std::string help =
      R"({"post_type":"message","message_type":"private","user_id":20001,"message":"help",)"
      R"("sender":{"user_id":20001}})";
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    std::string line;  // the one warning, or none when empty
  } cases[] = {
      {"nested 65 deep", help.substr(0, help.size() - 1) + R"(,"x":)" + std::string(64, '[') +
                             std::string(64, ']') + "}",
       false, "bytes was refused: it is nested deeper than 64"},
      {"binary", help, true, "[WARNING]: a binary frame of " + std::to_string(help.size()) +
                                 " bytes was dropped"},
      {"a byte 0 and text after the value", help + std::string(1, '\0') + "garbage", false,
       "[WARNING]: a frame of " + std::to_string(help.size() + 8) +
           R"( bytes was refused: it is not JSON: "{\x22post_type\x22:\x22message\x22,\x22message_type\x22:\x22p…")"},
      {"text after the value", help + " garbage", false, "bytes was refused: it is not JSON"},
      {"a second value", help + help, false, "bytes was refused: it is not JSON"},
      {"empty", "", false, R"([WARNING]: a frame of 0 bytes was refused: it is not JSON: "")"},
      // Shown escaped and cut: a frame cannot forge a line of its own.
      {"not JSON at all", "\x01\n[vantle][ERROR]: \"你好\\" + std::string(1 << 20, 'x'), false,
       "[WARNING]: a frame of " + std::to_string(27 + (1 << 20)) +
           R"( bytes was refused: it is not JSON: "\x01\x0a[vantle][ERROR]: \x22你好\x5cxxxxxxxxxxxxx…")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::testing::LogCapture log;
    if (c.binary) {
      sim->PushBinary(c.frame);
    } else {
      sim->PushText(c.frame);
    }
    EXPECT_EQ(sim->NextAction(300ms), std::nullopt) << "the frame was not read as a help";
    if (c.line.empty()) continue;
    auto lines = log.Matching("[WARNING]: ");
    ASSERT_THAT(lines, ::testing::SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr(c.line));
  }
  sim->PrivateMessage(20001, "help");
  auto sent = nextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sentText(*sent), HelpText());
}

// A group event whose message is millions of segments: under the frame
// limit it is handled with its first segments and one warning; over it, the
// frame costs the connection. Either way the next help is answered.
TEST_F(HelpMenu, AMessageOfMillionsOfSegmentsIsCappedOrRefused) {
  vantle::testing::LogCapture log;
  auto frame = [](std::size_t segments, const std::string& segment) {
    std::string f =
        R"({"time":1,"self_id":10000,"post_type":"message","message_type":"group","sub_type":"normal",)"
        R"("message_id":5,"group_id":100001,"user_id":20003,"raw_message":"help",)"
        R"("sender":{"user_id":20003,"nickname":"m"},"message":[{"type":"at","data":{"qq":"10000"}},)"
        R"({"type":"text","data":{"text":"help"}})";
    f.reserve(f.size() + (segment.size() + 1) * segments + 2);
    for (std::size_t i = 0; i < segments; ++i) f += "," + segment;
    return f + "]}";
  };
  // 3 MB of empty texts after the mention and "help": it is answered.
  sim->PushText(frame(90'000, R"({"type":"text","data":{"text":""}})"));
  auto sent = nextSend(10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Params["group_id"], kGroup);
  EXPECT_EQ(sentText(*sent), HelpText());
  EXPECT_THAT(log.Matching("[WARNING]: a message of more than 5000 segments: 85002 segments"),
              ::testing::SizeIs(1));

  // 16.6 MB, as once measured at 870 MB resident: refused with the
  // connection, which is dialled again.
  sim->PushText(frame(8'300'000, "0"));
  ASSERT_TRUE(sim->NextAction("get_login_info", 10s));
  EXPECT_THAT(log.Matching("[WARNING]: Websocket服务器连接断开..."), ::testing::SizeIs(1));
  sim->PrivateMessage(20001, "help");
  sent = nextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sentText(*sent), HelpText());
}

// A text frame that is not UTF-8 fails the connection, as the websocket
// protocol requires; the bot dials again and goes on answering.
TEST_F(HelpMenu, ATextFrameThatIsNotUtf8CostsOnlyTheConnection) {
  sim->PushText(
      R"({"post_type":"message","message_type":"private","user_id":20001,"message":"help )"
      "\xff\xfe"
      R"(","sender":{"user_id":20001}})");
  ASSERT_TRUE(sim->NextAction("get_login_info", 5s));
  sim->PrivateMessage(20001, "help");
  auto sent = nextSend();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sentText(*sent), HelpText());
}

TEST(Banner, IsTheFixedTextBetweenRules) {
  EXPECT_EQ(Banner(),
            "\n====================[Vantle-Plugin]====================\n"
            "* OneBot + Vantle\n"
            "* Version 1.0.3 - 2021-05-02 18:50:40.5489203 +0800 CST\n"
            "* 说明: 通过 OneBot v11 实现收发消息的QQ机器人\n"
            "* Project: Vantle (README.md)\n"
            "========================================================\n");
  EXPECT_EQ(HelpText(),
            "* OneBot + Vantle \n"
            "* Version 1.0.3 - 2021-05-02 18:50:40.5489203 +0800 CST\n"
            "* 说明: 通过 OneBot v11 实现收发消息的QQ机器人 \n"
            "* Project: Vantle (README.md)");
}

// Polls the file-backed output of a child until it holds text.
bool waitForOutput(Process& p, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (p.Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Program, PrintsTheBannerAndKeepsDiallingWithoutOneBot) {
  onebot_sim::Server down;
  down.Start();
  uint16_t port = down.Port();
  down.Stop();  // a port known to be free, with nobody listening
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"ws://127.0.0.1:" + std::to_string(port) + "/\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(waitForOutput(bot, "时出现错误: ", 10s)) << bot.Stderr();
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);  // still running
  EXPECT_EQ(bot.Stdout(), Banner());
  EXPECT_THAT(bot.Stderr(), ::testing::StartsWith("[vantle]["));
  EXPECT_THAT(bot.Stderr(), HasSubstr("][INFO]: 开始尝试连接到Websocket服务器: ws://127.0.0.1:" +
                                      std::to_string(port) + "/ \n"));
}

TEST(Program, ConnectsWithTheTokenAndNeverShowsIt) {
  onebot_sim::Server sim;
  sim.SetAccessToken("tok-4f9a1c");
  sim.Start();
  TempDir dir;
  dir.Write("config.toml",
            "[onebot]\nurl = \"" + sim.Url() + "\"\naccess_token = \"tok-4f9a1c\"\n");
  Process bot(VANTLE_PROGRAM, {"123456", "654321"}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  EXPECT_EQ(sim.Handshakes().back().Header("Authorization"), "Bearer tok-4f9a1c");
  ASSERT_TRUE(waitForOutput(bot, "成功", 5s));
  sim.PrivateMessage(20001, "help");
  auto sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(sentText(*sent), HelpText());
  bot.Kill();
  EXPECT_THAT(bot.Stdout() + bot.Stderr(), ::testing::Not(HasSubstr("tok-4f9a1c")));
}

// The bot listens, dialling nothing, and an implementation that dials it
// with the token is answered; the token is never shown.
TEST(Program, ListensForAnImplementationThatDialsIt) {
  const unsigned short port = vantle::testing::FreePort();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = []\nlisten = \"127.0.0.1:" + std::to_string(port) +
                               "\"\naccess_token = \"tok-77c2\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(waitForOutput(bot, "等待连接", 10s)) << bot.Stderr();
  onebot_sim::Server sim;
  sim.Start();
  onebot_sim::ReverseDial dial;
  dial.Url = "ws://127.0.0.1:" + std::to_string(port) + "/onebot/v11/ws";
  dial.Token = "tok-77c2";
  ASSERT_EQ(sim.Dial(dial), 101) << bot.Stderr();
  sim.PrivateMessage(20001, "help");
  auto sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(sentText(*sent), HelpText());
  bot.Kill();
  EXPECT_THAT(bot.Stderr(), Not(HasSubstr("开始尝试连接")));  // dialled nothing
  EXPECT_THAT(bot.Stdout() + bot.Stderr(), Not(HasSubstr("tok-77c2")));
}

// The user information of the address (a password) is never logged, on a
// failed dial or a successful one.
TEST(Program, LogsTheAddressWithoutItsPassword) {
  onebot_sim::Server sim;
  sim.Start();
  onebot_sim::Server down;
  down.Start();
  const std::string downPort = std::to_string(down.Port());
  down.Stop();
  const std::string up = sim.Url().substr(std::string("ws://").size());
  for (const std::string& hostPort : {up, "127.0.0.1:" + downPort + "/"}) {
    TempDir dir;
    dir.Write("config.toml", "[onebot]\nurl = \"ws://bot:pw-7e1d9@" + hostPort + "\"\n");
    Process bot(VANTLE_PROGRAM, {}, dir.Path());
    const bool dialsUp = hostPort == up;
    ASSERT_TRUE(waitForOutput(bot, dialsUp ? " 成功 \n" : "时出现错误: ", 10s)) << bot.Stderr();
    bot.Kill();
    EXPECT_THAT(bot.Stderr(), HasSubstr("开始尝试连接到Websocket服务器: ws://" + hostPort));
    EXPECT_THAT(bot.Stdout() + bot.Stderr(), ::testing::Not(HasSubstr("pw-7e1d9")));
  }
}

// A service manager's stop in the middle of a burst of teaches: every
// answer the bot confirmed is in the store, the OneBot side sees a close
// frame, and the status is 0.
TEST(Program, StopsInOrderOnSigterm) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  ASSERT_TRUE(waitForOutput(bot, "成功", 5s));

  // One teacher per pair, so that each confirmation names its pair.
  constexpr int kTeaches = 300;
  constexpr int64_t kFirstUser = 30000;
  for (int i = 0; i < kTeaches; ++i) {
    sim.PrivateMessage(kFirstUser + i, "我问q" + std::to_string(i) + "你答a" + std::to_string(i));
  }
  std::vector<int64_t> confirmed;
  auto collect = [&](std::chrono::milliseconds limit) {
    while (auto a = sim.NextAction("send_private_msg", limit)) {
      EXPECT_EQ(sentText(*a), "好的我记住了~");
      confirmed.push_back(a->Params["user_id"].get<int64_t>());
      if (confirmed.size() == 20) return;
    }
  };
  collect(5s);
  ASSERT_EQ(confirmed.size(), 20u) << bot.Stderr();
  bot.Signal(SIGTERM);
  auto status = bot.Wait(10s);
  collect(500ms);
  while (auto a = sim.NextAction("send_private_msg", 0ms)) {
    confirmed.push_back(a->Params["user_id"].get<int64_t>());
  }
  ASSERT_EQ(status, 0) << bot.Stderr();

  std::ifstream in(dir.Path() / "data/chat/user.json");
  nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  for (int64_t user : confirmed) {
    std::string i = std::to_string(user - kFirstUser);
    EXPECT_EQ(stored[std::to_string(user)]["q" + i], "a" + i) << user;
  }
  EXPECT_THAT(sim.CloseCodes(), ::testing::ElementsAre(1000));
  EXPECT_THAT(bot.Stderr(), HasSubstr("stopping on "));
  EXPECT_THAT(bot.Stderr(), ::testing::Not(HasSubstr("连接断开")));
}

// Under a file-size limit with its signal at the default, a save that would
// pass the limit is refused as on a full disk: the bot stays, the user is
// told, the store keeps what it had and no temporary file is left.
TEST(Program, ASaveBeyondTheFileSizeLimitIsRefusedAndTheBotStays) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  constexpr rlim_t kLimit = 16u << 10;
  Process bot(VANTLE_PROGRAM, {}, dir.Path(), kLimit);
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  constexpr int64_t kUser = 20001;
  sim.PrivateMessage(kUser, "我问q1你答a1");
  auto sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(sentText(*sent), "好的我记住了~");

  sim.PrivateMessage(kUser, "我问q2你答" + std::string(kLimit, 'a'));
  sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << "status " << bot.Wait(1s).value_or(-1);
  EXPECT_EQ(sentText(*sent), "ERROR: 保存失败: " + std::string(std::strerror(EFBIG)));
  sim.PrivateMessage(kUser, "help");
  sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sentText(*sent), HelpText());
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);  // still running

  std::ifstream in(dir.Path() / "data/chat/user.json");
  nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"20001": {"q1": "a1"}})"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "data/chat")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp")));
  }
}

// A save cut short by kill -9 or a power cut leaves its temporary beside the
// store; the next start removes those, one line each, and nothing else.
TEST(Program, StartRemovesTheTemporariesOfInterruptedSaves) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  for (const char* sub : {"data/chat/image", "data/manager"}) {
    std::filesystem::create_directories(dir.Path() / sub);
  }
  dir.Write("data/chat/user.json", R"({"20001":{"q1":"a1"}})");
  const std::vector<std::string> left = {
      "data/chat/user.json.tmp-4242-0", "data/chat/group.json.tmp-1-17",
      "data/switches.json.tmp-99-3",    "data/manager/timers.pb.tmp-12345-2",
      "data/chat/image/0a1b.png.tmp-7-0",
  };
  const std::vector<std::string> kept = {
      "data/chat/user.json",          "data/chat/user.json.tmp-4242",
      "data/chat/user.json.tmp-a-1",  "data/chat/user.json.tmp-1-2.bak",
      "data/chat/notes.txt.tmp-1-2",  "data/chat/user.json.damaged-20240101-000000",
      "data/chat/image/0a1b.png",     "data/chat/image/.tmp-1-2",
  };
  for (const auto& name : left) dir.Write(name, std::string(1000, 'x'));
  for (const auto& name : kept) {
    if (name != "data/chat/user.json") dir.Write(name, "keep");
  }
  std::filesystem::create_directories(dir.Path() / "data/chat/char.json.tmp-5-5");

  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  // The reminders load a second after start.
  ASSERT_TRUE(waitForOutput(bot, "timers.pb.tmp-12345-2, left by", 10s)) << bot.Stderr();
  for (const auto& name : left) {
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / name)) << name;
    // Named as the store names its file (the switches relative to the
    // working directory).
    const std::string err = bot.Stderr();
    const auto at = err.find(name + ", left by an interrupted save");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string line = err.substr(err.rfind('\n', at) + 1, at - err.rfind('\n', at));
    EXPECT_THAT(line, HasSubstr("][WARNING]: removed ")) << line;
  }
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.Path() / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "data/chat/char.json.tmp-5-5"));
  std::size_t lines = 0;
  for (auto p = bot.Stderr().find("left by an interrupted save"); p != std::string::npos;
       p = bot.Stderr().find("left by an interrupted save", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, left.size());

  // The store itself was read as it was.
  sim.PrivateMessage(20001, "q1");
  auto sent = sim.NextAction("send_private_msg", 10s);
  ASSERT_TRUE(sent) << bot.Stderr();
  EXPECT_EQ(sentText(*sent), "a1");
}

// The idle limit comes from the settings file: a server that falls silent
// is given up after it and dialled again.
TEST(Program, GivesUpASilentServerAfterTheIdleLimitOfItsSettings) {
  vantle::testing::LoopbackServer silent([](vantle::testing::LoopbackServer::Socket& socket) {
    boost::beast::websocket::stream<vantle::testing::LoopbackServer::Socket&> ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
  });
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + silent.Url() + "\"\nidle_timeout = 1\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(waitForOutput(bot, "成功", 10s)) << bot.Stderr();
  EXPECT_TRUE(waitForOutput(bot, "[WARNING]: Websocket服务器连接断开...", 1s + 3s)) << bot.Stderr();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  auto connections = [&] {
    std::string err = bot.Stderr();
    int n = 0;
    for (auto p = err.find(" 成功 \n"); p != std::string::npos; p = err.find(" 成功 \n", p + 1))
      ++n;
    return n;
  };
  while (connections() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connections(), 2) << bot.Stderr();
}

// Stopped before OneBot ever answered, the program still ends at once.
TEST(Program, StopsOnSigintWhileDialling) {
  onebot_sim::Server down;
  down.Start();
  uint16_t port = down.Port();
  down.Stop();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"ws://127.0.0.1:" + std::to_string(port) + "/\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(waitForOutput(bot, "时出现错误: ", 10s)) << bot.Stderr();
  bot.Signal(SIGINT);
  EXPECT_EQ(bot.Wait(5s), 0) << bot.Stderr();
}

// The libraries of the process, as its memory map names them.
std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

// OpenSSL costs 1.7 MB resident on the board; a bot on a ws:// address that
// has answered does not map it, nor the module that speaks TLS.
TEST(Program, AnIdleBotOnAPlainAddressMapsNoTlsLibrary) {
  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  ASSERT_TRUE(sim.NextAction("get_login_info", 10s)) << bot.Stderr();
  sim.PrivateMessage(20001, "help");
  ASSERT_TRUE(sim.NextAction("send_private_msg", 10s)) << bot.Stderr();
  const std::string maps = mappedFiles(bot.Pid());
  ASSERT_THAT(maps, HasSubstr("libc.so"));  // the map was read
  EXPECT_THAT(maps, ::testing::Not(HasSubstr("libssl")));
  EXPECT_THAT(maps, ::testing::Not(HasSubstr("libcrypto")));
  EXPECT_THAT(maps, ::testing::Not(HasSubstr("vantle_tls")));
}

// Without its TLS module the program still runs: each wss:// dial fails
// with the reason, and the dialling goes on.
TEST(Program, AWssDialWithoutTheTlsModuleFailsAndTheBotKeepsDialling) {
  TempDir dir;
  const auto program = dir.Path() / "vantle";
  std::filesystem::copy_file(VANTLE_PROGRAM, program);
  dir.Write("config.toml", "[onebot]\nurl = \"wss://127.0.0.1:9/\"\n");
  Process bot(program.string(), {}, dir.Path());
  const std::string failed = "时出现错误: tls: the TLS module cannot be loaded";
  ASSERT_TRUE(waitForOutput(bot, failed, 10s)) << bot.Stderr();
  EXPECT_THAT(bot.Stderr(), HasSubstr("tls: cannot load the TLS module; "));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bot.Stderr().rfind(failed) == bot.Stderr().find(failed) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(bot.Stderr().rfind(failed), bot.Stderr().find(failed)) << "dialled once only";
  EXPECT_EQ(bot.Wait(0ms), std::nullopt);  // still running
}

}  // namespace
}  // namespace vantle::app
