// Learned replies as users meet them: teaching, answering, listing and
// deleting in the three stores through the real client and the simulator,
// with pictures fetched from a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/chat/chat.h"
#include "plugins/chat/qa.h"
#include "plugins/common/files.h"
#include "support/bot_world.h"
#include "support/file_limit.h"
#include "support/http_server.h"
#include "support/media_scope.h"
#include "support/process.h"
#include "vantle/engine.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using vantle::testing::BotWorld;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::kAdmin;
using vantle::testing::kBot;
using vantle::testing::kGroupA;
using vantle::testing::kGroupB;
using vantle::testing::kMember;
using vantle::testing::kSuperUser;
using vantle::testing::TempDir;

constexpr int64_t kGroupC = 100003;  // 20004 owner, 20006 admin, super user 20001 a plain member
constexpr int64_t kPrivate = 0;
constexpr const char* kLearned = "好的我记住了~";

// Counts the draws among an answer's "|" pieces: one per answer found.
struct CountingRandom : utils::Random {
  std::atomic<uint64_t> draws{0};
  uint64_t Intn(uint64_t) override {
    ++draws;
    return 0;
  }
};

class Learn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    pictures = new HttpServer();
    world = new BotWorld();
    Options options;
    options.BotPath = botPath();
    options.DownTimeout = 5s;
    random = std::make_shared<CountingRandom>();
    options.Random = random;
    RegisterLearn(vantle::DefaultEngine(), options);
    ASSERT_TRUE(world->WaitReady());
  }
  static void TearDownTestSuite() {
    delete world;
    delete pictures;
    delete dir;
  }
  void SetUp() override { world->sim.ClearActions(); }

  static std::string botPath() { return dir->Path().string() + "/"; }

  // The bot's answer in the same chat, or nothing when it stays quiet.
  static std::optional<vantle::message::Message> sayFor(int64_t group, int64_t user,
                                                        const std::string& text,
                                                        bool expectAnswer) {
    if (group == kPrivate) {
      world->sim.PrivateMessage(user, text);
    } else {
      world->sim.GroupMessage(group, user, text);
    }
    auto sent = world->NextSend(expectAnswer ? 3000ms : 300ms);
    if (!sent) return std::nullopt;
    if (group == kPrivate) {
      EXPECT_EQ(sent->Name, "send_private_msg");
      EXPECT_EQ(sent->Params["user_id"], user);
    } else {
      EXPECT_EQ(sent->Name, "send_group_msg");
      EXPECT_EQ(sent->Params["group_id"], group);
    }
    return BotWorld::SentMessage(*sent);
  }
  static std::optional<std::string> say(int64_t group, int64_t user, const std::string& text,
                                        bool expectAnswer = true) {
    auto m = sayFor(group, user, text, expectAnswer);
    if (!m) return std::nullopt;
    return m->ExtractPlainText();
  }
  static bool quiet(int64_t group, int64_t user, const std::string& text) {
    auto reply = say(group, user, text, false);
    EXPECT_EQ(reply, std::nullopt) << text;
    return !reply;
  }

  // A second store object on a store's file, as after a restart.
  static QAData reloaded(const char* file) {
    QA qa(botPath() + "data/chat/" + file, botPath());
    qa.load();
    return qa.data();
  }

  static TempDir* dir;
  static HttpServer* pictures;
  static BotWorld* world;
  static std::shared_ptr<CountingRandom> random;
};
std::shared_ptr<CountingRandom> Learn::random;
TempDir* Learn::dir = nullptr;
HttpServer* Learn::pictures = nullptr;
BotWorld* Learn::world = nullptr;

TEST_F(Learn, TeachAnswerListAndDeleteOwnReplies) {
  EXPECT_EQ(say(kGroupA, kMember, "我问你好你答你好呀"), kLearned);
  // The teacher is answered in every group and in private, nobody else is.
  EXPECT_EQ(say(kGroupA, kMember, "你好"), "你好呀");
  EXPECT_EQ(say(kGroupB, kMember, "你好"), "你好呀");
  EXPECT_EQ(say(kPrivate, kMember, "你好"), "你好呀");
  quiet(kGroupA, 20004, "你好");
  quiet(kGroupA, kMember, "你好呀");
  quiet(kGroupA, kMember, " 你好吗");
  // The whole raw text counts: an at of the bot in front is part of it.
  quiet(kGroupA, kMember, "[CQ:at,qq=10000]你好");

  EXPECT_EQ(say(kPrivate, kMember, "我问(.*)天气你答$1天气晴"), kLearned);
  EXPECT_EQ(say(kGroupB, kMember, "北京天气"), "北京天气晴");
  EXPECT_EQ(say(kGroupA, kMember, "看看我问"), "你设置的关键词有：\n(.*)天气 | 你好");

  EXPECT_EQ(say(kGroupA, kMember, "删除我问你好"), "我不会再回答[你好呀]了");
  EXPECT_EQ(say(kGroupA, kMember, "删除我问你好"), "啊咧[你好]是什么？");
  quiet(kGroupA, kMember, "你好");
  EXPECT_EQ(say(kGroupA, kMember, "删除我问(.*)天气"), "我不会再回答[$1天气晴]了");
  EXPECT_EQ(say(kGroupA, kMember, "看看我问"), "啊咧？我忘掉什么了吗");
}

TEST_F(Learn, GroupAndCharacterRepliesNeedAdminRights) {
  struct Case {
    int64_t group, user;
    std::string word;
    bool allowed;
  } cases[] = {
      {kGroupA, kMember, "有人", false},   {kGroupA, kAdmin, "有人", true},
      {kGroupA, kSuperUser, "有人", true},  // the owner
      {kGroupC, kSuperUser, "有人", true},  // a super user without a role
      {kGroupB, 20005, "角色", false},     {kGroupB, kSuperUser, "角色", true},
      {kGroupC, 20006, "角色", true},      {kGroupB, kMember, "我", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string question = "权限" + std::to_string(n++);
    const std::string teach = c.word + "问" + question + "你答通过";
    if (c.allowed) {
      EXPECT_EQ(say(c.group, c.user, teach), kLearned) << teach << " by " << c.user;
      EXPECT_EQ(say(c.group, c.user, question), "通过") << teach << " by " << c.user;
    } else {
      quiet(c.group, c.user, teach);
      quiet(c.group, c.user, question);
      quiet(c.group, c.user, "删除" + c.word + "问" + question);
    }
  }
  // Group replies answer everybody in that group only.
  EXPECT_EQ(say(kGroupA, kMember, "权限1"), "通过");
  quiet(kGroupB, kAdmin, "权限1");
  // Character replies answer every group with the same character.
  EXPECT_EQ(say(kGroupA, kMember, "权限5"), "通过");
  // A word that names no store: nothing fires and nothing blocks, so the
  // answering matcher still sees the text.
  EXPECT_EQ(say(kGroupA, 20004, "我问他问你好你答嗨你答对"), kLearned);
  EXPECT_EQ(say(kGroupA, 20004, "他问你好你答嗨"), "对");
}

// The first ask after a change waits for the owner's questions to be
// compiled; the next is told at once. Either way the answer is looked up
// once per message.
TEST_F(Learn, AnAnswerIsLookedUpOncePerMessageWhetherItWaitsOrNot) {
  EXPECT_EQ(say(kPrivate, kMember, "我问计数一次你答甲|甲"), kLearned);
  for (const char* way : {"after the change", "compiled"}) {
    const uint64_t before = random->draws.load();
    EXPECT_EQ(say(kPrivate, kMember, "计数一次"), "甲") << way;
    EXPECT_EQ(random->draws.load() - before, 1u) << way;
  }
}

TEST_F(Learn, CharacterThenGroupThenUser) {
  EXPECT_EQ(say(kGroupA, kAdmin, "我问顺序你答我的"), kLearned);
  EXPECT_EQ(say(kGroupA, kAdmin, "有人问顺序你答群的"), kLearned);
  EXPECT_EQ(say(kGroupA, kAdmin, "角色问顺序你答角色的"), kLearned);
  EXPECT_EQ(say(kGroupA, kAdmin, "顺序"), "角色的");
  EXPECT_EQ(say(kGroupA, kAdmin, "删除角色问顺序"), "我不会再回答[角色的]了");
  EXPECT_EQ(say(kGroupA, kAdmin, "顺序"), "群的");
  EXPECT_EQ(say(kGroupA, kAdmin, "删除有人问顺序"), "我不会再回答[群的]了");
  EXPECT_EQ(say(kGroupA, kAdmin, "顺序"), "我的");
  // Other tests may have taught this group more; the header and this key
  // are there either way.
  EXPECT_EQ(say(kGroupA, kAdmin, "有人问顺序二你答群的"), kLearned);
  std::string listed = say(kGroupA, kAdmin, "看看有人问").value_or("");
  EXPECT_EQ(listed.rfind("本群设置的关键词有：\n", 0), 0u) << listed;
  EXPECT_NE(listed.find("顺序二"), std::string::npos) << listed;
}

TEST_F(Learn, EachGroupChoosesItsCharacter) {
  EXPECT_EQ(say(kGroupC, 20004, "切换角色 MEPO"), "???");
  quiet(kGroupB, kMember, "切换角色MEPO");  // a plain member
  EXPECT_EQ(say(kGroupC, 20004, "切换角色MEPO"), "已经切换了哦~");

  EXPECT_EQ(say(kGroupC, 20004, "角色问你是谁你答我是梅波"), kLearned);
  EXPECT_EQ(say(kGroupC, 20006, "你是谁"), "我是梅波");
  quiet(kGroupA, kAdmin, "你是谁");
  EXPECT_EQ(say(kGroupC, 20004, "看看角色问"), "当前角色[MEPO] 设置的关键词有：\n你是谁");
  EXPECT_EQ(reloaded("char.json")[1]["你是谁"], "我是梅波");

  EXPECT_EQ(say(kGroupC, 20004, "切换角色棠棠"), "已经切换了哦~");
  quiet(kGroupC, 20006, "你是谁");
}

TEST_F(Learn, AnAtOfTheBotInAQuestionIsStoredAsThePlaceholder) {
  EXPECT_EQ(say(kGroupA, 20005, "我问[CQ:at,qq=10000] 在吗你答在的"), kLearned);
  EXPECT_EQ(reloaded("user.json")[20005]["\\[CQ:at,qq=BOT_QQ\\] 在吗"], "在的");
  EXPECT_EQ(say(kGroupA, 20005, "[CQ:at,qq=10000] 在吗"), "在的");
  quiet(kGroupA, 20005, "[CQ:at,qq=10001] 在吗");
  EXPECT_EQ(say(kGroupA, 20005, "删除我问[CQ:at,qq=10000] 在吗"),
            "啊咧[[CQ:at,qq=BOT_QQ] 在吗]是什么？");  // deleting does not escape the brackets
}

TEST_F(Learn, PicturesInAnswersAreDownloadedAndSentFromDisk) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "fake picture";
  const std::string md5 = "BB80088B700E1337F8CEAAF20BA15F3B";
  pictures->Route("/cat.png", HttpReply{200, {{"Content-Type", "image/png"}}, png});
  pictures->Route("/gone.png", HttpReply{404, {}, ""});

  const std::string teach =
      "我问猫图你答看[CQ:image,file=abc.image,url=" + pictures->Url("/cat.png") + "]";
  EXPECT_EQ(say(kGroupA, 20006, teach), kLearned);
  const std::string file = botPath() + "data/chat/image/" + md5 + ".png";
  EXPECT_EQ(utils::ReadFile(file), png);
  EXPECT_EQ(reloaded("user.json")[20006]["猫图"],
            "看[CQ:image,file=file:///BOT_PATH/data/chat/image/" + md5 + ".png]");

  auto sent = sayFor(kGroupA, 20006, "猫图", true);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ((*sent)[0].Data.Value("text"), "看");
  EXPECT_EQ((*sent)[1].Type, "image");
  // The placeholder stands for the directory with its "/", before the
  // stored "/".
  EXPECT_EQ((*sent)[1].Data.Value("file"),
            "file:///" + botPath() + "/data/chat/image/" + md5 + ".png");
  EXPECT_FALSE((*sent)[1].Data.Contains("url"));

  EXPECT_EQ(say(kGroupA, 20006,
                "我问没图你答[CQ:image,file=x.image,url=" + pictures->Url("/gone.png") + "]"),
            "ERROR: code 404");
  quiet(kGroupA, 20006, "没图");
}

// To an implementation that cannot read the bot's disk a taught picture goes
// inline, its bytes in the message; past the limit the answer is an ERROR
// line that says so. Only the pictures' own directory is read: a file named
// anywhere else goes on as it stands.
TEST_F(Learn, APictureGoesAsTheMediaSettingSays) {
  using vantle::MediaMode;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a dog";
  const std::string md5 = "03DA616B38CC8A827F85916ACAB4768B";
  pictures->Route("/dog.png", HttpReply{200, {{"Content-Type", "image/png"}}, png});
  EXPECT_EQ(say(kGroupC, 20006,
                "我问狗图你答看[CQ:image,file=d.image,url=" + pictures->Url("/dog.png") + "]"),
            kLearned);
  struct Case {
    MediaMode mode;
    std::size_t limit;
    std::string file, error;
  } cases[] = {
      {MediaMode::kFile, 1024, "file:///" + botPath() + "/data/chat/image/" + md5 + ".png", ""},
      {MediaMode::kBase64, 1024, "base64://iVBORw0KGgphIGRvZw==", ""},
      {MediaMode::kBase64, 13, "base64://iVBORw0KGgphIGRvZw==", ""},
      {MediaMode::kBase64, 12, "",
       "ERROR: " + md5 +
           ".png is 13 bytes, over the 12 bytes a file may have to be sent inline ([onebot] "
           "media_limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.error);
    vantle::testing::MediaScope scope({c.mode, c.limit});
    auto sent = sayFor(kGroupC, 20006, "狗图", true);
    ASSERT_TRUE(sent);
    if (!c.error.empty()) {
      EXPECT_EQ(sent->ExtractPlainText(), c.error);
      continue;
    }
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ((*sent)[0].Data.Value("text"), "看");
    EXPECT_EQ((*sent)[1].Type, "image");
    EXPECT_EQ((*sent)[1].Data.Value("file"), c.file);
  }

  EXPECT_EQ(say(kGroupC, kSuperUser, "我问听歌你答[CQ:record,file=file:///etc/hostname]"),
            kLearned);
  vantle::testing::MediaScope scope({MediaMode::kBase64, 4u << 20});
  auto sent = sayFor(kGroupC, kSuperUser, "听歌", true);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].Type, "record");
  EXPECT_EQ((*sent)[0].Data.Value("file"), "file:///etc/hostname");
}

// Text typed next to a CQ code stays escaped, so it is sent back as text;
// only a super user's answers are stored as typed.
TEST_F(Learn, WhoTaughtDecidesWhetherAnAnswerIsUnescaped) {
  struct Case {
    int64_t user;
    std::string question, answer, stored;
  } cases[] = {
      {kMember, "表情", "[CQ:face,id=1]&#91;x&#93;", "[CQ:face,id=1]&#91;x&#93;"},
      {kSuperUser, "表情", "[CQ:face,id=1]&#91;x&#93;", "[CQ:face,id=1][x]"},
      {kMember, "括号", "&#91;y&#93;", "[y]"},  // no code: unescaped for anyone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(kGroupB, c.user, "我问" + c.question + "你答" + c.answer), kLearned);
    EXPECT_EQ(reloaded("user.json")[c.user][c.question], c.stored) << c.user << c.answer;
  }
}

// A group admin has the rights of the group store, but only a super user's
// codes are taken as typed.
TEST_F(Learn, AnAdminsAnswerNextToACodeStaysEscaped) {
  EXPECT_EQ(say(kGroupA, kAdmin, "有人问管理表情你答[CQ:face,id=1]&#91;x&#93;"), kLearned);
  EXPECT_EQ(reloaded("group.json")[kGroupA]["管理表情"], "[CQ:face,id=1]&#91;x&#93;");
}

// A question with a code is looked up as typed for a plain member; an admin's
// has its escapes undone first, so the escaped code becomes a code.
TEST_F(Learn, DeletingUndoesEscapesInAQuestionWithACodeOnlyForAnAdmin) {
  const std::string question = "[CQ:face,id=1]&#91;CQ:face,id=2&#93;";
  struct Case {
    int64_t user;
    std::string key;
  } cases[] = {
      {kMember, "[CQ:face,id=1]&#91;CQ:face,id=2&#93;"},
      {kAdmin, "[CQ:face,id=1][CQ:face,id=2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(kGroupA, c.user, "删除我问" + question), "啊咧[" + c.key + "]是什么？") << c.user;
  }
}

TEST_F(Learn, AQuestionThatIsNoPatternIsRefused) {
  auto reply = say(kPrivate, 20007, "我问(你答x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("ERROR: ", 0), 0u) << *reply;
  EXPECT_NE(reply->find("missing )"), std::string::npos) << *reply;
  EXPECT_EQ(say(kPrivate, 20007, "看看我问"), "啊咧？我忘掉什么了吗");
}

TEST_F(Learn, AReplyThatCannotBeSavedIsNotPromised) {
  EXPECT_EQ(say(kGroupA, kMember, "我问晚安你答好梦"), kLearned);
  const std::string file = botPath() + "data/chat/user.json";
  const std::string stored = utils::ReadFile(file).value_or("<missing>");
  const std::string refused = "ERROR: 保存失败: " + vantle::testing::FileSizeLimit::Reason();
  {
    vantle::testing::FileSizeLimit full;
    EXPECT_EQ(say(kGroupA, kMember, "我问早安你答早"), refused);
    EXPECT_EQ(say(kGroupA, kMember, "删除我问晚安"), refused);
  }
  quiet(kGroupA, kMember, "早安");
  EXPECT_EQ(say(kGroupA, kMember, "晚安"), "好梦");
  EXPECT_EQ(utils::ReadFile(file).value_or("<missing>"), stored);
}

TEST_F(Learn, TaughtRepliesSurviveARestart) {
  EXPECT_EQ(say(kGroupB, kAdmin, "角色问重启你答角色记得"), kLearned);
  EXPECT_EQ(say(kGroupB, kAdmin, "有人问重启你答群记得"), kLearned);
  EXPECT_EQ(say(kGroupB, kAdmin, "我问重启你答我记得"), kLearned);
  struct Case {
    const char* file;
    int64_t owner;
    const char* answer;
  } cases[] = {{"char.json", 0, "角色记得"},
               {"group.json", kGroupB, "群记得"},
               {"user.json", kAdmin, "我记得"}};
  for (const auto& c : cases) {
    QA qa(botPath() + "data/chat/" + c.file, botPath());
    qa.load();
    EXPECT_EQ(qa.get(c.owner, "重启", std::to_string(kBot)), c.answer) << c.file;
  }
}

}  // namespace
}  // namespace chat
