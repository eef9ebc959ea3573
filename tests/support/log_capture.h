// Captures the lines the process log writes while it lives, in the log's own
// line format. One capture at a time.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantle/log.h"

namespace vantle::testing {

class LogCapture {
 public:
  // The sink is added once and never removed: tasks of an earlier test may
  // still be logging, and the logger's sink list must not change under them.
  LogCapture() : sink_(shared()) { sink_->Start(); }
  ~LogCapture() { sink_->Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, each ending in "\n".
  std::vector<std::string> Lines() const { return sink_->Lines(); }

  // The lines that contain text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Waits until at least count lines contain text; false after limit.
  bool WaitFor(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Matching(text).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void Clear() { sink_->Clear(); }

 private:
  class Sink : public log::Sink {
   public:
    void Start() {
      std::lock_guard lock(mu_);
      lines_.clear();
      recording_ = true;
    }
    void Stop() {
      std::lock_guard lock(mu_);
      recording_ = false;
      lines_.clear();
    }
    std::vector<std::string> Lines() {
      std::lock_guard lock(mu_);
      return lines_;
    }
    void Clear() {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    void Line(std::string_view line) noexcept override {
      std::lock_guard lock(mu_);
      if (recording_) lines_.emplace_back(line);
    }

   private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    bool recording_ = false;
  };

  static std::shared_ptr<Sink> shared() {
    static std::shared_ptr<Sink> sink = [] {
      auto s = std::make_shared<Sink>();
      log::AddSink(s);
      return s;
    }();
    return sink;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace vantle::testing
