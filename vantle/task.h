// Tasks and channels.
//
// Every task of the bot (an event's dispatch, a listening loop, a reminder) is
// a job on Go. Handlers may block for as long as they like, so a job never
// waits long behind a busy thread: a running worker takes the next job when it
// finishes its own, and when a job has waited a few milliseconds without one
// the runner wakes an idle thread or starts a new one, up to a cap. Beyond the
// cap jobs wait in arrival order. A worker parked in a wait for a later event
// (ParkedWait) gives its place under the cap back, since the dispatch that
// ends the wait needs a thread to run on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "vantle/settings.h"

namespace vantle {

// Runs fn on a thread of the task runner and returns at once; never on the
// calling thread. An exception that escapes fn is logged at error level and
// ends only that task.
void Go(std::function<void()> fn);
// The same, ahead of the jobs already waiting: for a short job that the
// connection itself needs (its login lookup), which must not wait behind a
// backlog of events.
void GoFirst(std::function<void()> fn);

// Figures of the task runner, for tests and the load runner.
struct TaskStats {
  std::size_t threads = 0;  // worker threads alive
  std::size_t idle = 0;     // of which waiting for a job
  std::size_t parked = 0;   // of which parked in a wait for a later event
  std::size_t waking = 0;   // of the parked, those whose wait has ended and
                            // that wait for a place under the cap
  std::size_t queued = 0;   // jobs waiting for a thread
};
TaskStats GetTaskStats();

// How long an idle thread beyond the reserve waits for a job before it exits,
// and how many idle threads stay. Meant to be set once, at start.
void SetTaskIdleLimits(std::chrono::milliseconds idleExit, std::size_t reserve);

struct TaskLimits {
  // The most workers that run jobs at once; parked workers are not counted.
  // 64 threads of 1 MiB stack are 64 MiB of a 32-bit board's 2 GiB of
  // address space, and far more handlers than a bot of a few groups ever has
  // blocked at once.
  std::size_t MaxThreads = 64;
  // One warning line when this many jobs wait for a thread.
  std::size_t QueueWarning = 256;
  // The most events of one connection that wait for a thread; newer ones
  // are dropped (answers to calls never are). A waiting event costs about
  // 5 KB, so 2048 hold about 10 MB at most: a backlog of minutes for a bot
  // of a few groups, and a small share of a board's memory.
  std::size_t MaxQueuedEvents = 2048;
  // How long a job may wait for a busy worker to finish before the runner
  // gives it another thread.
  std::chrono::milliseconds Handoff{2};
};
void SetTaskLimits(TaskLimits limits);
TaskLimits GetTaskLimits();
// TaskLimits::MaxQueuedEvents, without a lock: read for every event.
std::size_t MaxQueuedEvents();

// The settings section [engine] (max_threads, max_queued_events) and the
// limits it gives.
settings::Section TaskSettings();
TaskLimits TaskLimitsFrom(const settings::Values& values);

// Held by a worker while it waits for a later event (a reply to a prompt),
// or for the life of a task that never ends (a connection's listening loop):
// the worker stops counting against MaxThreads and as a worker that will
// soon take the next job, until the scope ends. The end of the scope waits
// for a place under the cap, ahead of the queued jobs. Does nothing on a
// thread that is not the runner's, nor inside another ParkedWait.
class ParkedWait {
 public:
  ParkedWait();
  ~ParkedWait();
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;

 private:
  bool parked_;
};

enum class RecvStatus { kValue, kClosed, kTimeout };

// A queue between tasks, guarded by one mutex. Values sent before Close are
// still received after it; receiving from a closed, drained channel returns
// at once. Safe for any number of senders and receivers.
template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A parked channel is one that a task waits on for a later event: its
  // receivers hold a ParkedWait while they wait.
  enum class Waits { kBusy, kParked };

  explicit Channel(std::size_t capacity = kUnbounded, Waits waits = Waits::kBusy)
      : capacity_(capacity), parks_(waits == Waits::kParked) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. False when the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false when the channel is closed or full.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: a last value and Close in one step; false when the value
  // was not taken (closed or full), and closed either way. Receivers are
  // woken after the lock is let go, so they do not wake only to wait for it
  // (an API call's answer). The caller keeps the channel alive for the call.
  bool SendAndClose(T value) {
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(value));
        sent = true;
      }
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    return sent;
  }

  // Waits for a value; none once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<ParkedWait> park;
    if (parks_) park.emplace();
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return popLocked();
  }

  // Waits at most timeout for a value.
  template <class Rep, class Period>
  RecvStatus RecvFor(std::chrono::duration<Rep, Period> timeout, T& out) {
    std::optional<ParkedWait> park;
    if (parks_) park.emplace();
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) {
      return RecvStatus::kTimeout;
    }
    auto value = popLocked();
    if (!value) return RecvStatus::kClosed;
    out = std::move(*value);
    return RecvStatus::kValue;
  }

  // Never waits.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Idempotent; wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Closes and throws away the values not yet received.
  void CloseAndDrop() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      notEmpty_.notify_all();
      notFull_.notify_all();
    }
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  const bool parks_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace vantle
