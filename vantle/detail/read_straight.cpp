// The event decoder that reads an event in the usual form straight from its
// text, without building its tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantle/detail/decode.h"
#include "vantle/detail/fields.h"
#include "vantle/json.h"

namespace vantle::detail {
namespace {

// Frames up to this size may be read straight into an event: a tree of
// theirs could never reach the bound that a parse puts on trees.
constexpr std::size_t kStraightFrame = 64u << 10;

// The place of key's field in fields, matched as decode matches it, or -1.
template <class T>
int indexOf(std::span<const Field<T>> fields, std::string_view key) {
  const Field<T>* f = fieldFor(fields, key);
  return f == nullptr ? -1 : static_cast<int>(f - fields.data());
}

// Decodes an event straight from the reader's parts, as decode does from the
// tree, for the usual form only: names in lower case, each field at most
// once and of its type or null, "anonymous" and "file" null. At anything
// else it stops, and the frame is parsed and decoded as before: so are a
// response ("echo"), a meta event, and a segment list past the cap.
class StraightReading final : public json::Reading {
 public:
  StraightReading(const std::string& text, Event& out) : text_(text), out_(out) {}

  bool null() override {
    if (!element()) return false;
    // Null leaves a field, the sender, "anonymous" and "file" as they are.
    if (depth_ == 1 && slot_ == Slot::kMessage) message_ = Json(nullptr);
    return true;
  }
  bool boolean(bool v) override { return element() && userField() == nullptr && other(v); }
  bool number_integer(int64_t v) override {
    if (!element()) return false;
    if (const auto* f = eventField()) return Scalar<Event>::integer(*f, out_, v);
    if (const auto* f = userField()) return Scalar<User>::integer(*f, *out_.Sender, v);
    return other(v);
  }
  bool number_unsigned(uint64_t v) override {
    if (!element()) return false;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const auto n = static_cast<int64_t>(v);
      if (const auto* f = eventField()) return Scalar<Event>::integer(*f, out_, n);
      if (const auto* f = userField()) return Scalar<User>::integer(*f, *out_.Sender, n);
    }
    // Past int64_t, for a field: the wrong type.
    return userField() == nullptr && other(v);
  }
  bool number_float(double v, const std::string&) override {
    return element() && userField() == nullptr && other(v);
  }
  bool string(std::string& v) override {
    if (!element()) return false;
    if (const auto* f = eventField()) return Scalar<Event>::text(*f, out_, std::move(v));
    if (const auto* f = userField()) return Scalar<User>::text(*f, *out_.Sender, std::move(v));
    return other(std::move(v));
  }
  bool key(std::string& k) override {
    if (depth_ <= 2) {
      const bool top = depth_ == 1;
      if (top || inSender_) {
        if (hasCapital(k)) return false;
        if (top && (k == "echo" || k == "meta_event_type")) return false;
        const int i = top ? indexOf(EventFields(), k) : indexOf(UserFields(), k);
        uint32_t& seen = top ? seenEvent_ : seenUser_;
        if (i >= 0) {
          if ((seen >> i & 1u) != 0) return false;
          seen |= 1u << i;
        }
        if (top) {
          field_ = i;
          slot_ = i < 0 ? Slot::kSkip : slotFor(EventFields()[i].key);
        } else {
          userField_ = i;
        }
      }
    }
    levels_[depth_ - 1].segmentsKey = k == "message" || k == "content";
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Once the whole text was read: the "message" member's text, found again
  // in the text as decode finds it (the reader does not tell where it stood),
  // and its value, parsed from that text unless it was a scalar. Nothing
  // when there was no such member.
  std::optional<Json> Message() {
    if (!message_) return std::nullopt;
    out_.NativeMessage = memberText(text_, "message", /*namesUnique=*/true);
    if (messageNeedsParse_) return json::ParseBoundedUtf8(out_.NativeMessage).Value;
    return std::move(message_);
  }

 private:
  enum class Slot { kSkip, kField, kMessage, kSender, kNullOnly };
  struct Level {
    bool object = false;
    bool segments = false;  // its elements are capped
    bool segmentsKey = false;
    std::size_t elements = 0;
  };

  static Slot slotFor(std::string_view key) {
    if (key == "message") return Slot::kMessage;
    if (key == "sender") return Slot::kSender;
    if (key == "anonymous" || key == "file") return Slot::kNullOnly;
    return Slot::kField;
  }

  // Counts an element of a segment list: past the cap, the tree's parse
  // would drop some and say so.
  bool element() {
    if (depth_ == 0) return false;  // not an object: not an event's usual form
    Level& top = levels_[depth_ - 1];
    return top.object || !top.segments || ++top.elements <= json::kMaxSegments;
  }

  const Field<Event>* eventField() const {
    return depth_ == 1 && slot_ == Slot::kField ? &EventFields()[field_] : nullptr;
  }
  const Field<User>* userField() const {
    return depth_ == 2 && inSender_ && userField_ >= 0 ? &UserFields()[userField_] : nullptr;
  }

  // A value no field took: the message's, one that is skipped, or else one
  // of the wrong type.
  template <class V>
  bool other(V&& v) {
    if (depth_ != 1 || slot_ == Slot::kSkip) return true;
    if (slot_ != Slot::kMessage) return false;
    message_ = Json(std::forward<V>(v));
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;
    } else if (!element()) {
      return false;
    }
    if (depth_ == 1) {
      if (slot_ == Slot::kSender && object) {
        out_.Sender = std::make_shared<User>();
        inSender_ = true;
        userField_ = -1;
      } else if (slot_ == Slot::kMessage) {
        messageOpen_ = true;
      } else if (slot_ != Slot::kSkip) {
        return false;
      }
    } else if (userField() != nullptr) {
      return false;
    }
    if (depth_ >= levels_.size()) return false;
    const Level* parent = depth_ == 0 ? nullptr : &levels_[depth_ - 1];
    levels_[depth_] = Level{object, !object && parent != nullptr && parent->object &&
                                        parent->segmentsKey};
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) {
      if (messageOpen_) {
        messageOpen_ = false;
        messageNeedsParse_ = true;
        message_.emplace();
      }
      inSender_ = false;
    }
    return true;
  }

  const std::string& text_;
  Event& out_;
  std::size_t depth_ = 0;
  // At the top: the member being read.
  Slot slot_ = Slot::kSkip;
  int field_ = -1;
  // In the sender: its field being read, or -1.
  int userField_ = -1;
  bool inSender_ = false;
  uint32_t seenEvent_ = 0;
  uint32_t seenUser_ = 0;
  bool messageOpen_ = false;
  bool messageNeedsParse_ = false;
  std::optional<Json> message_;
  std::array<Level, kMaxDepth + 1> levels_{};
};

// The event of a frame in the usual form, or null.
std::shared_ptr<Event> readStraight(const std::string& text) {
  if (text.size() > kStraightFrame) return nullptr;
  auto event = std::make_shared<Event>();
  StraightReading reading(text, *event);
  if (!json::ReadPlainUtf8(text, kMaxDepth, reading)) return nullptr;
  event->RawEvent = RawView::Deferred(reading.Message());
  return event;
}

}  // namespace

Frame ReadFrame(std::string text) {
  std::shared_ptr<Event> event = readStraight(text);
  if (!event) return ParseFrame(std::move(text), /*utf8=*/true);
  Frame frame;
  frame.Text = std::move(text);
  frame.Decoded = std::move(event);
  return frame;
}

}  // namespace vantle::detail
