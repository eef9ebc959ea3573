// What each count costs where it is made: per event, per API call (sent and
// ended), per web request; and what a scrape of the status costs.
#include <benchmark/benchmark.h>

#include <string>

#include "vantle/metrics.h"

namespace {

using namespace vantle;

void BM_CountEvent(benchmark::State& state) {
  for (auto _ : state) metrics::CountEvent();
}
BENCHMARK(BM_CountEvent);
BENCHMARK(BM_CountEvent)->Threads(4);

// A full table, the name found last: the dearest lookup.
void BM_CallStartedAndEnded(benchmark::State& state) {
  for (std::size_t i = 0; i + 1 < metrics::kMaxLabels; ++i) {
    metrics::CallStarted("action_" + std::to_string(i));
  }
  const std::string action = state.range(0) ? "send_group_msg" : "action_62";
  metrics::CallStarted(action);
  for (auto _ : state) {
    metrics::CallEnded(metrics::CallStarted(action), metrics::CallResult::kOk);
  }
}
BENCHMARK(BM_CallStartedAndEnded)->Arg(0)->Arg(1);

void BM_WebRequest(benchmark::State& state) {
  for (auto _ : state) metrics::WebRequest("https://music.example.com/search?q=song", false);
}
BENCHMARK(BM_WebRequest);

void BM_Prometheus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Prometheus());
}
BENCHMARK(BM_Prometheus);

void BM_Status(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Status());
}
BENCHMARK(BM_Status);

}  // namespace

BENCHMARK_MAIN();
