// The console's sandbox as its page meets it: its routes called as the
// server calls them, the real engine with the program's plugins behind
// them, and the real connection to the simulator beside it, which must hear
// nothing of the sandbox.
#include "console/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/settings.h"
#include "console/detail/table.h"
#include "console/routes.h"
#include "plugins/common/sandbox.h"
#include "plugins/control/control.h"
#include "support/bot_world.h"
#include "support/http_server.h"
#include "support/on_loop.h"
#include "support/process.h"

namespace vantle::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::kGroupA;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::RunTask;
using vantle::testing::TempDir;

// The routes as the server keeps them; entries are read back through the
// sandbox's own route, as the page reads them after a missed push.
int64_t cursor = 0;

}  // namespace

namespace {

ApiReply call(std::string method, std::string path, json body = nullptr,
              std::map<std::string, std::string, std::less<>> query = {}) {
  ApiHandler handler;
  auto& routes = detail::Routes();
  auto at = routes.find(path);
  if (at == routes.end()) return ApiReply{404, json{{"error", "no route"}}};
  auto it = at->second.find(method);
  if (it == at->second.end()) return ApiReply{405, json{{"error", "method"}}};
  handler = it->second;
  ApiRequest request{method, path, std::move(query), std::move(body)};
  return RunTask<ApiReply>([handler, request]() { return handler(request); });
}

// The next entry of that kind, the ones before it passed over.
std::optional<json> nextPushed(const std::string& kind, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ApiReply r = call("GET", "/api/sandbox", nullptr, {{"since", std::to_string(cursor)}});
    for (const json& entry : r.Body["entries"]) {
      cursor = entry["seq"].get<int64_t>();
      if (entry["kind"] == kind) return entry;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Builds a complete, valid body. Group 0 means a private chat, and the fixed nickname is looked
// for again in the member lookup test.
json say(int64_t group, int64_t user, const std::string& text, const std::string& role = "member") {
  return json{
      {"group", group}, {"user", user}, {"role", role}, {"nickname", "试用者"}, {"text", text}};
}

// Joins the text segments and skips the rest, so a face or a picture adds nothing to the result.
std::string plainText(const json& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (s["type"] == "text") out += s["data"]["text"].get<std::string>();
  }
  return out;
}

class SandboxChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The plugins keep their files under the working directory.
    dir = new TempDir();
    ASSERT_EQ(chdir(dir->Path().c_str()), 0);
    music = new HttpServer();
    music->Route("/api/search/pc",
                 HttpReply{200, {}, R"({"result":{"songs":[{"id":3,"name":"网易晴天"}]}})"});
    app::Settings settings;
    settings.Of("music").Set("netease_host", "127.0.0.1:" + std::to_string(music->Port()));
    settings.Of("music").Set("netease_mobile_host", "netease.test");
    // As the program does: the plugins, then the help menu.
    app::RegisterPlugins(settings);
    app::RegisterHelp();
    sandbox = std::make_shared<Sandbox>();
    AddSandboxRoutes(sandbox);
    world = new BotWorld();
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    delete world;
    delete music;
    delete dir;
  }
  void SetUp() override {
    world->sim.ClearActions();
    cursor = call("GET", "/api/sandbox").Body["next"].get<int64_t>();
  }
  // Whatever the sandbox did, the real connection heard nothing of it.
  void TearDown() override { EXPECT_TRUE(world->Quiet(500ms)); }

  // Says text and returns the bot's next message into the sandbox.
  static std::optional<json> answerTo(const json& body) {
    // Saying something also records an "in" entry, and perhaps calls; the wait for "out" drops
    // those that come before the answer.
    ApiReply reply = call("POST", "/api/sandbox/say", body);
    EXPECT_EQ(reply.Status, 200) << reply.Body.dump();
    return nextPushed("out");
  }

  static TempDir* dir;
  static HttpServer* music;
  static std::shared_ptr<Sandbox> sandbox;
  static BotWorld* world;
};
TempDir* SandboxChat::dir = nullptr;
HttpServer* SandboxChat::music = nullptr;
std::shared_ptr<Sandbox> SandboxChat::sandbox;
BotWorld* SandboxChat::world = nullptr;

TEST_F(SandboxChat, HelpIsAnsweredInPrivateAndInAGroupWhenAddressed) {
  auto out = answerTo(say(0, kMember, "help"));
  ASSERT_TRUE(out);
  // Group 0 in the request turns into a private message, with the speaker as its target.
  EXPECT_EQ(out->at("action"), "send_private_msg");
  EXPECT_EQ(out->at("group"), 0);
  EXPECT_EQ(out->at("user"), kMember);
  EXPECT_EQ(plainText(out->at("segments")), app::HelpText());

  // The name in front is what addresses the bot; the same word without it gets no answer below.
  out = answerTo(say(7, kMember, "棠棠 help"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("action"), "send_group_msg");
  EXPECT_EQ(out->at("group"), 7);
  // The entry shows the page's own number, 7, while the plugins work with the number shifted by
  // kSandboxGroupBase.
  EXPECT_EQ(out->at("params")["group_id"], kSandboxGroupBase + 7);
  EXPECT_EQ(plainText(out->at("segments")), app::HelpText());

  // In a group the bot answers only when it is addressed.
  EXPECT_EQ(call("POST", "/api/sandbox/say", say(7, kMember, "help")).Status, 200);
  // A passing run waits out the whole limit here, hence half a second and not the default ten.
  EXPECT_EQ(nextPushed("out", 500ms), std::nullopt);
}

TEST_F(SandboxChat, ASongRequestGetsAMusicCard) {
  auto out = answerTo(say(3, kMember, "网易点歌晴天"));
  ASSERT_TRUE(out);
  const json& segments = out->at("segments");
  ASSERT_EQ(segments.size(), 1u) << segments.dump();
  EXPECT_EQ(segments[0]["type"], "music");
  EXPECT_EQ(segments[0]["data"]["title"], "网易晴天");
  EXPECT_EQ(segments[0]["data"]["type"], "custom");
  // The local server was asked exactly once, and the title above is the one in its canned reply.
  EXPECT_EQ(music->Requests("/api/search/pc").size(), 1u);
}

TEST_F(SandboxChat, AdminCommandsAreRecordedAsCallsAndAnswered) {
  // The super user as the group's owner: a ban, a forward to a real group's
  // number, a kick; each reaches the sandbox alone.
  struct Case {
    std::string text;
    std::string action;
    std::string reply;
  };
  // The number 20003 in the texts has to equal kMember, which is what the recorded call is
  // compared with.
  const std::vector<Case> cases = {
      {"禁言[CQ:at,qq=20003] 5分钟", "set_group_ban", "小黑屋收留成功~"},
      {"踢出群聊[CQ:at,qq=20003]", "set_group_kick", "残念~ 20003 被放逐"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(call("POST", "/api/sandbox/say", say(5, kSuperUser, c.text, "owner")).Status, 200);
    // Asked for before the reply, because waiting for "out" first would throw the recorded call
    // away.
    auto made = nextPushed("call");
    ASSERT_TRUE(made);
    // The member lookups of the kick come after it; the first call is the
    // command's own.
    EXPECT_EQ(made->at("action"), c.action);
    EXPECT_EQ(made->at("group"), 5);
    EXPECT_EQ(made->at("params")["user_id"], kMember);
    // The confirmation comes after the call and is the next message out.
    auto out = nextPushed("out");
    ASSERT_TRUE(out);
    EXPECT_EQ(plainText(out->at("segments")), c.reply);
  }

  // Forwards to the number of a group the real connection knows, the case where a leak would show.
  const std::string forward = "群聊转发 " + std::to_string(kGroupA) + " 你好";
  auto out = answerTo(say(5, kSuperUser, forward, "owner"));
  ASSERT_TRUE(out);
  // The target keeps its number as typed, without the shift by kSandboxGroupBase. TearDown then
  // checks that the real account sent nothing.
  EXPECT_EQ(out->at("params")["group_id"], kGroupA);
  EXPECT_EQ(plainText(out->at("segments")), "你好");
  out = nextPushed("out");
  ASSERT_TRUE(out);
  // The second message goes back to the sandbox group the command came from.
  EXPECT_EQ(out->at("group"), 5);
}

TEST_F(SandboxChat, RemindersAreRefusedAndNeverReachTheRealAccount) {
  // Every minute of every day: stored, its first pass would fire at once
  // through the connected bot.
  for (const char* text :
       {"在每月每日的每点每分时提醒大家喝水", "取消在每月每日的每点每分的提醒"}) {
    SCOPED_TRACE(text);
    // Tried both in private and in a group, so neither way in can set a reminder.
    for (int64_t group : {int64_t{0}, int64_t{9}}) {
      auto out = answerTo(say(group, kSuperUser, text, "owner"));
      ASSERT_TRUE(out);
      EXPECT_EQ(plainText(out->at("segments")), "沙盒里不能设置或取消提醒");
    }
  }
  // The plugins' paths start at the working directory, which is this one, so a stored reminder
  // would appear here.
  EXPECT_FALSE(std::filesystem::exists(dir->Path() / "data/manager/timers.pb"));
  // Past the timer module's start and a first pass.
  EXPECT_TRUE(world->Quiet(2s));
}

// Every file under data/, by path, with its bytes.
std::map<std::string, std::string> dataFiles(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root / "data")) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().lexically_relative(root).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// What the real chat sees of the state those commands would change.
struct RealState {
  std::string image;  // the picture the random image sends
  control::State search, songs;
  bool operator==(const RealState&) const = default;
};

RealState realState(BotWorld& world) {
  RealState state;
  world.sim.ClearActions();
  world.sim.GroupMessage(kGroupA, kMember, "随机图片");
  if (auto sent = world.NextSend()) {
    for (const auto& segment : BotWorld::SentMessage(*sent)) {
      if (segment.Type == "image") state.image = segment.Data.Value("file");
    }
  }
  state.search = control::Current()->Of(vantle::testing::kGroupB, "搜图");
  state.songs = control::Current()->Of(kGroupA, "点歌");
  return state;
}

// Said in the sandbox, each command that would change the real bot's state
// is refused with one line there (or, for the personas, changes the
// sandbox's own copy): data/ is byte for byte as it was and the real chat
// meets the same bot.
TEST_F(SandboxChat, CommandsLeaveDataAndTheRealBotAsTheyWere) {
  // A real taught pair first, so that a store file is there to compare.
  world->sim.GroupMessage(kGroupA, kSuperUser, "有人问真的问题你答真的回答");
  auto taught = world->NextSend();
  ASSERT_TRUE(taught);
  ASSERT_EQ(BotWorld::SentText(*taught), "好的我记住了~");
  const auto files = dataFiles(dir->Path());
  ASSERT_FALSE(files.empty());
  const RealState real = realState(*world);
  ASSERT_FALSE(real.image.empty());

  struct Case {
    int64_t group;
    std::string text;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {5, "设置随机图片网址http://127.0.0.1:1/other.png", utils::kNoSandboxImageUrl},
      {0, "设置随机图片网址http://127.0.0.1:1/other.png", utils::kNoSandboxImageUrl},
      {5, "关闭功能 搜图 100002", utils::kNoSandboxSwitches},
      {5, "关闭功能 搜图", utils::kNoSandboxSwitches},
      {0, "全局关闭功能 点歌", utils::kNoSandboxSwitches},
      {5, "我问沙盒问题你答沙盒回答", utils::kNoSandboxTeaching},
      {5, "有人问沙盒问题你答沙盒回答", utils::kNoSandboxTeaching},
      {5, "角色问沙盒问题你答沙盒回答", utils::kNoSandboxTeaching},
      {0, "我问沙盒问题你答沙盒回答", utils::kNoSandboxTeaching},
      {5, "删除有人问真的问题", utils::kNoSandboxTeaching},
      {0, "切换角色MEPO", utils::kNoSandboxCharacter},
      {0, "MEPO睡吧", "Zzz……Zzz……"},
      {0, "棠棠睡吧", "那晚安咯……"},
      {0, "空调开", "❄️哔~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = answerTo(say(c.group, kSuperUser, c.text, "owner"));
    ASSERT_TRUE(out);
    EXPECT_EQ(plainText(out->at("segments")), c.reply);
  }
  // The sandbox's persona sleeps in the sandbox alone: the real one still
  // says good night (it does at every hour while awake).
  world->sim.ClearActions();
  world->sim.PrivateMessage(kMember, "晚安");
  EXPECT_TRUE(world->NextSend(std::chrono::seconds(5)));
  world->sim.ClearActions();
  auto woken = answerTo(say(0, kSuperUser, "MEPO醒醒", "owner"));
  ASSERT_TRUE(woken);
  EXPECT_EQ(plainText(woken->at("segments")), "嗯呜呜……zu先生……？");

  EXPECT_EQ(dataFiles(dir->Path()), files);
  EXPECT_EQ(realState(*world), real);
  // The real private chats' air-conditioner is still off.
  world->sim.ClearActions();
  world->sim.PrivateMessage(kMember, "群温度");
  auto temp = world->NextSend();
  ASSERT_TRUE(temp);
  EXPECT_THAT(BotWorld::SentText(*temp), ::testing::StartsWith("💤"));
  world->sim.ClearActions();
}

TEST_F(SandboxChat, AskedForItsAccountAndMembersTheSandboxAnswersForItself) {
  // Spoken first so that the sandbox knows this user's role and nickname; 30002 never speaks, and
  // its number is given as its nickname.
  ASSERT_EQ(call("POST", "/api/sandbox/say", say(4, 30001, "嗨", "admin")).Status, 200);
  struct Case {
    std::string action;
    json params;
    // An empty key means that only the status and the record are checked.
    std::string key;
    json want;
  };
  const std::vector<Case> cases = {
      {"get_login_info", json::object(), "user_id", kSandboxSelfId},
      {"get_group_member_info",
       {{"group_id", kSandboxGroupBase + 4}, {"user_id", 30001}},
       "role",
       "admin"},
      {"get_group_member_info",
       {{"group_id", kSandboxGroupBase + 4}, {"user_id", 30001}},
       "nickname",
       "试用者"},
      {"get_stranger_info", {{"user_id", 30002}}, "nickname", "30002"},
      {"get_group_info", {{"group_id", kSandboxGroupBase + 4}}, "group_id", kSandboxGroupBase + 4},
      {"delete_msg", {{"message_id", 1}}, "", nullptr},
      {"some_new_action", {{"x", 1}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Calls the sandbox directly, with no plugin between, so the recorded parameters must equal
    // the ones given.
    auto [rsp, error] = sandbox->CallApi(APIRequest{c.action, c.params, 0});
    EXPECT_FALSE(error);
    EXPECT_EQ(rsp.Status, "ok");
    if (!c.key.empty()) {
      EXPECT_EQ(rsp.Data[c.key], c.want) << rsp.Data.dump();
    }
    // Skips the "in" entry of the greeting. An action the sandbox does not know is answered ok and
    // recorded like the others.
    auto made = nextPushed("call");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->at("action"), c.action);
    EXPECT_EQ(made->at("params"), c.params);
  }
}

TEST_F(SandboxChat, EntriesComeBackInOrderFromASequenceNumber) {
  // Despite its name, "next" is the number of the latest entry: the first new one gets start + 1.
  // It can be passed back as "since", which leaves out the entry it names.
  const int64_t start = call("GET", "/api/sandbox").Body["next"];
  ApiReply said = call("POST", "/api/sandbox/say", say(0, kMember, "菜单"));
  ASSERT_EQ(said.Status, 200);
  EXPECT_EQ(said.Body["seq"], start + 1);
  // Waits until the answer is recorded; without this the listing below might hold only the
  // question.
  ASSERT_TRUE(nextPushed("out"));

  ApiReply got = call("GET", "/api/sandbox", nullptr, {{"since", std::to_string(start)}});
  ASSERT_EQ(got.Status, 200);
  const json& entries = got.Body["entries"];
  // Just the question and its answer, although earlier tests left entries in the same sandbox.
  ASSERT_EQ(entries.size(), 2u) << got.Body.dump();
  EXPECT_EQ(entries[0]["kind"], "in");
  EXPECT_EQ(entries[0]["seq"], start + 1);
  EXPECT_EQ(entries[0]["text"], "菜单");
  EXPECT_EQ(entries[0]["segments"], json::parse(R"([{"type":"text","data":{"text":"菜单"}}])"));
  EXPECT_EQ(entries[1]["kind"], "out");
  EXPECT_EQ(entries[1]["seq"], start + 2);
  EXPECT_EQ(got.Body["next"], start + 2);

  // Asking from the latest number gives an empty array, not null, and the number stays the same.
  got = call("GET", "/api/sandbox", nullptr, {{"since", std::to_string(start + 2)}});
  EXPECT_EQ(got.Body["entries"], json::array());
  EXPECT_EQ(got.Body["next"], start + 2);
  // An empty value is refused, while leaving "since" out altogether is allowed, as in the first
  // request.
  for (const char* bad : {"-1", "x", "1.5", ""}) {
    EXPECT_EQ(call("GET", "/api/sandbox", nullptr, {{"since", bad}}).Status, 400) << bad;
  }
}

TEST_F(SandboxChat, BadRequestsAreRefusedWithAReason) {
  const json good = say(1, kMember, "hi");
  auto with = [&](const char* key, json value) {
    json body = good;
    if (value.is_discarded()) {
      body.erase(key);
    } else {
      body[key] = std::move(value);
    }
    return body;
  };
  const json absent = json::value_t::discarded;
  struct Case {
    json body;
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {json::array(), "the body must be a JSON object", "请求格式有误"},
      {nullptr, "the body must be a JSON object", "请求格式有误"},
      {with("group", -1), "group must be from 0 to 999999999", "群号必须是 0 到 999999999 之间的数字"},
      {with("group", 1'000'000'000), "group must be from 0 to 999999999",
       "群号必须是 0 到 999999999 之间的数字"},
      {with("group", 1.5), "group must be a whole number", "群号必须是数字"},
      {with("group", "1"), "group must be a whole number", "群号必须是数字"},
      {with("group", absent), "group must be a whole number", "群号必须是数字"},
      {with("user", 0), "user must be from 1 to 999999999999", "QQ必须是 1 到 999999999999 之间的数字"},
      {with("user", std::numeric_limits<uint64_t>::max()), "user must be from 1 to 999999999999",
       "QQ必须是 1 到 999999999999 之间的数字"},
      {with("user", true), "user must be a whole number", "QQ必须是数字"},
      {with("role", "root"), "role must be member, admin or owner", "身份只能是成员、管理员或群主"},
      {with("role", 1), "role must be member, admin or owner", "身份只能是成员、管理员或群主"},
      {with("nickname", std::string(65, 'n')), "nickname is longer than 64 bytes",
       "昵称太长 (最多 64 字节)"},
      {with("nickname", 5), "nickname must be a text", "昵称有误"},
      {with("text", ""), "text is empty", "请输入消息"},
      {with("text", std::string(4097, 't')), "text is longer than 4096 bytes",
       "消息太长 (最多 4096 字节)"},
      {with("text", absent), "text must be a text", "请输入消息"},
  };
  const int64_t before = call("GET", "/api/sandbox").Body["next"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    ApiReply reply = call("POST", "/api/sandbox/say", c.body);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body["error"], c.error);
    EXPECT_EQ(reply.Body["message"], c.message);
  }
  EXPECT_EQ(call("GET", "/api/sandbox").Body["next"], before);
  // The largest that is taken.
  ApiReply taken = call("POST", "/api/sandbox/say", with("text", std::string(4096, 't')));
  EXPECT_EQ(taken.Status, 200) << taken.Body.dump();
}

TEST(SandboxRing, KeepsTheNewestWithinItsCountAndBytes) {
  // The byte bound is out of reach here, so the count decides: of entries 1 to 5, the last three
  // stay.
  Sandbox small(SandboxLimits{.Entries = 3, .Bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) {
    small.CallApi(APIRequest{"send_private_msg", json{{"user_id", 1}, {"message", "m"}}, 0});
  }
  json all = small.Since(0);
  ASSERT_EQ(all["entries"].size(), 3u);
  // Numbers are not given out again when old entries go, so a reader asking from 0 can tell by the
  // 3 that two are missing.
  EXPECT_EQ(all["entries"][0]["seq"], 3);
  EXPECT_EQ(all["entries"][2]["seq"], 5);
  EXPECT_EQ(all["next"], 5);

  // Each message alone has 400 bytes, so two would pass the 600, while one still fits with its
  // other fields.
  Sandbox tight(SandboxLimits{.Entries = 100, .Bytes = 600});
  const std::string big(400, 'b');
  for (int i = 0; i < 3; ++i) {
    tight.CallApi(APIRequest{"send_private_msg", json{{"user_id", 1}, {"message", big}}, 0});
  }
  // One such entry fills most of the bytes: only the newest stays.
  all = tight.Since(0);
  ASSERT_EQ(all["entries"].size(), 1u);
  EXPECT_EQ(all["entries"][0]["seq"], 3);
  EXPECT_EQ(plainText(all["entries"][0]["segments"]), big);
}

TEST(SandboxSegments, SendsBecomeArraySegments) {
  struct Case {
    json params;
    std::string want;
  };
  // First a string with a code is split into segments and the escaped bracket becomes a plain one.
  // Then auto_escape keeps the same kind of code as literal text. Last, a message that is already
  // an array passes through unchanged.
  const std::vector<Case> cases = {
      {{{"user_id", 1}, {"message", "a[CQ:face,id=1]&#91;b"}},
       R"([{"type":"text","data":{"text":"a"}},{"type":"face","data":{"id":"1"}},{"type":"text","data":{"text":"[b"}}])"},
      {{{"user_id", 1}, {"message", "[CQ:face,id=1]"}, {"auto_escape", true}},
       R"([{"type":"text","data":{"text":"[CQ:face,id=1]"}}])"},
      {{{"user_id", 1},
        {"message",
         json::parse(
             R"([{"type":"at","data":{"qq":"123"}},{"type":"image","data":{"file":"http://127.0.0.1/a.png"}}])")}},
       R"([{"type":"at","data":{"qq":"123"}},{"type":"image","data":{"file":"http://127.0.0.1/a.png"}}])"},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto [rsp, error] = box.CallApi(APIRequest{"send_msg", c.params, 0});
    EXPECT_FALSE(error);
    // A send has to give back a message number, even though nothing was really sent.
    EXPECT_TRUE(rsp.Data["message_id"].is_number_integer());
    // The box keeps the entries of the earlier cases, so the newest, at the end, is the one to
    // compare.
    json last = box.Since(0)["entries"].back();
    EXPECT_EQ(last["kind"], "out");
    EXPECT_EQ(last["segments"], json::parse(c.want));
  }
}

}  // namespace
}  // namespace vantle::console
