// The parsed view of an event's whole frame (Event::RawEvent).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vantle/json.h"

namespace vantle::detail {

// The parsed view of a whole frame, for queries by path. An event in the
// usual form is decoded straight from its text, and its view is parsed from
// that text the first time anyone looks: most events are never queried by
// path, and their tree was the largest part of reading them. Looking is
// safe from any thread.
class RawView {
 public:
  RawView();
  RawView(Json value);  // NOLINT: a view parsed already
  RawView(const RawView& other);
  RawView& operator=(const RawView& other);
  RawView(RawView&&) noexcept;
  RawView& operator=(RawView&&) noexcept;
  RawView& operator=(Json value);
  ~RawView();

  const Json& Get() const;
  operator const Json&() const { return Get(); }  // NOLINT: reads as the tree
  const Json* operator->() const { return &Get(); }

  // The "message" member as decoding took it, without parsing the whole
  // view; null when there is none.
  const Json* MessageMember() const;
  // Whether the event was decoded straight from the text: then every member
  // it has a field for was read, none was of the wrong type.
  bool ReadWhole() const { return deferred_ != nullptr; }
  // Empties a parsed view, its deepest members first.
  void Clear();

  // For the decoder: a view parsed when first looked at, from the text given
  // it later, with the "message" member decoding already took (if any).
  static RawView Deferred(std::optional<Json> message);
  void DeferText(std::string text);

 private:
  struct Later;
  mutable Json value_;
  std::unique_ptr<Later> deferred_;
};

}  // namespace vantle::detail
