// Teaching, deleting and listing learned replies, choosing a group's bot
// character, and answering ordinary messages from the three stores.
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugins/chat/chat.h"
#include "plugins/chat/learned.h"
#include "plugins/chat/qa.h"
#include "plugins/common/files.h"
#include "plugins/common/sandbox.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace chat {
namespace {

namespace msg = vantle::message;

constexpr int kAnswerPriority = 9999;
constexpr std::string_view kDefaultCharacter = "棠棠";
constexpr std::string_view kImageDir = "data/chat/image/";

// The stores of the last registration, for the console.
std::mutex learnedMu;
std::shared_ptr<const Learned> learned;

// The bot characters by name; fixed.
const std::unordered_map<std::string, int64_t>& charIndex() {
  static const std::unordered_map<std::string, int64_t> index{{"棠棠", 0}, {"MEPO", 1}};
  return index;
}

// Everything the matchers share, owned by them together.
struct Learn {
  std::string botPath;
  std::chrono::milliseconds downTimeout{0};
  std::shared_ptr<QA> chars;
  std::shared_ptr<QA> groups;
  std::shared_ptr<QA> users;

  // The character chosen per group (0 for private chats); none means 棠棠.
  std::string character(int64_t group) const {
    std::lock_guard lock(charMu_);
    auto it = groupChar_.find(group);
    return it == groupChar_.end() ? std::string(kDefaultCharacter) : it->second;
  }
  int64_t characterId(int64_t group) const {
    auto it = charIndex().find(character(group));
    return it == charIndex().end() ? 0 : it->second;
  }
  void setCharacter(int64_t group, std::string name) {
    std::lock_guard lock(charMu_);
    groupChar_[group] = std::move(name);
  }

 private:
  mutable std::mutex charMu_;
  std::unordered_map<int64_t, std::string> groupChar_;
};

vantle::Task<void> reply(vantle::Ctx& ctx, std::string text) {
  co_await ctx.SendChain(msg::Text(std::move(text)));
}

// Every at of the bot becomes "BOT_QQ", so the question survives a change
// of the bot's account.
std::string markBot(std::string_view cq, int64_t self) {
  msg::Message segments = msg::ParseMessageFromString(cq);
  const std::string selfText = std::to_string(self);
  for (auto& s : segments) {
    if (s.Type == "at" && s.Data.Value("qq") == selfText) s.Data.Set("qq", "BOT_QQ");
  }
  return segments.CQString();
}

// The question key of a taught pair: CQ brackets become literal characters
// of the pattern, brackets typed as text come back as pattern syntax.
std::string questionKey(std::string_view question, int64_t self) {
  std::string key = markBot(question, self);
  key = utils::ReplaceAll(std::move(key), "[", "\\[");
  key = utils::ReplaceAll(std::move(key), "]", "\\]");
  return msg::UnescapeCQCodeText(key);
}

vantle::Rule QAMatch(std::shared_ptr<Learn> learn) {
  return [learn = std::move(learn)](vantle::Ctx& ctx) {
    const std::string& word = utils::Capture(ctx, 1);
    const auto& e = *ctx.Event;
    if (word == "我") {
      ctx.State.Set("qa_pool", learn->users);
      ctx.State.Set("qa_user", e.UserID);
    } else if (word == "有人") {
      ctx.State.Set("qa_pool", learn->groups);
      ctx.State.Set("qa_user", e.GroupID);
    } else if (word == "角色") {
      ctx.State.Set("qa_pool", learn->chars);
      ctx.State.Set("qa_user", learn->characterId(e.GroupID));
    } else {
      return false;
    }
    return true;
  };
}

vantle::Rule QAPermission() {
  return [](vantle::Ctx& ctx) {
    const std::string& word = utils::Capture(ctx, 1);
    if (word == "我") return true;
    if (word == "有人" || word == "角色") return vantle::AdminPermission(ctx);
    return false;
  };
}

struct Pool {
  std::shared_ptr<QA> store;
  int64_t owner = 0;
};

Pool pool(const vantle::Ctx& ctx) {
  const auto* store = ctx.State.Get<std::shared_ptr<QA>>("qa_pool");
  const auto* owner = ctx.State.Get<int64_t>("qa_user");
  if (store == nullptr || *store == nullptr || owner == nullptr) {
    throw std::logic_error("no Q&A store chosen");
  }
  return {*store, *owner};
}

vantle::Task<void> chooseCharacter(std::shared_ptr<Learn> learn, vantle::Ctx& ctx) {
  const std::string& name = utils::Capture(ctx, 1);
  if (!charIndex().contains(name)) {
    co_await reply(ctx, "???");
    co_return;
  }
  // The sandbox's groups are its own numbers; its private chats share the
  // real ones' character.
  if (utils::FromSandbox(ctx) && ctx.Event->GroupID == 0) {
    co_await reply(ctx, utils::kNoSandboxCharacter);
    co_return;
  }
  learn->setCharacter(ctx.Event->GroupID, name);
  co_await reply(ctx, "已经切换了哦~");
}

vantle::Task<void> teach(std::shared_ptr<Learn> learn, vantle::Ctx& ctx) {
  // The stores are the real bot's files.
  if (utils::FromSandbox(ctx)) {
    co_await reply(ctx, utils::kNoSandboxTeaching);
    co_return;
  }
  Pool p = pool(ctx);
  Taught t =
      co_await PrepareTaught(utils::Capture(ctx, 2), utils::Capture(ctx, 3), ctx.Event->SelfID,
                             vantle::SuperUserPermission(ctx), learn->botPath, learn->downTimeout);
  if (t.Error) {
    co_await reply(ctx, "ERROR: " + *t.Error);
    co_return;
  }
  // The save may wait on a slow card: it runs on the pool.
  auto save = [&] { return p.store->add(p.owner, t.Key, t.Answer); };
  if (auto error = co_await vantle::Blocking(save)) {
    co_await reply(ctx, "ERROR: " + *error);
    co_return;
  }
  co_await reply(ctx, "好的我记住了~");
}

vantle::Task<void> forget(vantle::Ctx& ctx) {
  if (utils::FromSandbox(ctx)) {
    co_await reply(ctx, utils::kNoSandboxTeaching);
    co_return;
  }
  Pool p = pool(ctx);
  std::string key =
      ForgetKey(utils::Capture(ctx, 2), ctx.Event->SelfID, vantle::AdminPermission(ctx));
  std::optional<std::string> error;
  std::string answer =
      co_await vantle::Blocking([&] { return p.store->del(p.owner, key, &error); });
  if (error) {
    co_await reply(ctx, "ERROR: " + *error);
  } else if (!answer.empty()) {
    co_await reply(ctx, "我不会再回答[" + answer + "]了");
  } else {
    co_await reply(ctx, "啊咧[" + key + "]是什么？");
  }
}

vantle::Task<void> list(std::shared_ptr<Learn> learn, vantle::Ctx& ctx) {
  Pool p = pool(ctx);
  const std::string& word = utils::Capture(ctx, 1);
  std::string header;
  if (word == "我") {
    header = "你设置的关键词有：\n";
  } else if (word == "有人") {
    header = "本群设置的关键词有：\n";
  } else {
    header = "当前角色[" + learn->character(ctx.Event->GroupID) + "] 设置的关键词有：\n";
  }
  std::vector<std::string> keys = p.store->keys(p.owner);
  if (keys.empty()) {
    co_await reply(ctx, "啊咧？我忘掉什么了吗");
    co_return;
  }
  std::string text = std::move(header);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += " | ";
    text += keys[i];
  }
  co_await reply(ctx, std::move(text));
}

// The whole message as sent, CQ codes included; a message in segment form
// has no such text.
std::string sentText(const vantle::Event& e) {
  const vantle::Json* raw = e.RawEvent.MessageMember();
  return raw != nullptr && raw->is_string()
             ? msg::UnescapeCQCodeText(raw->get_ref<const std::string&>())
             : std::string();
}

// Asked in this order: the persona's questions, then the group's, then the
// user's.
using Stores = std::array<std::pair<QA*, int64_t>, 3>;

Stores storesFor(Learn& learn, const vantle::Event& e) {
  return {{{learn.chars.get(), learn.characterId(e.GroupID)},
           {learn.groups.get(), e.GroupID},
           {learn.users.get(), e.UserID}}};
}

constexpr char kAnswer[] = "qa_answer";

// The handler sends what the rule found.
bool found(vantle::Ctx& ctx, std::string reply) {
  if (reply.empty()) return false;
  ctx.State.Set(kAnswer, std::move(reply));
  return true;
}

// Goes on from the store that could not tell at once: it is asked on the
// blocking pool, the stores after it as usual. learn owns the stores and is
// held until the lookup ends.
vantle::Task<bool> answerFrom([[maybe_unused]] std::shared_ptr<Learn> learn, vantle::Ctx& ctx,
                              Stores stores, std::size_t from, std::string text,
                              std::string botQQ) {
  for (std::size_t i = from; i < stores.size(); ++i) {
    QA* store = stores[i].first;
    const int64_t owner = stores[i].second;
    std::optional<std::string> reply;
    if (i != from) reply = store->tryGet(owner, text, botQQ);
    if (!reply) {
      auto ask = [&] { return store->get(owner, text, botQQ); };
      reply = co_await vantle::Blocking(ask);
    }
    if (!reply->empty()) co_return found(ctx, std::move(*reply));
  }
  co_return false;
}

// Looks the answer up while the event is matched, so that a message without
// one goes on to nothing. Almost always told at once; a coroutine is made
// only for a store that must wait.
vantle::Rule::Told hasAnswer(std::shared_ptr<Learn> learn, vantle::Ctx& ctx) {
  const vantle::Event& e = *ctx.Event;
  std::string botQQ = std::to_string(e.SelfID);
  std::string text = sentText(e);
  const Stores stores = storesFor(*learn, e);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    std::optional<std::string> reply = stores[i].first->tryGet(stores[i].second, text, botQQ);
    if (!reply) return answerFrom(learn, ctx, stores, i, std::move(text), std::move(botQQ));
    if (!reply->empty()) return found(ctx, std::move(*reply));
  }
  return false;
}

// Whether value ("file://" and a path) names a file in directory itself.
bool fileIn(std::string_view value, const std::string& directory) {
  namespace fs = std::filesystem;
  constexpr std::string_view kFile = "file://";
  if (!value.starts_with(kFile)) return false;
  const fs::path file = fs::path(value.substr(kFile.size())).lexically_normal();
  fs::path dir = fs::path(directory).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  return file.is_absolute() && file.has_filename() && file.parent_path() == dir;
}

// The answer with its taught pictures inline, for an implementation that
// cannot read the bot's disk. Only files of the pictures' directory are read:
// any other path (a store edited by hand) goes on as it stands.
vantle::Task<std::pair<msg::Message, vantle::MaybeError>> inlinePictures(std::string answer,
                                                                         std::string directory) {
  msg::Message segments = msg::ParseMessageFromString(answer);
  for (auto& segment : segments) {
    if (segment.Type != "image") continue;
    const std::string value = segment.Data.Value("file");
    if (!fileIn(value, directory)) continue;
    std::string path = value.substr(std::string_view("file://").size());
    auto [inlined, error] = co_await vantle::InlineFile(std::move(path));
    if (error) co_return std::pair<msg::Message, vantle::MaybeError>{msg::Message{}, error};
    segment.Data.Set("file", std::move(inlined));
  }
  co_return std::pair<msg::Message, vantle::MaybeError>{std::move(segments), std::nullopt};
}

vantle::Task<void> answer(std::shared_ptr<Learn> learn, vantle::Ctx& ctx) {
  const std::string* found = ctx.State.Get<std::string>(kAnswer);
  if (found == nullptr) co_return;
  if (found->find("file://") == std::string::npos || vantle::SendsFilesByPath(ctx.Caller().get())) {
    co_await ctx.Send(*found);
    co_return;
  }
  const std::string directory = learn->botPath + std::string(kImageDir);
  auto [segments, error] = co_await inlinePictures(*found, directory);
  if (error) {
    co_await reply(ctx, "ERROR: " + error->Text);
    co_return;
  }
  co_await ctx.Send(std::move(segments));
}

}  // namespace

std::shared_ptr<const Learned> LearnedStores() {
  std::lock_guard lock(learnedMu);
  return learned;
}

vantle::Task<Taught> PrepareTaught(std::string question, std::string answerText, int64_t self,
                                   bool superUser, std::string botPath,
                                   std::chrono::milliseconds downTimeout) {
  Taught t;
  t.Key = questionKey(question, self);
  RE2::Options options;
  options.set_log_errors(false);
  RE2 check("^" + t.Key + "$", options);
  if (!check.ok()) {
    t.Error = check.error();
    co_return t;
  }
  msg::Message answer = msg::ParseMessageFromString(answerText);
  const std::string directory = botPath + std::string(kImageDir);
  for (auto& segment : answer) {
    if (segment.Type != "image") continue;
    auto [name, error] = co_await down(segment.Data.Value("url"), directory, downTimeout);
    if (error) {
      t.Error = error->Text;
      co_return t;
    }
    segment.Data.Set("file", "file:///BOT_PATH/" + std::string(kImageDir) + name);
    segment.Data.Erase("url");
  }
  t.Answer = answer.CQString();
  // Only a super user's codes are taken as typed; anyone else's text next to
  // a code stays escaped, so it is sent back as text.
  if (t.Answer.find("CQ") == std::string::npos || superUser) {
    t.Answer = msg::UnescapeCQCodeText(t.Answer);
  }
  co_return t;
}

std::string ForgetKey(std::string question, int64_t self, bool admin) {
  if (question.find("CQ") == std::string::npos || admin) {
    question = msg::UnescapeCQCodeText(question);
  }
  return markBot(question, self);
}

void RegisterLearn(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto learn = std::make_shared<Learn>();
  learn->botPath = options.BotPath;
  if (learn->botPath.empty()) learn->botPath = std::filesystem::current_path().string() + "/";
  learn->downTimeout = options.DownTimeout;
  auto store = [&](const char* file) {
    return std::make_shared<QA>(learn->botPath + file, learn->botPath, options.Random,
                                options.Clock);
  };
  learn->chars = store("data/chat/char.json");
  learn->groups = store("data/chat/group.json");
  learn->users = store("data/chat/user.json");
  learn->chars->load();
  learn->groups->load();
  learn->users->load();
  utils::ClearInterruptedSavesIn(learn->botPath + std::string(kImageDir));
  {
    auto shared = std::make_shared<Learned>();
    shared->Chars = learn->chars;
    shared->Groups = learn->groups;
    shared->Users = learn->users;
    shared->BotPath = learn->botPath;
    shared->DownTimeout = learn->downTimeout;
    std::lock_guard lock(learnedMu);
    learned = std::move(shared);
  }

  engine.OnRegex("切换角色(.*)", {vantle::AdminPermission})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([learn](vantle::Ctx& ctx) { return chooseCharacter(learn, ctx); });
  engine.OnRegex(R"((.{1,2})问(.*)你答\s?\s?([\s\S]*))", {QAMatch(learn), QAPermission()})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([learn](vantle::Ctx& ctx) { return teach(learn, ctx); });
  engine.OnRegex("删除(.{1,2})问(.*)", {QAMatch(learn), QAPermission()})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([](vantle::Ctx& ctx) { return forget(ctx); });
  engine.OnRegex("看看(.{1,2})问", {QAMatch(learn)})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([learn](vantle::Ctx& ctx) { return list(learn, ctx); });
  engine.On("message", {vantle::Rule([learn](vantle::Ctx& ctx) { return hasAnswer(learn, ctx); })})
      ->SetBlock(false)
      ->SetPriority(kAnswerPriority)
      ->Handle([learn](vantle::Ctx& ctx) { return answer(learn, ctx); });
}

}  // namespace chat
