// Matchers and the process-wide matcher list.
//
// The matcher lock guards the list and the priorities of listed matchers. It is
// held only while one matcher is stored, deleted or re-prioritised, and while a
// walk takes its snapshot of the list; never while a rule or handler runs, so
// handlers may register and delete matchers.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "vantle/context.h"

namespace vantle {

class Engine;
namespace detail {
struct WaitMark;
std::shared_ptr<Matcher> StoreMatcher(std::shared_ptr<Matcher> matcher);
}  // namespace detail

// Type, Rules, Handler and Engine are set while the matcher is registered
// (its constructor and the setter chain) and only read afterwards, so the
// dispatcher reads them without a lock: a constructor's matcher is listed by
// Handle, the last step of the chain, never before it is whole. Temp, Block
// and Priority may change at any time.
struct Matcher : std::enable_shared_from_this<Matcher> {
  std::atomic<bool> Temp{false};
  std::atomic<bool> Block{false};
  std::atomic<int> Priority{0};
  vantle::Rule Type;
  std::vector<vantle::Rule> Rules;
  vantle::Handler Handler;
  vantle::Engine* Engine = nullptr;
  // Where the matcher was registered, named when its rules or handler fail.
  std::source_location Where;

  std::shared_ptr<Matcher> SetBlock(bool block);
  std::shared_ptr<Matcher> SetPriority(int priority);
  std::shared_ptr<Matcher> FirstPriority() { return SetPriority(0); }
  std::shared_ptr<Matcher> SecondPriority() { return SetPriority(1); }
  std::shared_ptr<Matcher> ThirdPriority() { return SetPriority(2); }
  // Sets the handler and lists the matcher. Throws on a matcher already
  // listed: events may be reading its handler.
  std::shared_ptr<Matcher> Handle(vantle::Handler handler);
  std::shared_ptr<Matcher> BindEngine(vantle::Engine* engine);
  // Removes the matcher from the list; nothing happens when it is not listed.
  void Delete();

  // A wait for later events with this matcher's priority, blocking flag and
  // engine (so a part's handlers wrap its waits).
  vantle::FutureEvent FutureEvent(std::string type, std::vector<vantle::Rule> rules = {}) const;

  // The matcher of a wait for later events (event_channel.h).
  bool ForWait() const { return forWait_; }

 private:
  friend std::shared_ptr<Matcher> detail::StoreMatcher(std::shared_ptr<Matcher> matcher);
  friend struct detail::WaitMark;
  std::atomic<bool> listed_{false};
  bool forWait_ = false;
};

using MatcherPtr = std::shared_ptr<Matcher>;

}  // namespace vantle
