// A timer module on a temporary data directory, with a wall clock that moves
// only when the test moves it, and the lines it prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/common/files.h"
#include "plugins/timer/timer.h"
#include "support/loop_clock.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "vantle/async.h"

namespace timer::testing {

using namespace std::chrono_literals;

inline Timer MakeTimer(int month, int day, int week, int hour, int minute, const std::string& alert,
                       uint64_t group = 0) {
  Timer t;
  t.set_enable(true);
  t.set_alert(alert);
  t.set_month(month);
  t.set_day(day);
  t.set_week(week);
  t.set_hour(hour);
  t.set_minute(minute);
  t.set_grpid(group);
  return t;
}

class TimerRig {
 public:
  // With steadySleeps the loop's sleeps run on a clock of their own, as the
  // loop's timer does, so the wall clock may also be set back.
  explicit TimerRig(utils::WallTime start, std::chrono::milliseconds startDelay = 0ms,
                    bool steadySleeps = false)
      : dataDir(dir.Path() / "data" / "manager"),
        clock(std::make_shared<vantle::testing::LoopWallClock>(start)),
        sleeper(steadySleeps ? std::make_shared<vantle::testing::LoopWallClock>(start) : clock) {
    vantle::loop::EnsureRunning();
    Options options;
    options.DataDir = dataDir.string();
    options.Clock = clock;
    options.Sleep = sleeper->Sleeper();
    options.StartDelay = startDelay;
    options.Period = 60s;
    options.Print = [lines = lines_](const std::string& line) {
      std::lock_guard lock(lines->mu);
      lines->all.push_back(line);
      lines->cv.notify_all();
    };
    module = Module::Make(options);
  }

  // Every loop wakes, finds itself disabled and ends.
  ~TimerRig() {
    if (module->Live()) {
      for (const auto& key : module->Keys()) Cancel(key);
    }
    clock->Advance(24h);
    if (sleeper != clock) sleeper->Advance(24h);
    EXPECT_TRUE(sleeper->WaitSleepers(0));
  }

  // Starts the module and waits until its table is live and the enabled
  // loaded timers have made their first pass.
  void Start(size_t loadedEnabled = 0) {
    module->Start();
    ASSERT_TRUE(module->WaitLive(5s));
    sleeps_ = 1 + loadedEnabled;
    ASSERT_TRUE(sleeper->WaitSleeps(sleeps_));
  }

  // Registers each timer in a coroutine of its own and waits for their
  // first passes, registration and save included.
  void Register(const std::vector<Timer>& timers, bool save = true) {
    for (const Timer& t : timers) Spawn(t, save);
    sleeps_ += timers.size();
    ASSERT_TRUE(sleeper->WaitSleeps(sleeps_));
  }

  // Starts the registration of t on the loop, without waiting for it.
  void Spawn(const Timer& t, bool save = true) {
    vantle::testing::OnLoop([&] { vantle::Spawn(module->RegisterTimer(t, save)); });
  }

  // The module's calls, each run on the loop to its end.
  bool Cancel(const std::string& key) {
    return vantle::testing::RunTask<bool>([&] { return module->Cancel(key); });
  }
  std::optional<std::string> Save() {
    return vantle::testing::RunTask<std::optional<std::string>>(
        [&] { return module->SaveTimers(); });
  }
  std::optional<std::string> Add(const Timer& t) {
    return vantle::testing::RunTask<std::optional<std::string>>(
        [&] { return module->AddTimer(t); });
  }
  Module::CancelResult CancelTimer(const std::string& key) {
    return vantle::testing::RunTask<Module::CancelResult>([&] { return module->CancelTimer(key); });
  }

  // Moves the clock to t and waits until the active loops have made their
  // next pass.
  void PassAt(utils::WallTime t, size_t active) {
    clock->Set(t);
    if (sleeper != clock) sleeper->Advance(60s);
    sleeps_ += active;
    ASSERT_TRUE(sleeper->WaitSleeps(sleeps_));
  }

  // No loop starts another sleep for a while: none beyond the expected ones
  // is still running.
  bool NoMorePasses() { return !sleeper->WaitSleeps(sleeps_ + 1, 200ms); }

  void WriteFile(const std::string& data) {
    std::filesystem::create_directories(dataDir);
    ASSERT_EQ(utils::WriteFileAtomic((dataDir / "timers.pb").string(), data), std::nullopt);
  }
  std::string FileBytes() const { return utils::ReadFile(module->FilePath()).value_or("<none>"); }

  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dataDir)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The printed lines once there are at least n.
  std::vector<std::string> Lines(size_t n = 0) {
    std::unique_lock lock(lines_->mu);
    lines_->cv.wait_for(lock, 5s, [&] { return lines_->all.size() >= n; });
    return lines_->all;
  }

  vantle::testing::TempDir dir;
  std::filesystem::path dataDir;
  std::shared_ptr<vantle::testing::LoopWallClock> clock;
  std::shared_ptr<vantle::testing::LoopWallClock> sleeper;  // clock unless steadySleeps
  std::shared_ptr<Module> module;

 private:
  struct PrintedLines {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> all;
  };
  std::shared_ptr<PrintedLines> lines_ = std::make_shared<PrintedLines>();
  size_t sleeps_ = 0;
};

}  // namespace timer::testing
