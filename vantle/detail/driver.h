// What carries frames from a connection to the dispatcher: the frame as it
// arrived, the stage that handles it and the connection that delivers it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vantle/types.h"

namespace vantle::detail {

// One frame as it arrived, parsed once, where it arrived: whoever handles it
// reads the parsed value and never parses the text again.
struct Frame {
  // The frame's text, bytes that are not UTF-8 read as U+FFFD.
  std::string Text;
  // The parsed frame; null when the text is not JSON or nested deeper than
  // OneBot ever goes.
  Json Value;
  // Known that no object of it has a member name twice (its parse tells).
  bool NamesUnique = false;
  // An event in the usual form, decoded straight from Text; Value is then
  // null and the event's raw view is parsed when first looked at.
  std::shared_ptr<vantle::Event> Decoded;

  operator std::string_view() const { return Text; }
};

// Handles an event frame on the loop, where it was read.
using FrameStage = std::function<void(Frame frame, std::shared_ptr<APICaller>)>;

// A connection to a OneBot implementation.
class Driver {
 public:
  virtual ~Driver() = default;
  // On the loop: dials, and receives for ever, handing every event frame to
  // the stage together with the caller that answers on the same connection.
  virtual void Start(FrameStage stage) = 0;
};

}  // namespace vantle::detail
