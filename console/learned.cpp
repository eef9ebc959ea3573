// The learned replies of the chat plugin, through its own stores: a change
// here answers in chat at once.
#include "plugins/chat/learned.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "console/page_routes.h"
#include "console/reply.h"
#include "vantle/bot.h"

namespace vantle::console {
namespace {

// Past this many pairs a listing stops and says so: a page lists what a
// person reads.
constexpr std::size_t kMaxPairs = 2000;

struct Store {
  std::shared_ptr<chat::QA> qa;
  std::string kind;
};

// The store of a kind ("user", "group", "character"), or the refusal.
std::optional<Store> storeOf(const std::shared_ptr<const chat::Learned>& learned,
                             const std::string& kind) {
  if (!learned) return std::nullopt;
  if (kind == "user") return Store{learned->Users, kind};
  if (kind == "group") return Store{learned->Groups, kind};
  if (kind == "character") return Store{learned->Chars, kind};
  return std::nullopt;
}

ApiReply noStore(const std::shared_ptr<const chat::Learned>& learned) {
  if (!learned) return detail::Error(503, "the chat plugin is not loaded", "问答插件未加载");
  return detail::Error(400, "kind: one of user, group, character", "类型只能是用户、群或角色");
}

// The account of the first connected bot, for the BOT_QQ of questions that
// at the bot; 0 while none is connected.
int64_t selfId() {
  int64_t self = 0;
  RangeBot([&](int64_t id, Ctx&) {
    self = id;
    return false;
  });
  return self;
}

}  // namespace

Task<ApiReply> GetLearned(ApiRequest request) {
  auto learned = chat::LearnedStores();
  auto store = storeOf(learned, detail::QueryText(request, "kind"));
  if (!store) co_return noStore(learned);
  std::optional<int64_t> owner;
  if (std::string text = detail::QueryText(request, "owner"); !text.empty()) {
    owner = text::ParseInt64(text::TrimSpace(text));
    if (!owner) co_return detail::Error(400, "owner: a number", "所有者必须是数字 (QQ 号、群号或角色编号)");
  }
  const std::string q = detail::QueryText(request, "q");
  // A copy, taken on the pool: the store's lock may be held by a save.
  auto copy = [qa = store->qa] { return qa->data(); };
  chat::QAData data = co_await Blocking(copy);
  nlohmann::json owners = nlohmann::json::array();
  nlohmann::json pairs = nlohmann::json::array();
  bool truncated = false;
  for (const auto& [id, questions] : data) {
    owners.push_back(id);
    if (owner && id != *owner) continue;
    for (const auto& [question, answer] : questions) {
      if (!q.empty() && question.find(q) == std::string::npos &&
          answer.find(q) == std::string::npos) {
        continue;
      }
      if (pairs.size() == kMaxPairs) {
        truncated = true;
        break;
      }
      pairs.push_back({{"owner", id}, {"question", question}, {"answer", answer}});
    }
  }
  co_return ApiReply{200, nlohmann::json{{"kind", store->kind},
                                         {"owners", std::move(owners)},
                                         {"pairs", std::move(pairs)},
                                         {"truncated", truncated}}};
}

Task<ApiReply> AddLearned(ApiRequest request) {
  auto learned = chat::LearnedStores();
  auto store = storeOf(learned, detail::BodyText(request, "kind").value_or(""));
  if (!store) co_return noStore(learned);
  auto owner = detail::BodyInt(request, "owner");
  if (!owner) co_return detail::Error(400, "owner: a number", "所有者必须是数字 (QQ 号、群号或角色编号)");
  auto question = detail::BodyText(request, "question");
  auto answer = detail::BodyText(request, "answer");
  if (!question || question->empty()) co_return detail::Error(400, "question: a text", "请填写问题");
  if (!answer || answer->empty()) co_return detail::Error(400, "answer: a text", "请填写回答");
  // The console's user holds a super user's rights: codes are taken as
  // typed, as the teach command takes them from a super user.
  chat::Taught taught = co_await chat::PrepareTaught(*question, *answer, selfId(), true,
                                                     learned->BotPath, learned->DownTimeout);
  if (taught.Error) co_return detail::Error(400, "ERROR: " + *taught.Error);
  auto save = [qa = store->qa, id = *owner, key = taught.Key, text = taught.Answer] {
    return qa->add(id, key, text);
  };
  if (auto error = co_await Blocking(save)) co_return detail::Error(500, *error);
  co_return ApiReply{
      200, nlohmann::json{{"owner", *owner}, {"question", taught.Key}, {"answer", taught.Answer}}};
}

Task<ApiReply> DeleteLearned(ApiRequest request) {
  auto learned = chat::LearnedStores();
  auto store = storeOf(learned, detail::BodyText(request, "kind").value_or(""));
  if (!store) co_return noStore(learned);
  auto owner = detail::BodyInt(request, "owner");
  if (!owner) co_return detail::Error(400, "owner: a number", "所有者必须是数字 (QQ 号、群号或角色编号)");
  auto question = detail::BodyText(request, "question");
  if (!question || question->empty()) co_return detail::Error(400, "question: a text", "请填写问题");
  auto keys = store->qa->keys(*owner);
  // A key as listed is removed as it is; anything else is read as the
  // delete command reads what it is given.
  std::string key = *question;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    key = chat::ForgetKey(key, selfId(), true);
  }
  auto remove = [qa = store->qa, id = *owner, key] {
    std::optional<std::string> error;
    std::string answer = qa->del(id, key, &error);
    return std::make_pair(std::move(answer), std::move(error));
  };
  auto [answer, error] = co_await Blocking(remove);
  if (error) co_return detail::Error(500, *error);
  if (answer.empty()) co_return detail::Error(404, "啊咧[" + key + "]是什么？");
  co_return ApiReply{200, nlohmann::json{{"question", key}, {"answer", answer}}};
}

}  // namespace vantle::console
