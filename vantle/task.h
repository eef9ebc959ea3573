// Tasks and channels.
//
// Every task of the bot (an event's dispatch, a listening loop, a reminder) is
// a job on Go. Handlers may block for as long as they like (a wait for a later
// message has no time limit), so the runner never queues a job behind a busy
// thread: it hands it to an idle thread or starts a new one, and lets idle
// threads beyond a small reserve exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace vantle {

// Runs fn on a thread of the task runner and returns at once. An exception
// that escapes fn is logged at error level and ends only that task.
void Go(std::function<void()> fn);

// Figures of the task runner, for tests and the load runner.
struct TaskStats {
  std::size_t threads = 0;  // threads alive
  std::size_t idle = 0;     // of which waiting for a job
};
TaskStats GetTaskStats();

// How long an idle thread beyond the reserve waits for a job before it exits,
// and how many idle threads stay. Meant to be set once, at start.
void SetTaskIdleLimits(std::chrono::milliseconds idleExit, std::size_t reserve);

enum class RecvStatus { kValue, kClosed, kTimeout };

// A queue between tasks, guarded by one mutex. Values sent before Close are
// still received after it; receiving from a closed, drained channel returns
// at once. Safe for any number of senders and receivers.
template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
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

  // Waits for a value; none once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return popLocked();
  }

  // Waits at most timeout for a value.
  template <class Rep, class Period>
  RecvStatus RecvFor(std::chrono::duration<Rep, Period> timeout, T& out) {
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
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace vantle
