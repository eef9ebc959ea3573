#include "vantle/task.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "vantle/log.h"

namespace vantle {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackSize = 8u << 20;  // sanitizers need room for their red zones
#else
// Small stacks keep hundreds of blocked handlers within a 32-bit address space.
constexpr std::size_t kStackSize = 1u << 20;
#endif

// Invariant: jobs_.size() <= idle_. A job is queued only for a thread that is
// already waiting, so no job ever waits behind a blocked handler.
class Runner {
 public:
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
      ++threads_;
    }
    auto* first = new std::function<void()>(std::move(fn));
    if (!spawn(first)) {
      {
        std::lock_guard lock(mu_);
        --threads_;
      }
      // Without a thread the job cannot run at all; running it here would
      // block the caller, which is still better than losing it.
      std::unique_ptr<std::function<void()>> job(first);
      log::Error("task runner: cannot start a thread: {}", std::strerror(errno));
      runGuarded(*job);
    }
  }

  TaskStats Stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_};
  }

  void SetLimits(std::chrono::milliseconds idleExit, std::size_t reserve) {
    std::lock_guard lock(mu_);
    idleExit_ = idleExit;
    reserve_ = reserve;
  }

 private:
  bool spawn(std::function<void()>* first) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    struct Start {
      Runner* runner;
      std::function<void()>* job;
    };
    auto* start = new Start{this, first};
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<Start> s(static_cast<Start*>(arg));
          s->runner->work(s->job);
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      errno = rc;
      return false;
    }
    return true;
  }

  static void runGuarded(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("task failed: {}", e.what());
    } catch (...) {
      log::Error("task failed: unknown exception");
    }
  }

  void work(std::function<void()>* first) {
    {
      std::unique_ptr<std::function<void()>> job(first);
      runGuarded(*job);
    }
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, idleExit_, [&] { return !jobs_.empty(); });
      if (!got && idle_ > reserve_) {
        // jobs_ is empty here, so leaving keeps the invariant.
        --idle_;
        --threads_;
        return;
      }
      if (!got) {
        --idle_;
        continue;
      }
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      runGuarded(job);
      job = nullptr;  // release what the job captured before waiting again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t reserve_ = 2;
  std::chrono::milliseconds idleExit_{10000};
};

Runner& runner() {
  // Never destroyed: detached threads still use it while the process exits.
  static Runner* r = new Runner;
  return *r;
}

}  // namespace

void Go(std::function<void()> fn) { runner().Submit(std::move(fn)); }

TaskStats GetTaskStats() { return runner().Stats(); }

void SetTaskIdleLimits(std::chrono::milliseconds idleExit, std::size_t reserve) {
  runner().SetLimits(idleExit, reserve);
}

}  // namespace vantle
