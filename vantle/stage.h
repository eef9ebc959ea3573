// Events are matched on the thread that reads them; only the handlers of the
// matchers that take an event go to a worker, so an event that nothing takes
// costs no hand-off between threads. A rule that must wait (an API call, a
// wait for a later event) cannot do it there: the thread it would wait for is
// the one it holds. Everything that waits calls MayBlock first, which on that
// thread throws MustRunOnWorker; the dispatcher then goes on from that rule on
// a worker.
#pragma once

namespace vantle {

struct MustRunOnWorker {};

// Throws MustRunOnWorker while the calling thread matches events inline.
void MayBlock();

// Whether the calling thread runs a quick handler where the event was read:
// its sends are queued without waiting for their answer.
bool InQuickHandler();

// Marks the calling thread as matching an event inline for its lifetime.
class InlineMatching {
 public:
  InlineMatching();
  ~InlineMatching();
  InlineMatching(const InlineMatching&) = delete;
  InlineMatching& operator=(const InlineMatching&) = delete;

 private:
  bool outer_;
};

// Marks the calling thread as running a quick handler for its lifetime.
class QuickHandling {
 public:
  QuickHandling();
  ~QuickHandling();
  QuickHandling(const QuickHandling&) = delete;
  QuickHandling& operator=(const QuickHandling&) = delete;

 private:
  bool outer_;
};

}  // namespace vantle
