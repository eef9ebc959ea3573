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

// What the calling thread does where events are read.
enum class Inline {
  kNo,            // a worker, or outside any event
  kMatching,      // matching an event: its rules run here
  kQuickHandler,  // running a quick handler: its sends are queued without waiting
};

// Throws MustRunOnWorker while the calling thread does anything inline.
void MayBlock();

// Whether the calling thread runs a quick handler where the event was read.
bool InQuickHandler();

// Marks what the calling thread does inline for the mark's lifetime.
class InlineStage {
 public:
  explicit InlineStage(Inline what);
  ~InlineStage();
  InlineStage(const InlineStage&) = delete;
  InlineStage& operator=(const InlineStage&) = delete;

 private:
  Inline outer_;
};

}  // namespace vantle
