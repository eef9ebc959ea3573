#include "vantle/task.h"

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "vantle/log.h"

namespace vantle {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 8u << 20;  // sanitizers need room for their red zones
#else
// Small stacks keep many blocked handlers within a 32-bit address space.
constexpr std::size_t kStackSize = 1u << 20;
#endif

// After a thread could not be started, the next try waits this long.
constexpr std::chrono::milliseconds kSpawnRetry{100};

// A queue this long holds the parsed frames of a burst, freed in no order
// when it drains: once the runner has been quiet for kTrimAfter, the free
// pages go back to the system, so the memory after a burst stays near rest.
constexpr std::size_t kTrimQueue = 64;
constexpr std::chrono::milliseconds kTrimAfter{200};

using Clock = std::chrono::steady_clock;

thread_local bool tWorker = false;
// Set while the thread holds a ParkedWait, so that a nested one changes
// nothing: the thread is parked once, and unparked when the outer one ends.
thread_local bool tParked = false;

// One mutex guards everything. Workers that finish a job take the next one
// without sleeping; the watcher thread hands a job that has waited Handoff to
// an idle worker or a new thread, so under load there is no wake-up per job.
//
// Counts: threads_ workers alive, of which idle_ wait on work_ and parked_
// wait for a later event; the rest run jobs. wakes_ idle workers have been
// told to come and starting_ threads are on their way, neither has taken a job
// yet. Every worker that is not parked holds a place under the cap. A parked
// worker whose wait has ended is one of the unparking_: it waits on place_
// for a place before it goes on, ahead of the queued jobs, since it holds a
// handler mid-way; a worker between jobs, idle or just started gives its
// place up to it.
class Runner {
 public:
  void Submit(std::function<void()> fn, bool first = false) {
    std::unique_lock lock(mu_);
    if (first) {
      // Queued as long as the oldest job: the watcher reads the queue as
      // oldest first.
      auto queued = jobs_.empty() ? Clock::now() : jobs_.front().queued;
      jobs_.push_front({std::move(fn), queued});
    } else {
      jobs_.push_back({std::move(fn), Clock::now()});
    }
    noteQueueLocked();
    // With no worker running, nobody is about to finish and take the job:
    // hand it on now. Otherwise a running worker takes it when it finishes,
    // or the watcher hands it on if it still waits after Handoff, so a burst
    // costs no wake-up per job.
    if (running() == 0 && coming() < jobs_.size()) {
      if (idle_ > wakes_) {
        ++wakes_;
        work_.notify_one();
        return;
      }
      if (underCap() && spawnFailedAt_ == Clock::time_point{}) {
        spawnLocked(lock);
        return;
      }
    }
    if (!watcherStarted_) startWatcherLocked(lock);
    if (watcherSleeping_) watch_.notify_one();
  }

  void Park() {
    std::lock_guard lock(mu_);
    ++parked_;
    if (unparking_ > 0) place_.notify_all();
    if (!jobs_.empty()) watch_.notify_one();
  }

  // Waits for a place under the cap. The workers that hold the places either
  // run a job, and give the place up when it ends, or are idle or starting,
  // and give it up at once; so this wait ends as soon as one running job
  // does, whatever the parked workers wait for.
  void Unpark() {
    std::unique_lock lock(mu_);
    if (underCap()) {  // a place nobody else waits for
      --parked_;
      return;
    }
    ++unparking_;
    if (idle_ > 0) work_.notify_all();
    place_.wait(lock, [&] { return threads_ - parked_ < limits_.MaxThreads; });
    --unparking_;
    --parked_;
  }

  TaskStats Stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_, parked_, unparking_, jobs_.size()};
  }

  void SetIdle(std::chrono::milliseconds idleExit, std::size_t reserve) {
    std::lock_guard lock(mu_);
    idleExit_ = idleExit;
    reserve_ = reserve;
    ++idleGen_;
    work_.notify_all();  // sleepers re-decide whether to wait with a time limit
  }

  void SetLimits(TaskLimits limits) {
    std::lock_guard lock(mu_);
    if (limits.MaxThreads == 0) limits.MaxThreads = 1;
    limits_ = limits;
    maxQueuedEvents_.store(limits.MaxQueuedEvents, std::memory_order_relaxed);
    watch_.notify_one();
    place_.notify_all();
    work_.notify_all();  // idle workers beyond a lowered cap leave
  }

  TaskLimits Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  std::size_t MaxQueuedEvents() const { return maxQueuedEvents_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  std::size_t running() const { return threads_ - idle_ - parked_; }
  std::size_t coming() const { return wakes_ + starting_; }
  // Places are held by the workers that are not parked and promised to the
  // unparking ones.
  std::size_t places() const { return threads_ - parked_ + unparking_; }
  bool underCap() const { return places() < limits_.MaxThreads; }
  bool overCap() const { return places() > limits_.MaxThreads; }

  void noteQueueLocked() {
    if (jobs_.size() >= kTrimQueue) trimPending_ = true;
    if (!warned_ && jobs_.size() >= limits_.QueueWarning) {
      warned_ = true;
      log::Warning("task runner: {} tasks wait for a thread ({} threads at the limit)",
                   jobs_.size(), threads_ - parked_);
    }
  }

  // Starts one worker; the lock is released while the thread is created.
  void spawnLocked(std::unique_lock<std::mutex>& lock) {
    ++threads_;
    ++starting_;
    // A burst that needs threads beyond the reserve leaves their heaps'
    // free pages behind too.
    if (threads_ > reserve_) trimPending_ = true;
    lock.unlock();
    int rc = startThread([](void* arg) -> void* {
      static_cast<Runner*>(arg)->work();
      return nullptr;
    });
    lock.lock();
    if (rc == 0) {
      spawnFailedAt_ = {};
      return;
    }
    --threads_;
    --starting_;
    // The job stays queued: running it on this thread (the I/O thread, for
    // events) would stall every call waiting for that thread. The watcher
    // tries again shortly.
    if (spawnFailedAt_ == Clock::time_point{}) {
      log::Error("task runner: cannot start a thread: {}", std::strerror(rc));
    }
    spawnFailedAt_ = Clock::now();
    if (!watcherStarted_) startWatcherLocked(lock);
    watch_.notify_one();
  }

  void startWatcherLocked(std::unique_lock<std::mutex>& lock) {
    watcherStarted_ = true;
    lock.unlock();
    int rc = startThread([](void* arg) -> void* {
      static_cast<Runner*>(arg)->watch();
      return nullptr;
    });
    lock.lock();
    if (rc != 0) {
      watcherStarted_ = false;  // the next Submit tries again
      log::Error("task runner: cannot start its watcher: {}", std::strerror(rc));
    }
  }

  int startThread(void* (*entry)(void*)) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, entry, this);
    pthread_attr_destroy(&attr);
    return rc;
  }

  static void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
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

  void work() {
    tWorker = true;
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      if (overCap()) break;  // an unparking worker takes this place
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front().fn);
        jobs_.pop_front();
        if (jobs_.size() < limits_.QueueWarning / 2) warned_ = false;
        lock.unlock();
        runGuarded(job);
        job = nullptr;  // release what the job captured before taking another
        lock.lock();
        continue;
      }
      // Only threads beyond the reserve wait with a time limit: the reserve
      // sleeps until there is work.
      ++idle_;
      bool timedOut = false;
      if (idle_ > reserve_) {
        timedOut = !work_.wait_for(lock, idleExit_, [&] { return wakes_ > 0 || overCap(); });
      } else {
        uint64_t gen = idleGen_;
        work_.wait(lock, [&] { return wakes_ > 0 || overCap() || idleGen_ != gen; });
      }
      --idle_;
      // A wake is taken whatever ended the wait, so that none is left over
      // for a worker that is gone; the job stays queued for the next one.
      if (wakes_ > 0) {
        --wakes_;
        continue;
      }
      if (overCap()) break;
      if (timedOut && idle_ >= reserve_ && jobs_.empty()) break;
    }
    --threads_;
    if (unparking_ > 0) place_.notify_all();
    if (!jobs_.empty()) watch_.notify_one();
    // The last of a burst's threads to leave gives back the pages that the
    // others' caches returned to the heap as they left.
    if (threads_ - parked_ == reserve_ && idle_ == reserve_ && jobs_.empty()) {
      lock.unlock();
      releaseFreeMemory();
    }
  }

  // Gives threads to jobs that waited Handoff for a busy worker.
  void watch() {
    std::unique_lock lock(mu_);
    bool quiet = false;  // the queue was empty at the last look too
    for (;;) {
      if (jobs_.empty()) {
        if (quiet && trimPending_) {
          if (!watch_.wait_for(lock, kTrimAfter, [&] { return !jobs_.empty(); })) {
            trimPending_ = false;
            lock.unlock();
            releaseFreeMemory();
            lock.lock();
          }
          continue;
        }
        if (quiet) {
          watcherSleeping_ = true;
          watch_.wait(lock, [&] { return !jobs_.empty(); });
          watcherSleeping_ = false;
        } else {
          quiet = true;
          watch_.wait_for(lock, limits_.Handoff);
        }
        continue;
      }
      quiet = false;
      auto now = Clock::now();
      if (spawnFailedAt_ != Clock::time_point{} && now - spawnFailedAt_ < kSpawnRetry) {
        watch_.wait_until(lock, spawnFailedAt_ + kSpawnRetry);
        continue;
      }
      // Jobs that have waited long enough, beyond those a thread is coming for.
      std::size_t aged = 0;
      for (const Job& job : jobs_) {
        if (now - job.queued < limits_.Handoff) break;
        ++aged;
      }
      bool atCap = false;
      while (std::min(aged, jobs_.size()) > coming()) {
        if (idle_ > wakes_) {
          ++wakes_;
          work_.notify_one();
        } else if (underCap()) {
          spawnLocked(lock);
          if (spawnFailedAt_ != Clock::time_point{}) break;
        } else {
          atCap = true;
          break;
        }
      }
      if (atCap) {
        // Only a finishing, parking or exiting worker changes anything now.
        watch_.wait_for(lock, std::chrono::seconds(1));
        continue;
      }
      auto next = now + limits_.Handoff;
      for (const Job& job : jobs_) {
        if (now - job.queued < limits_.Handoff) {
          next = job.queued + limits_.Handoff;
          break;
        }
      }
      watch_.wait_until(lock, std::max(next, now + std::chrono::microseconds(200)));
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::condition_variable place_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t parked_ = 0;
  std::size_t unparking_ = 0;
  std::size_t wakes_ = 0;
  std::size_t starting_ = 0;
  std::size_t reserve_ = 2;
  uint64_t idleGen_ = 0;  // bumped when the idle limits change
  // A burst's extra threads leave soon after it: each keeps its stack's
  // touched pages, and starting one again costs far less than a second.
  std::chrono::milliseconds idleExit_{1000};
  TaskLimits limits_;
  std::atomic<std::size_t> maxQueuedEvents_{TaskLimits{}.MaxQueuedEvents};
  bool warned_ = false;
  bool trimPending_ = false;
  bool watcherStarted_ = false;
  bool watcherSleeping_ = false;
  Clock::time_point spawnFailedAt_{};
};

Runner& runner() {
  // Never destroyed: detached threads still use it while the process exits.
  static Runner* r = new Runner;
  return *r;
}

}  // namespace

void Go(std::function<void()> fn) { runner().Submit(std::move(fn)); }

void GoFirst(std::function<void()> fn) { runner().Submit(std::move(fn), /*first=*/true); }

TaskStats GetTaskStats() { return runner().Stats(); }

void SetTaskIdleLimits(std::chrono::milliseconds idleExit, std::size_t reserve) {
  runner().SetIdle(idleExit, reserve);
}

void SetTaskLimits(TaskLimits limits) { runner().SetLimits(limits); }

TaskLimits GetTaskLimits() { return runner().Limits(); }

namespace {

const settings::Schema<TaskLimits>& taskSchema() {
  static const auto s =
      settings::Schema<TaskLimits>("engine")
          .Integer("max_threads", &TaskLimits::MaxThreads, 4, 4096,
                   "The most threads that run handlers at once; events beyond wait in arrival "
                   "order.")
          .Integer("max_queued_events", &TaskLimits::MaxQueuedEvents, 16, 1'000'000,
                   "The most events of a connection that wait for a thread; newer ones are "
                   "dropped, with one warning line a second.");
  return s;
}

}  // namespace

settings::Section TaskSettings() { return taskSchema().Section(); }

TaskLimits TaskLimitsFrom(const settings::Values& values) { return taskSchema().From(values); }

std::size_t MaxQueuedEvents() { return runner().MaxQueuedEvents(); }

ParkedWait::ParkedWait() : parked_(tWorker && !tParked) {
  if (!parked_) return;
  tParked = true;
  runner().Park();
}

ParkedWait::~ParkedWait() {
  if (!parked_) return;
  runner().Unpark();
  tParked = false;
}

}  // namespace vantle
