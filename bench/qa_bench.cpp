// Cost of the learned answer: one lookup among an owner's taught questions,
// and one plain group message through the event processor with the chat
// plugin listening. The answer matcher runs for every message nothing else
// blocked, so its cost must not grow with the number of questions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench/bench_main.h"
#include "plugins/chat/chat.h"
#include "plugins/chat/qa.h"
#include "plugins/common/files.h"
#include "vantle/async.h"
#include "vantle/detail/dispatch.h"
#include "vantle/detail/matchers.h"
#include "vantle/engine.h"
#include "vantle/log.h"

namespace {

using vantle::Json;

constexpr int64_t kSelf = 3141592653;
constexpr int64_t kGroup = 736821045;
constexpr int64_t kMember = 1928374650;
constexpr std::string_view kPlain = "今晚八点有人一起开黑吗？steam 上见，老地方 ok 不";

// A scratch directory for the stores, removed at exit.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qa-bench-XXXXXX").string();
    std::string made = mkdtemp(pattern.data());
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return made + "/";
  }();
  return dir;
}

// The kinds of question people teach: literal words, words with a free part,
// and a few with an at of the bot.
std::string question(int i) {
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0:
      return "(.*)天气" + n + "怎么样";
    case 1:
      return "早上好" + n + "(.*)";
    case 2:
      return "\\[CQ:at,qq=BOT_QQ\\] ?第" + n + "号";
    default:
      return "问题" + n;
  }
}

// One owner's n questions, written as a store file.
void writeStore(const std::string& path, const std::vector<int64_t>& owners, int n) {
  chat::QAData data;
  for (int64_t owner : owners) {
    for (int i = 0; i < n; ++i) data[owner][question(i)] = "答案" + std::to_string(i) + "|$0";
  }
  utils::CreatePath(path);
  if (auto error = utils::WriteFileAtomic(path, chat::encodeStore(data))) {
    throw std::runtime_error(*error);
  }
}

void BM_Get(benchmark::State& state, bool matching) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = scratch() + "get-" + std::to_string(n) + "/user.json";
  writeStore(path, {1}, n);
  chat::QA qa(path, scratch());
  qa.load();
  const std::string botQQ = std::to_string(kSelf);
  // A literal question in the middle of the set.
  const std::string text = matching ? "问题" + std::to_string(n / 2 / 10 * 10 + 5) : kPlain.data();
  std::string first = qa.get(1, text, botQQ);  // compiles the owner's set
  if (first.empty() == matching) {
    state.SkipWithError("the text does not answer as it should");
    return;
  }
  for (auto _ : state) {
    std::string answer = qa.get(1, text, botQQ);
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["questions"] = n;
}
BENCHMARK_CAPTURE(BM_Get, no_match, false)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_Get, match, true)->Arg(10)->Arg(1000)->Arg(10000);

// The first lookup after the owner's questions changed (or were loaded)
// compiles them; loading is not counted.
void BM_FirstGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = scratch() + "first-" + std::to_string(n) + "/user.json";
  writeStore(path, {1}, n);
  const std::string botQQ = std::to_string(kSelf);
  for (auto _ : state) {
    state.PauseTiming();
    auto qa = std::make_unique<chat::QA>(path, scratch());
    qa->load();
    state.ResumeTiming();
    std::string answer = qa->get(1, std::string(kPlain), botQQ);
    benchmark::DoNotOptimize(answer.data());
    state.PauseTiming();
    qa.reset();
    state.ResumeTiming();
  }
  state.counters["questions"] = n;
}
BENCHMARK(BM_FirstGet)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::string groupFrame(std::string_view text) {
  Json frame = {{"post_type", "message"},
                {"message_type", "group"},
                {"time", 1700000000},
                {"self_id", kSelf},
                {"sub_type", "normal"},
                {"anonymous", nullptr},
                {"font", 0},
                {"group_id", kGroup},
                {"message", text},
                {"message_id", -2107483521},
                {"raw_message", text},
                {"sender",
                 {{"age", 0},
                  {"card", "阿辉"},
                  {"nickname", "Hui"},
                  {"role", "member"},
                  {"user_id", kMember}}},
                {"user_id", kMember}};
  return frame.dump();
}

class CountingCaller : public vantle::APICaller {
 public:
  std::pair<vantle::APIResponse, vantle::MaybeError> CallApi(vantle::APIRequest) override {
    std::lock_guard lock(mu_);
    ++calls_;
    vantle::APIResponse rsp;
    rsp.Status = "ok";
    rsp.Data = Json{{"message_id", calls_}};
    return {rsp, std::nullopt};
  }
  int64_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int64_t calls_ = 0;
};

// One event through the dispatch on the loop, and on to the end of its
// handlers: the lookups that compile and the sends go on after
// detail::processEvent returned.
void dispatch(const std::string& frame, const std::shared_ptr<vantle::APICaller>& caller) {
  std::promise<void> walked;
  vantle::loop::Post([&] {
    vantle::detail::processEvent(frame, caller);
    walked.set_value();
  });
  walked.get_future().wait();
  while (vantle::detail::EventsInFlight() > 0) std::this_thread::yield();
}

// Every plugin of the program listens, with 1,000 questions in each store
// for this group's character, the group and the sender.
void BM_ProcessEvent(benchmark::State& state, bool answered) {
  static bool registered = [] {
    const std::string dir = scratch() + "plugin/";
    writeStore(dir + "data/chat/char.json", {0}, 1000);
    writeStore(dir + "data/chat/group.json", {kGroup}, 1000);
    writeStore(dir + "data/chat/user.json", {kMember}, 1000);
    // Every plugin of the program, registered as the program does it; they
    // keep their files under the working directory.
    std::filesystem::current_path(dir);
    vantle::app::RegisterPlugins(vantle::app::Settings{});
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  const std::string frame = groupFrame(answered ? "早上好501呀" : kPlain);
  auto caller = std::make_shared<CountingCaller>();
  vantle::loop::EnsureRunning();
  dispatch(frame, caller);  // compiles the sets
  if ((caller->Calls() > 0) != answered) {
    state.SkipWithError("the message is not answered as it should");
    return;
  }
  for (auto _ : state) dispatch(frame, caller);
  state.counters["matchers"] = static_cast<double>(vantle::detail::ListedMatchers()->size());
}
BENCHMARK_CAPTURE(BM_ProcessEvent, plain, false);
BENCHMARK_CAPTURE(BM_ProcessEvent, answered, true);

}  // namespace

int main(int argc, char** argv) { return vantle::bench::BenchMain(argc, argv, kSelf); }
