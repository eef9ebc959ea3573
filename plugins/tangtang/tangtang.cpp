#include "plugins/tangtang/tangtang.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/common/rand.h"
#include "vantle/plugin.h"

namespace tangtang {
namespace {

using vantle::Ctx;
using vantle::Task;
using vantle::message::Text;

constexpr int kPriority = -1;
constexpr int kChance = 80;

enum class Kind { kFullMatch, kKeyword };

// One fixed reaction: the words it looks for, whether the message must be
// addressed to the bot, and the replies it picks from.
struct Row {
  Kind kind;
  bool toMe;
  // Must hold at least one word, since make reads the front of a single-word row.
  std::vector<std::string> words;
  std::vector<std::string> replies;
};

// Registration order; a row of one word uses the single-word constructor.
std::vector<Row> rows() {
  constexpr auto F = Kind::kFullMatch;
  constexpr auto K = Kind::kKeyword;
  return {
      {F, false, {"！", "!"}, {"一个感叹号"}},
      {F, false, {"！？", "？！", "!?", "?!"}, {"惊讶"}},
      {F, false, {"…"}, {"不知道该说什么", "啊咧？"}},
      {K, false, {"不记得"}, {"忘川河流淌而过"}},
      {K, false, {"可怜", "好累啊"}, {"给你抱抱", "摸摸头(๑•́ωก̀๑)"}},
      {K, false, {"好冷"}, {"多穿点", "赶紧躺被窝"}},
      {F, true, {"啾啾"}, {"啾啾"}},
      {F, true, {"乖"}, {"好饿……先请我吃饭饭"}},
      {K, true, {"听话"}, {"我只听主人的话"}},
      {F, true, {"举高高"}, {"好重，举不动！"}},
      {K, true, {"何在"}, {"我在二次元"}},
      {F, true, {"傲娇"}, {"哼"}},
      {F, true, {"卖萌"}, {"(´ฅω•ฅ｀)ﾁﾗｯ"}},
      {F, true, {"变身"}, {"人家才不是马猴烧酒呐！"}},
      {F, true, {"可爱"}, {"٩(๑òωó๑)۶"}},
      {K, true, {"吃饭了吗"}, {"等你投食"}},
      {K, true, {"吃鱼"}, {"姬气人吃不得这些东西"}},
      {K, true, {"唱歌"}, {"不唱"}},
      {K, true, {"在不在"}, {"好啦好啦"}},
      {K, true, {"坏掉了"}, {"我不是我没有"}},
      {K, true, {"夸人"}, {"真是太厉害了呢"}},
      {K, true, {"女仆模式"}, {"狗修金sama"}},
      {K, true, {"抱抱"}, {"请不要乱摸"}},
      {K, true, {"揉揉"}, {"不要不可以"}},
      {K, true, {"摸头"}, {"不行，你摸不到"}},
      {K, true, {"摸摸"}, {"lsp走开"}},
      {K, true, {"放屁"}, {"我只是个姬气人，你想多了"}},
      {K, true, {"数数"}, {"就不数"}},
      {K, true, {"爱我"}, {"才不爱你呢"}},
      {K, true, {"被玩坏了"}, {"你才被玩坏了"}},
      {K, true, {"跳舞"}, {"跳你妹，我只是姬气人"}},
      {K, true, {"过肩摔"}, {"棠棠不会"}},
      {K, true, {"还能塞得下"}, {"凑不要脸"}},
      {K, true, {"钉宫三连"}, {"八嘎hentai无路赛"}},
      {K, true, {"攻略"}, {"lsp别想泡我"}},
  };
}

// The replies to one to six "。", by count.
constexpr std::string_view kBubbles[] = {"一个泡泡。。", "两个泡泡。", "三个泡泡",
                                         "四个泡泡。。", "五个泡泡",   "六个泡泡"};

// Counts matches that do not overlap, going on after the end of each: "。。" holds two "。", though
// it is six bytes in UTF-8. part must not be empty, or the search would stay in place and never
// end.
size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

vantle::MatcherPtr make(vantle::Engine& engine, const Row& row, std::vector<vantle::Rule> rules) {
  const bool one = row.words.size() == 1;
  if (row.kind == Kind::kKeyword) {
    return one ? engine.OnKeyword(row.words.front(), std::move(rules))
               : engine.OnKeywordGroup(row.words, std::move(rules));
  }
  return one ? engine.OnFullMatch(row.words.front(), std::move(rules))
             : engine.OnFullMatchGroup(row.words, std::move(rules));
}

}  // namespace

vantle::Rule TangTangSwitch(std::shared_ptr<const Switch> awake) {
  return [awake = std::move(awake)](Ctx& ctx) { return awake->Awake(ctx); };
}

// A draw from 0 to 99 passes when it is below percent: with 80, the values 0 to 79 pass. A
// negative percent is raised to 0 first, because as an unsigned number it would be huge and let
// every draw pass.
vantle::Rule TangTangChance(int percent, std::shared_ptr<utils::Random> random) {
  return [percent, random = std::move(random)](Ctx&) {
    return random->Intn(100) < static_cast<uint64_t>(percent < 0 ? 0 : percent);
  };
}

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto awake = std::make_shared<Switch>(true);
  auto random = options.Random;
  const std::vector<vantle::Rule> s = {TangTangSwitch(awake), TangTangChance(kChance, random)};
  std::vector<vantle::Rule> sToMe = s;
  sToMe.push_back(vantle::OnlyToMe);

  engine.OnFullMatch("棠棠醒醒", {vantle::AdminPermission})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([awake](Ctx& ctx) -> Task<void> {
        awake->Set(ctx, true);
        co_await ctx.SendChain(Text("啊……好困啊……"));
      });
  engine.OnFullMatch("棠棠睡吧", {vantle::AdminPermission})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([awake](Ctx& ctx) -> Task<void> {
        awake->Set(ctx, false);
        co_await ctx.SendChain(Text("那晚安咯……"));
      });
  engine.OnRegex("^。{1,6}$", s)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([](Ctx& ctx) -> Task<void> {
        const size_t n = countOf(ctx.MessageString(), "。");
        if (n >= 1 && n <= std::size(kBubbles)) co_await ctx.SendChain(Text(kBubbles[n - 1]));
      });
  for (Row& row : rows()) {
    make(engine, row, row.toMe ? sToMe : s)
        ->SetBlock(true)
        ->SetPriority(kPriority)
        ->Handle([random, replies = std::move(row.replies)](Ctx& ctx) -> Task<void> {
          co_await ctx.SendChain(utils::randText(*random, replies));
        });
  }
}

}  // namespace tangtang

VANTLE_PLUGIN(tangtang) {
  return {.Name = "tangtang",
          .Parts = {{.Name = tangtang::kPart, .Help = "人格棠棠的对话", .Listed = 400}},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections&) {
            tangtang::Register(e);
          }};
}
