#include "plugins/mepo/mepo.h"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/common/rand.h"
#include "vantle/plugin.h"

namespace mepo {
namespace {

using vantle::Ctx;
using vantle::Task;
using vantle::message::MessageSegment;
using vantle::message::Text;
using Pool = std::span<const std::string_view>;

// Lower numbers are examined first, so a new reaction that must win over these needs a value below
// -1.
constexpr int kPriority = -1;
// The insults are examined before every other reaction of the persona.
constexpr int kInsultPriority = -2;

constexpr std::string_view kRobotSlur[] = {"萝卜子是对机器人的蔑称！",
                                           "是梅波......萝卜子可是对机器人的蔑称"};
// Serves hours 0 to 5 of both the morning and the night table, so each line has to fit either
// greeting.
constexpr std::string_view kSleepy[] = {
    "zzzz......",
    "zzzzzzzz......",
    "zzz...好涩哦..zzz....",
    "别...不要..zzz..那..zzz..",
    "嘻嘻..zzz..呐~..zzzz..",
    "...zzz....哧溜哧溜....",
};
constexpr std::string_view kMorning[] = {
    "啊......早上好...(哈欠)",
    "唔......吧唧...早上...哈啊啊~~~\n早上好......",
    "早上好......",
    "早上好呜......呼啊啊~~~~",
    "啊......早上好。\n昨晚也很激情呢！",
    "吧唧吧唧......怎么了...已经早上了么...",
    "早上好！",
    "......看起来像是傍晚，其实已经早上了吗？",
    "早上好......欸~~~脸好近呢",
};
constexpr std::string_view kTooLate[] = {
    "哼！这个点还早啥，昨晚干啥去了！？",
    "熬夜了对吧熬夜了对吧熬夜了对吧？？？！",
    "是不是熬夜是不是熬夜是不是熬夜？！",
};
constexpr std::string_view kEvening[] = {
    "早个啥？哼唧！我都准备洗洗睡了！",
    "不是...你看看几点了，哼！",
    "晚上好哇",
};
// The night table also draws from this pool, for hours 11 to 14, so a line added here can answer a
// good-night as well.
constexpr std::string_view kNoon[] = {
    "午安w",
    "午觉要好好睡哦，MEPO会陪伴在你身旁的w",
    "嗯哼哼~睡吧，就像平常一样安眠吧~o(≧▽≦)o",
    "睡你午觉去！哼唧！！",
};
constexpr std::string_view kTooEarly[] = {
    "你可猝死算了吧！",
    "？啊这",
    "亲，这边建议赶快去睡觉呢~~~",
    "不可忍不可忍不可忍！！为何这还不猝死！！",
};
constexpr std::string_view kDaytime[] = {
    "难不成？？晚上不想睡觉？？现在休息",
    "就......挺离谱的...现在睡觉",
    "现在还是白天哦，睡觉还太早了",
};
constexpr std::string_view kBedtime[] = {
    "嗯哼哼~睡吧，就像平常一样安眠吧~o(≧▽≦)o",
    "......(打瞌睡)",
    "呼...呼...已经睡着了哦~...呼......",
    "......我、我会在这守着你的，请务必好好睡着",
};
constexpr std::string_view kHighPerformance[] = {
    "当然，我是高性能的嘛~！",
    "小事一桩，我是高性能的嘛",
    "怎么样？还是我比较高性能吧？",
    "哼哼！我果然是高性能的呢！",
    "因为我是高性能的嘛！嗯哼！",
    "因为我是高性能的呢！",
    "哎呀~，我可真是太高性能了",
    "正是，因为我是高性能的",
    "是的。我是高性能的嘛♪",
    "毕竟我可是高性能的！",
    "嘿嘿，我的高性能发挥出来啦♪",
    "我果然是很高性能的机器人吧！",
    "是吧！谁叫我这么高性能呢！哼哼！",
    "交给我吧，有高性能的我陪着呢",
    "呣......我的高性能，毫无遗憾地施展出来了......",
};
// Some lines also stand in kHighPerformance; the pools are separate, so a change to a shared line
// has to be made in both.
constexpr std::string_view kNoProblem[] = {
    "当然，我是高性能的嘛~！",
    "没事没事，因为我是高性能的嘛！嗯哼！",
    "没事的，因为我是高性能的呢！",
    "正是，因为我是高性能的",
    "是的。我是高性能的嘛♪",
    "毕竟我可是高性能的！",
    "那种程度的事不算什么的。\n别看我这样，我可是高性能的",
    "没问题的，我可是高性能的",
};
// Shared by the question-mark handler and the "离谱" handler.
constexpr std::string_view kHuh[] = {"?", "？", "嗯？", "(。´・ω・)ん?", "ん？"};

// One row of a greeting table: the pool for the hours from..to, inclusive.
// An hour that no row covers gets no answer.
struct HourPool {
  int from;
  int to;
  // A view, not a copy: the pool arrays have static storage, so it stays valid for the whole run.
  // A pool built at run time would have to outlive its row.
  Pool pool;
};
using Greetings = std::span<const HourPool>;

// The rows cover 0 to 23 without gap or overlap, so a morning greeting has a pool at each hour: 17
// still gives kTooLate, 18 gives kEvening.
constexpr HourPool kMorningWords[] = {
    {0, 5, kSleepy}, {6, 8, kMorning}, {9, 17, kTooLate}, {18, 23, kEvening}};
constexpr HourPool kNoonWords[] = {{0, 5, kNoon}};
// Covers the whole day too. When moving a boundary, change both neighbours: 14 is the last hour of
// kNoon and 15 the first of kDaytime.
constexpr HourPool kNightWords[] = {
    {0, 5, kSleepy}, {6, 10, kTooEarly}, {11, 14, kNoon}, {15, 18, kDaytime}, {19, 23, kBedtime}};

// Everything the handlers of one registration share.
struct Persona {
  // Held by pointer because the rule from MepoSwitch keeps a share of it: a Set made by a handler
  // is seen by that rule at its next check.
  std::shared_ptr<Switch> awake = std::make_shared<Switch>(true);
  std::shared_ptr<utils::Clock> clock;
  std::shared_ptr<utils::Random> random;
  std::string assets;

  // True once in n: a draw from 0 to n-1 that came out 0.
  bool chance(uint64_t n) const { return random->Intn(n) == 0; }
  MessageSegment text(Pool pool) const { return utils::randText(*random, pool); }
  MessageSegment image(std::initializer_list<std::string_view> files) const {
    return utils::randImage(*random, assets, files);
  }
  MessageSegment record(std::initializer_list<std::string_view> files) const {
    return utils::randRecord(*random, assets, files);
  }
  // The greeting for the local hour, none when no row covers it.
  std::optional<MessageSegment> greeting(Greetings table) const {
    // Read once, so that all rows are compared with the same hour even if it changes during the
    // loop.
    const int hour = clock->Local().Hour;
    for (const HourPool& row : table) {
      // The first row that fits wins; were two rows to overlap, the later one would never be used
      // for the shared hours.
      if (hour >= row.from && hour <= row.to) return text(row.pool);
    }
    return std::nullopt;
  }
};

// Takes the segment by value, so it lives in the coroutine while the send is under way. ctx is
// only a reference and must outlive the awaited task.
Task<void> reply(Ctx& ctx, MessageSegment segment) { co_await ctx.SendChain(std::move(segment)); }

// Turns a missing greeting into silence, so the greeting handlers need no check of their own.
Task<void> greet(Ctx& ctx, std::optional<MessageSegment> greeting) {
  if (greeting) co_await reply(ctx, std::move(*greeting));
}

}  // namespace

vantle::Rule MepoSwitch(std::shared_ptr<const Switch> awake) {
  return [awake = std::move(awake)](Ctx& ctx) { return awake->Awake(ctx); };
}

vantle::Rule MepoSleep(std::shared_ptr<utils::Clock> clock) {
  return [clock = std::move(clock)](Ctx&) {
    const int hour = clock->Local().Hour;
    // Hour 0 passes: at 00:30 the persona still reacts, at 01:00 and 05:59 it does not, and at
    // 06:00 it does again.
    return hour < 1 || hour > 5;
  };
}

namespace {

const vantle::settings::Schema<Options>& schema() {
  // Built once, on the first call, and used by both Settings and OptionsFrom, so the described
  // section and the values read from it cannot drift apart.
  static const auto s = vantle::settings::Schema<Options>("mepo")
                            .Text("asset_url", &Options::AssetBase,
                                  "The base address of the persona's pictures and voice clips; "
                                  "the OneBot implementation fetches them, so it must reach this "
                                  "address. A missing final \"/\" is added.")
                            .Then([](Options& o) {
                              // Turns "host/mepo" into "host/mepo/" and leaves an address that
                              // already ends in "/" alone. This belongs to the settings path;
                              // Register takes AssetBase as it is, so options filled in by hand
                              // must bring their own "/".
                              if (!o.AssetBase.ends_with('/')) o.AssetBase += '/';
                            });
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto p = std::make_shared<Persona>();
  p->clock = options.Clock;
  p->random = options.Random;
  p->assets = options.AssetBase;

  const vantle::Rule on = MepoSwitch(p->awake);
  const vantle::Rule notAsleep = MepoSleep(p->clock);
  const std::vector<vantle::Rule> onOnly = {on};
  const std::vector<vantle::Rule> up = {on, notAsleep};
  const std::vector<vantle::Rule> upToMe = {on, notAsleep, vantle::OnlyToMe};

  engine.OnFullMatch("MEPO醒醒", {vantle::AdminPermission})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        p->awake->Set(ctx, true);
        co_await reply(ctx, Text("嗯呜呜……zu先生……？"));
      });
  engine.OnFullMatch("MEPO睡吧", {vantle::AdminPermission})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        p->awake->Set(ctx, false);
        co_await reply(ctx, Text("Zzz……Zzz……"));
      });
  engine.OnFullMatch("萝卜子", up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        MessageSegment answer = p->chance(2) ? p->text(kRobotSlur) : p->record({"RocketPunch.amr"});
        co_await reply(ctx, std::move(answer));
      });
  engine
      .OnKeywordGroup({"喜欢", "爱你", "爱", "suki", "daisuki", "すき", "好き", "贴贴", "老婆",
                       "亲一个", "mua"},
                      upToMe)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        if (!p->chance(10)) co_return;
        MessageSegment picture = p->image({"SUKI.jpg", "SUKI1.jpg", "SUKI2.png"});
        co_await reply(ctx, std::move(picture));
      });
  engine
      .OnKeywordGroup({"草你妈", "操你妈", "脑瘫", "废柴", "fw", "five", "废物", "战斗", "爬",
                       "爪巴", "sb", "SB", "傻B"},
                      upToMe)
      ->SetBlock(true)
      ->SetPriority(kInsultPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        MessageSegment picture = p->image({"FN.jpg", "WQ.jpg", "WQ1.jpg"});
        co_await reply(ctx, std::move(picture));
      });
  engine.OnFullMatchGroup({"早安", "早哇", "早上好", "ohayo", "哦哈哟", "お早う"}, onOnly)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> { co_await greet(ctx, p->greeting(kMorningWords)); });
  engine.OnFullMatchGroup({"中午好", "午安"}, onOnly)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> { co_await greet(ctx, p->greeting(kNoonWords)); });
  engine.OnFullMatchGroup({"晚安", "oyasuminasai", "おやすみなさい"}, onOnly)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> { co_await greet(ctx, p->greeting(kNightWords)); });
  engine.OnKeywordGroup({"高性能", "太棒了", "すごい", "sugoi", "斯国一", "よかった"}, upToMe)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> { co_await reply(ctx, p->text(kHighPerformance)); });
  engine
      .OnKeywordGroup({"没事", "没关系", "大丈夫", "还好", "不要紧", "没出大问题", "没伤到哪"},
                      upToMe)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> { co_await reply(ctx, p->text(kNoProblem)); });
  engine.OnKeywordGroup({"好吗", "是吗", "行不行", "能不能", "可不可以"}, up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        if (!p->chance(2)) co_return;
        MessageSegment picture = p->image({"YES.png", "NO.jpg"});
        co_await reply(ctx, std::move(picture));
      });
  engine.OnFullMatchGroup({"啊这"}, up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        if (!p->chance(2)) co_return;
        MessageSegment picture = p->image({"AZ.jpg", "AZ1.jpg"});
        co_await reply(ctx, std::move(picture));
      });
  engine.OnFullMatchGroup({"我好了"}, up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        MessageSegment answer = utils::randText(*p->random, {"不许好！", "憋回去！"});
        co_await reply(ctx, std::move(answer));
      });
  engine.OnFullMatchGroup({"？", "?", "¿"}, up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        const uint64_t draw = p->random->Intn(5);
        if (draw == 0) {
          co_await reply(ctx, p->text(kHuh));
        } else if (draw <= 2) {
          MessageSegment picture = p->image({"WH.jpg", "WH1.jpg", "WH2.jpg", "WH3.jpg"});
          co_await reply(ctx, std::move(picture));
        }
      });
  engine.OnKeyword("离谱", up)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) -> Task<void> {
        const uint64_t draw = p->random->Intn(5);
        if (draw == 0) {
          co_await reply(ctx, p->text(kHuh));
        } else if (draw <= 2) {
          MessageSegment picture = p->image({"WH.jpg"});
          co_await reply(ctx, std::move(picture));
        }
      });
  engine.OnKeyword("答应我", upToMe)
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([](Ctx& ctx) -> Task<void> { co_await reply(ctx, Text("我无法回应你的请求")); });
}

}  // namespace mepo

VANTLE_PLUGIN(mepo) {
  return {.Name = "mepo",
          .Parts = {{.Name = mepo::kPart, .Help = "人格 MEPO 的对话", .Listed = 300}},
          .Sections = {mepo::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            mepo::Register(e, mepo::OptionsFrom(s.Of("mepo")));
          }};
}
