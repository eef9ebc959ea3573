// The main function of the benchmarks that run the event processor: a quiet
// log and the running configuration their frames are made for.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vantle/log.h"
#include "vantle/types.h"

namespace vantle::bench {

inline int BenchMain(int argc, char** argv, int64_t self) {
  // Messages are still formatted into their log lines, but the lines go
  // nowhere, so terminal output does not swamp the figures.
  vantle::log::SetStderr(false);

  vantle::Config config;
  config.NickName = {"棠棠", "MEPO", "mepo"};
  config.CommandPrefix = "/";
  config.SuperUsers = {"2718281828"};
  config.SelfID = std::to_string(self);
  vantle::SetRunningConfig(std::move(config));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vantle::bench
