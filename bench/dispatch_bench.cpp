// Cost of one group message through the event processor with a matcher list
// the size of the full bot's: decoding, preparing, logging, and the walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "bench/bench_main.h"
#include "plugins/control/switches.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/engine.h"
#include "vantle/log.h"
#include "vantle/rules.h"

namespace {

using vantle::Ctx;
using vantle::Json;
using vantle::Rule;

constexpr int64_t kSelf = 3141592653;
constexpr int64_t kGroup = 736821045;
// Two ordinary members; the second has a learned answer, the first has none.
// Same number of digits, so both frames cost the same to decode.
constexpr int64_t kMember = 1928374650;
constexpr int64_t kAsker = 1928374651;
constexpr int kAnswerPriority = 9999;

// A plain chat line, addressed to nobody: the common case in a busy group.
constexpr std::string_view kText = "今晚八点有人一起开黑吗？steam 上见，老地方 ok 不";

// Written out by hand, members in the order a OneBot implementation sends
// them; a JSON object would reorder them.
std::string GroupFrame(int64_t user, bool segmentArray) {
  const std::string text = Json(kText).dump();
  const std::string message =
      segmentArray ? R"([{"type":"text","data":{"text":)" + text + "}}]" : text;
  const std::string id = std::to_string(user);
  return R"({"post_type":"message","message_type":"group","time":1700000000,"self_id":)" +
         std::to_string(kSelf) + R"(,"sub_type":"normal","anonymous":null,"font":0,"group_id":)" +
         std::to_string(kGroup) + R"(,"message":)" + message +
         R"(,"message_id":-2107483521,"message_seq":40213,"raw_message":)" + text +
         R"(,"sender":{"age":0,"area":"","card":"阿辉","level":"","nickname":"Hui",)" +
         R"("role":"member","sex":"unknown","title":"","user_id":)" + id + R"(},"user_id":)" + id +
         "}";
}

// Records what the bot sends and answers every call with a message id.
class RecordingCaller : public vantle::APICaller {
 public:
  std::pair<vantle::APIResponse, vantle::MaybeError> CallApi(vantle::APIRequest request) override {
    std::lock_guard lock(mu_);
    request.Echo = ++calls_;
    last_ = std::move(request);
    vantle::APIResponse rsp;
    rsp.Status = "ok";
    rsp.Data = Json{{"message_id", static_cast<int64_t>(calls_)}};
    rsp.Echo = calls_;
    return {std::move(rsp), std::nullopt};
  }

  uint64_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastAction() const {
    std::lock_guard lock(mu_);
    return last_.Action;
  }

 private:
  mutable std::mutex mu_;
  uint64_t calls_ = 0;
  vantle::APIRequest last_;
};

// Handlers of matchers that must never accept the benchmark's message; a run
// means the matcher set no longer measures what it claims to.
std::atomic<uint64_t> strayRuns{0};
vantle::Task<void> stray(Ctx&) {
  strayRuns.fetch_add(1, std::memory_order_relaxed);
  co_return;
}

// Holds the snapshot while deleting: each Delete replaces the listed vector,
// so iterating over a temporary snapshot would read freed memory.
void DeleteAllMatchers() {
  auto listed = vantle::detail::ListedMatchers();
  for (const auto& m : *listed) m->Delete();
}

vantle::Task<void> answer(Ctx& ctx) {
  co_await ctx.SendChain(vantle::message::Text("八点见，老地方！"));
}

struct Priority {
  std::string_view text;
  int priority;
};

// Lists about a hundred matchers of every kind, with the priorities the
// plugins use. Without text rules the keyword and full-match matchers are
// left out, which tells how often the walk renders the CQ string.
class MatcherSet {
 public:
  explicit MatcherSet(bool textRules) { Register(textRules); }
  ~MatcherSet() { DeleteAllMatchers(); }
  MatcherSet(const MatcherSet&) = delete;
  MatcherSet& operator=(const MatcherSet&) = delete;

 private:
  static void Register(bool textRules) {
    auto& e = vantle::DefaultEngine();
    const std::vector<Rule> admin = {vantle::OnlyGroup, vantle::AdminPermission};
    const std::vector<Rule> super = {vantle::SuperUserPermission};
    const std::vector<Rule> toMe = {vantle::OnlyToMe};

    for (auto [pattern, priority] : {
             Priority{"^(?:MEPO|mepo)(.*)$", -2},
             Priority{"^棠棠(.{0,8})$", -1},
             Priority{"(?:https?://)?github\\.com/([^/\\s]+)/([^/\\s#?]+)", 0},
             Priority{"^设置(.*)定时(.*)$", 0},
             Priority{"^删除(.*)定时$", 0},
             Priority{"^取消(.*)定时$", 0},
             Priority{"^(.{1,10})今天的人设$", 0},
             Priority{"^(.*)叫什么$", 0},
             Priority{"^我的(.{1,6})是什么$", 0},
             Priority{"^pixiv\\s*(\\d+)$", 30},
             Priority{"pixiv\\.net/artworks/(\\d+)", 30},
             Priority{"^(?:禁言|ban)\\s*\\[CQ:at,qq=(\\d+)\\]\\s*(\\d+)(分钟|小时|天)?$", 40},
             Priority{"^(.*)群聊转发(.*)$", 40},
             Priority{"\\[CQ:image,file=([0-9a-f]{32})\\.image", 999},
         }) {
      e.OnRegex(std::string(pattern))->SetBlock(true)->SetPriority(priority)->Handle(stray);
    }

    for (auto [command, priority] : {
             Priority{"空调开", 0},
             Priority{"空调关", 0},
             Priority{"群温度", 0},
             Priority{"升温", 0},
             Priority{"降温", 0},
             Priority{"我说", 0},
             Priority{"大家说", 0},
             Priority{"有人说", 0},
             Priority{"不要回答", 0},
             Priority{"删除问题", 0},
             Priority{"看看问题", 0},
             Priority{"看看大家问题", 0},
             Priority{"切换角色", 0},
             Priority{"列出所有定时", 0},
             Priority{"今日运势", 0},
         }) {
      e.OnCommand(std::string(command))->SetBlock(true)->SetPriority(priority)->Handle(stray);
    }
    for (auto command :
         {"升为管理", "取消管理", "踢出群聊", "退出群聊", "禁言", "解除禁言", "开启全员禁言",
          "解除全员禁言", "修改名片", "修改头衔", "申请头衔", "群聊转发", "私聊转发", "修改群名"}) {
      e.OnCommand(command, admin)->SetBlock(true)->SetPriority(40)->Handle(stray);
    }
    // On a part, as the plugin registers them, so a chat can switch them off.
    e.Part("点歌")
        .OnCommandGroup({"点歌", "qq点歌", "网易点歌", "酷我点歌", "酷狗点歌"})
        ->SetBlock(true)
        ->SetPriority(0)
        ->Handle(stray);
    e.OnCommandGroup({"重启", "状态"}, super)->SetBlock(true)->SetPriority(0)->Handle(stray);

    for (auto [prefix, priority] : {
             Priority{"MEPO说", -2},
             Priority{"设置随机图片网址", 20},
             Priority{"来份", 24},
             Priority{"搜图", 999},
             Priority{"https://github.com/", 0},
             Priority{"异能", 0},
             Priority{"echo", 0},
         }) {
      e.OnPrefix(std::string(prefix))->SetBlock(true)->SetPriority(priority)->Handle(stray);
    }
    e.OnPrefixGroup({"以图搜图", "识图"})->SetBlock(true)->SetPriority(999)->Handle(stray);

    for (auto suffix : {"棠棠", "的运势", "是谁", "叫什么名字"}) {
      e.OnSuffix(suffix)->SetBlock(true)->SetPriority(0)->Handle(stray);
    }
    e.OnSuffixGroup({"好可爱", "好帅"})->SetBlock(true)->SetPriority(-1)->Handle(stray);

    if (textRules) {
      for (auto [keyword, priority] : {
               Priority{"贴贴", -1},
               Priority{"摸摸", -1},
               Priority{"抱抱", -1},
               Priority{"早安", -2},
               Priority{"晚安", -2},
               Priority{"午安", -2},
               Priority{"好耶", -2},
               Priority{"呜呜", -2},
               Priority{"笑死", -2},
               Priority{"[CQ:record", -2},
               Priority{"色图", 24},
               Priority{"涩图", 24},
               Priority{"以图搜图", 999},
               Priority{"[CQ:image", 999},
           }) {
        e.OnKeyword(std::string(keyword))->SetBlock(true)->SetPriority(priority)->Handle(stray);
      }
      e.OnKeywordGroup({"MEPO在吗", "MEPO 在吗"})->SetBlock(true)->SetPriority(-2)->Handle(stray);
      e.OnKeywordGroup({"棠棠在吗", "棠棠 在吗"})->SetBlock(true)->SetPriority(-1)->Handle(stray);

      for (auto [text, priority] : {
               Priority{"在吗", -1},
               Priority{"签到", 0},
               Priority{"打卡", 0},
               Priority{"空调", 0},
               Priority{"来点音乐", 0},
               Priority{"随机图片", 20},
               Priority{"搜图", 999},
               Priority{"棠棠", -1},
           }) {
        e.OnFullMatch(std::string(text))->SetBlock(true)->SetPriority(priority)->Handle(stray);
      }
      e.OnFullMatchGroup({"MEPO", "mepo"})->SetBlock(true)->SetPriority(-2)->Handle(stray);
      e.OnFullMatchGroup({"来份涩图", "来份色图"})->SetBlock(true)->SetPriority(24)->Handle(stray);
      e.OnFullMatchGroup({"help", "/help", "帮助", "/帮助"}, toMe)
          ->SetBlock(true)
          ->SetPriority(999)
          ->Handle(stray);
    }

    e.OnMessage(toMe)->SetPriority(-2)->Handle(stray);
    e.OnMessage({vantle::OnlyToMe, vantle::OnlyGroup})->SetPriority(-1)->Handle(stray);
    e.OnMessage(toMe)->SetBlock(true)->SetPriority(10)->Handle(stray);
    e.OnMessage({vantle::OnlyGroup, vantle::SuperUserPermission})->SetPriority(40)->Handle(stray);
    e.OnMessage({vantle::OnlyToMe, vantle::AdminPermission})->SetPriority(40)->Handle(stray);
    e.OnMessage({vantle::CheckUser({10001, 10002})})->SetPriority(999)->Handle(stray);

    e.OnNotice()->SetPriority(0)->Handle(stray);
    e.On("notice/notify/poke", toMe)->SetBlock(true)->SetPriority(0)->Handle(stray);
    e.On("notice/notify/lucky_king")->SetPriority(0)->Handle(stray);
    e.On("notice/group_increase")->SetPriority(40)->Handle(stray);
    e.On("notice/group_decrease")->SetPriority(40)->Handle(stray);
    e.On("notice/group_ban")->SetPriority(40)->Handle(stray);
    e.On("notice/group_admin")->SetPriority(40)->Handle(stray);
    e.On("notice/friend_add")->SetPriority(0)->Handle(stray);
    e.OnRequest()->SetPriority(0)->Handle(stray);
    e.On("request/friend")->SetPriority(40)->Handle(stray);
    e.On("request/group/invite")->SetPriority(40)->Handle(stray);
    e.OnMetaEvent()->SetPriority(0)->Handle(stray);

    // The learned answer runs last of all and only for the member who taught
    // the bot something.
    e.OnMessage({vantle::CheckUser({kAsker})})
        ->SetBlock(true)
        ->SetPriority(kAnswerPriority)
        ->Handle(answer);
  }
};

// Allocations of one event once everything is warm (compiled expressions'
// caches, the State's capacity); the smallest of a few runs.
uint64_t AllocsOfOneEvent(std::string_view frame,
                          const std::shared_ptr<vantle::APICaller>& caller) {
  for (int i = 0; i < 3; ++i) vantle::detail::processEvent(frame, caller);
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (int i = 0; i < 5; ++i) {
    uint64_t before = bench::Allocations();
    vantle::detail::processEvent(frame, caller);
    best = std::min(best, bench::Allocations() - before);
  }
  return best;
}

// Allocations of one CQString of the message as the matchers see it.
uint64_t AllocsOfOneCQString(std::string_view frame) {
  auto event = vantle::detail::DecodeEvent(frame);
  event->DetailType = event->MessageType;
  vantle::detail::preprocessMessageEvent(*event);
  uint64_t before = bench::Allocations();
  std::string text = event->Message.CQString();
  benchmark::DoNotOptimize(text.data());
  return bench::Allocations() - before;
}

// How many times one event renders the CQ string: the allocations that the
// keyword and full-match matchers add, over those of one rendering. Their
// rules allocate nothing else when they reject.
double CQStringsPerEvent(std::string_view frame, const std::shared_ptr<vantle::APICaller>& caller) {
  uint64_t with, without;
  {
    MatcherSet set(/*textRules=*/true);
    with = AllocsOfOneEvent(frame, caller);
  }
  {
    MatcherSet set(/*textRules=*/false);
    without = AllocsOfOneEvent(frame, caller);
  }
  uint64_t one = AllocsOfOneCQString(frame);
  if (one == 0) return -1;  // a rendering without allocations cannot be counted this way
  return static_cast<double>(static_cast<int64_t>(with) - static_cast<int64_t>(without)) /
         static_cast<double>(one);
}

// The plugin switches the dispatcher asks once per event.
enum class Switched {
  kNotAsked,   // none installed
  kNoneOff,    // installed, nothing off anywhere
  kElsewhere,  // another group has a plugin off: the event's chat is looked up
  kHere,       // the event's group has one off: each matcher's part is tested
};

// A store in a directory of its own, asked by the dispatcher while it lives.
class SwitchesInstalled {
 public:
  explicit SwitchesInstalled(Switched how) {
    if (how == Switched::kNotAsked) return;
    char pattern[] = "/tmp/vantle-bench-XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    store_ = std::make_shared<control::Switches>(dir_ + "/switches.json",
                                                 std::vector<std::string>{"点歌", "随机图片"},
                                                 std::vector<std::string>{});
    store_->Load();
    if (how != Switched::kNoneOff) {
      ok_ = !store_->SetGroup(how == Switched::kHere ? kGroup : kGroup + 1, "点歌", false);
    }
    vantle::detail::SetPartsOff([s = store_](const vantle::Event& e) { return s->OffBits(e.GroupID); });
  }
  ~SwitchesInstalled() {
    if (!store_) return;
    vantle::detail::SetPartsOff(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ok() const { return ok_; }

 private:
  std::string dir_;
  std::shared_ptr<control::Switches> store_;
  bool ok_ = true;
};

void BM_ProcessEvent(benchmark::State& state, bool segmentArray, bool answered,
                     Switched switched = Switched::kNotAsked) {
  const std::string frame = GroupFrame(answered ? kAsker : kMember, segmentArray);
  auto caller = std::make_shared<RecordingCaller>();
  const bool lead = state.thread_index() == 0;
  double cqStrings = 0;
  if (lead) cqStrings = CQStringsPerEvent(frame, std::make_shared<RecordingCaller>());

  // Threads of one run share the list; the first one lists it.
  static std::unique_ptr<MatcherSet> set;
  static std::unique_ptr<SwitchesInstalled> switches;
  if (lead) {
    switches = std::make_unique<SwitchesInstalled>(switched);
    if (!switches->Ok()) state.SkipWithError("the switch could not be saved");
    set = std::make_unique<MatcherSet>(/*textRules=*/true);
    state.counters["matchers"] = static_cast<double>(vantle::detail::ListedMatchers()->size());
  }
  uint64_t straysBefore = strayRuns.load();
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    vantle::detail::processEvent(frame, caller);
  }
  if (!lead) return;
  // Counted over all threads of the run, so the first one reports for all.
  bench::ReportAllocs(state, before);
  state.counters["cq_strings/event"] = cqStrings;
  uint64_t expected = answered ? static_cast<uint64_t>(state.iterations()) : 0;
  if (strayRuns.load() != straysBefore) {
    state.SkipWithError("a matcher other than the learned answer accepted the message");
  } else if (state.threads() == 1 && (caller->Calls() != expected ||
                                      (answered && caller->LastAction() != "send_group_msg"))) {
    state.SkipWithError("the learned answer did not answer exactly once per event");
  }
  set.reset();
  switches.reset();
}

// The share of decoding alone: the frame's JSON and the event's fields.
void BM_DecodeEvent(benchmark::State& state, bool segmentArray) {
  const std::string frame = GroupFrame(kMember, segmentArray);
  auto decoded = vantle::detail::DecodeEvent(frame);
  if (decoded->GroupID != kGroup || !decoded->Sender || decoded->Sender->ID != kMember ||
      decoded->RawMessage != kText) {
    state.SkipWithError("the frame does not decode to the group message it stands for");
    return;
  }
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto event = vantle::detail::DecodeEvent(frame);
    benchmark::DoNotOptimize(event.get());
  }
  bench::ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetLabel(std::to_string(frame.size()) + " bytes");
}
BENCHMARK_CAPTURE(BM_DecodeEvent, cq, false);
BENCHMARK_CAPTURE(BM_DecodeEvent, array, true);

// Decoding plus preparing the message (segments, log line, addressing): all
// an event costs before the first matcher.
void BM_PrepareEvent(benchmark::State& state, bool segmentArray) {
  const std::string frame = GroupFrame(kMember, segmentArray);
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto event = vantle::detail::DecodeEvent(frame);
    event->DetailType = event->MessageType;
    vantle::detail::preprocessMessageEvent(*event);
    benchmark::DoNotOptimize(event.get());
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_PrepareEvent, cq, false);
BENCHMARK_CAPTURE(BM_PrepareEvent, array, true);

// How the walk's cost grows with keyword and full-match rules that all reject:
// the CQ string they search is rendered once per event, not once per rule.
void BM_TextRules(benchmark::State& state) {
  const std::string frame = GroupFrame(kMember, /*segmentArray=*/false);
  auto caller = std::make_shared<RecordingCaller>();
  const uint64_t base = AllocsOfOneEvent(frame, caller);
  const auto n = state.range(0);
  auto& e = vantle::DefaultEngine();
  for (int64_t i = 0; i < n; ++i) {
    std::string word = "关键词" + std::to_string(i);
    auto m = i % 2 == 0 ? e.OnKeyword(word) : e.OnFullMatch(word);
    m->SetBlock(true)->SetPriority(static_cast<int>(i))->Handle(stray);
  }
  const uint64_t withRules = AllocsOfOneEvent(frame, caller);
  const uint64_t one = AllocsOfOneCQString(frame);

  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    vantle::detail::processEvent(frame, caller);
  }
  bench::ReportAllocs(state, before);
  state.counters["cq_strings/event"] =
      static_cast<double>(withRules - base) / static_cast<double>(one);
  DeleteAllMatchers();
}
BENCHMARK(BM_TextRules)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

// The walk's cost per rule kind: matchers of one kind, all rejecting the plain
// chat line. Enough of them that the walk stands out of the decoding's noise;
// per matcher it is the time over that of BM_TextRules/0 (no matchers), over
// the count.
constexpr int kOneKindCount = 1000;

void BM_RulesOfOneKind(benchmark::State& state, std::string_view kind) {
  const std::string frame = GroupFrame(kMember, /*segmentArray=*/false);
  auto caller = std::make_shared<RecordingCaller>();
  auto& e = vantle::DefaultEngine();
  for (int i = 0; i < kOneKindCount; ++i) {
    std::string word = "词" + std::to_string(i);
    vantle::MatcherPtr m;
    if (kind == "regex") {
      m = e.OnRegex("^" + word + "(.*)$");
    } else if (kind == "command") {
      m = e.OnCommand(word);
    } else if (kind == "prefix") {
      m = e.OnPrefix(word);
    } else if (kind == "suffix") {
      m = e.OnSuffix(word);
    } else if (kind == "to_me") {
      m = e.OnMessage({vantle::OnlyToMe});
    } else {
      m = e.On("notice/notify/poke");
    }
    m->SetBlock(true)->SetPriority(i)->Handle(stray);
  }
  AllocsOfOneEvent(frame, caller);  // warms compiled expressions
  state.counters["matchers"] = kOneKindCount;
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    vantle::detail::processEvent(frame, caller);
  }
  bench::ReportAllocs(state, before);
  DeleteAllMatchers();
}
BENCHMARK_CAPTURE(BM_RulesOfOneKind, regex, "regex");
BENCHMARK_CAPTURE(BM_RulesOfOneKind, command, "command");
BENCHMARK_CAPTURE(BM_RulesOfOneKind, prefix, "prefix");
BENCHMARK_CAPTURE(BM_RulesOfOneKind, suffix, "suffix");
BENCHMARK_CAPTURE(BM_RulesOfOneKind, only_to_me, "to_me");
BENCHMARK_CAPTURE(BM_RulesOfOneKind, notice_type, "notice");

}  // namespace

BENCHMARK_CAPTURE(BM_ProcessEvent, none_answers_cq, false, false);
BENCHMARK_CAPTURE(BM_ProcessEvent, none_answers_array, true, false);
BENCHMARK_CAPTURE(BM_ProcessEvent, last_answers_cq, false, true);
BENCHMARK_CAPTURE(BM_ProcessEvent, last_answers_array, true, true);
// The plugin switches: asked with nothing off, with a plugin off in another
// group, and with one off in the event's own group.
BENCHMARK_CAPTURE(BM_ProcessEvent, none_answers_cq_switches_none_off, false, false,
                  Switched::kNoneOff);
BENCHMARK_CAPTURE(BM_ProcessEvent, none_answers_cq_switches_off_elsewhere, false, false,
                  Switched::kElsewhere);
BENCHMARK_CAPTURE(BM_ProcessEvent, none_answers_cq_switches_off_here, false, false,
                  Switched::kHere);

// The benchmarks run on the loop, as the dispatch does in the program: the
// answers of the recording caller then resume their handlers at once.
int main(int argc, char** argv) {
  int rc = 0;
  vantle::loop::Post([&] {
    rc = vantle::bench::BenchMain(argc, argv, kSelf);
    vantle::loop::Stop();
  });
  vantle::loop::Run();
  return rc;
}
