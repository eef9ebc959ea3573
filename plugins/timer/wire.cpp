#include "plugins/timer/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <optional>
#include <utility>

#include "plugins/timer/timer.h"

namespace timer {
namespace wire {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;

// Why a varint starting at pos could not be read.
std::string varintError(std::string_view data, size_t pos) {
  size_t n = 0;
  while (pos + n < data.size() && (static_cast<unsigned char>(data[pos + n]) & 0x80) != 0) ++n;
  return pos + n >= data.size() && n < 10 ? "unexpected EOF" : "proto: integer overflow";
}

const uint8_t* bytesOf(std::string_view data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

// Reads a length and that many bytes at the stream's position in data.
bool readDelimited(CodedInputStream& in, std::string_view data, std::string* out,
                   std::string* error) {
  size_t at = static_cast<size_t>(in.CurrentPosition());
  uint64_t len = 0;
  if (!in.ReadVarint64(&len)) {
    *error = varintError(data, at);
    return false;
  }
  auto n = static_cast<int32_t>(static_cast<uint32_t>(len));
  if (n < 0) {
    *error = "proto: negative length found during unmarshaling";
    return false;
  }
  if (!in.ReadString(out, n)) {
    *error = "unexpected EOF";
    return false;
  }
  return true;
}

std::string skipError(uint32_t tag) {
  auto wire = WireFormatLite::GetTagWireType(tag);
  if (wire > 5) return "proto: illegal wireType " + std::to_string(wire);
  if (wire == WireFormatLite::WIRETYPE_END_GROUP) return "proto: unexpected end of group";
  return "unexpected EOF";
}

// Appends the unrecognised field under tag, tag included, to *raw; nothing
// of a field that cannot be skipped whole.
bool keepUnknown(CodedInputStream& in, uint32_t tag, std::string* raw) {
  std::string field;
  {
    StringOutputStream sink(&field);
    CodedOutputStream copy(&sink);
    if (!WireFormatLite::SkipField(&in, tag, &copy)) return false;
  }
  *raw += field;
  return true;
}

// The fields of a reminder record by number, with the wire type each must
// carry; a known number with another wire type is damage, not a field to
// keep.
struct TimerField {
  const char* name;
  WireFormatLite::WireType wire;
};
constexpr TimerField kTimerFields[] = {
    {"Enable", WireFormatLite::WIRETYPE_VARINT},
    {"Alert", WireFormatLite::WIRETYPE_LENGTH_DELIMITED},
    {"Url", WireFormatLite::WIRETYPE_LENGTH_DELIMITED},
    {"Month", WireFormatLite::WIRETYPE_VARINT},
    {"Day", WireFormatLite::WIRETYPE_VARINT},
    {"Week", WireFormatLite::WIRETYPE_VARINT},
    {"Hour", WireFormatLite::WIRETYPE_VARINT},
    {"Minute", WireFormatLite::WIRETYPE_VARINT},
    {"Grpid", WireFormatLite::WIRETYPE_VARINT},
};

bool decodeTimer(std::string_view data, Timer& out, std::string* error) {
  CodedInputStream in(bytesOf(data), static_cast<int>(data.size()));
  std::string unknown;
  while (static_cast<size_t>(in.CurrentPosition()) < data.size()) {
    size_t at = static_cast<size_t>(in.CurrentPosition());
    uint32_t tag = 0;
    if (!in.ReadVarint32(&tag)) {
      *error = varintError(data, at);
      return false;
    }
    int field = WireFormatLite::GetTagFieldNumber(tag);
    auto wire = WireFormatLite::GetTagWireType(tag);
    if (wire == WireFormatLite::WIRETYPE_END_GROUP) {
      *error = "proto: Timer: wiretype end group for non-group";
      return false;
    }
    if (field <= 0) {
      *error = "proto: Timer: illegal tag " + std::to_string(field) + " (wire type " +
               std::to_string(tag) + ")";
      return false;
    }
    if (field > static_cast<int>(std::size(kTimerFields))) {
      if (!keepUnknown(in, tag, &unknown)) {
        *error = skipError(tag);
        return false;
      }
      continue;
    }
    const TimerField& known = kTimerFields[field - 1];
    if (wire != known.wire) {
      *error = "proto: wrong wireType = " + std::to_string(wire) + " for field " + known.name;
      return false;
    }
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string text;
      if (!readDelimited(in, data, &text, error)) return false;
      if (field == 2) {
        out.set_alert(std::move(text));
      } else {
        out.set_url(std::move(text));
      }
      continue;
    }
    size_t valueAt = static_cast<size_t>(in.CurrentPosition());
    uint64_t v = 0;
    if (!in.ReadVarint64(&v)) {
      *error = varintError(data, valueAt);
      return false;
    }
    // Zigzag fields use the low 32 bits.
    int32_t n = WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(v));
    switch (field) {
      case 1:
        out.set_enable(v != 0);
        break;
      case 4:
        out.set_month(n);
        break;
      case 5:
        out.set_day(n);
        break;
      case 6:
        out.set_week(n);
        break;
      case 7:
        out.set_hour(n);
        break;
      case 8:
        out.set_minute(n);
        break;
      default:
        out.set_grpid(v);
        break;
    }
  }
  // Parsing fields the schema does not know keeps them as they are.
  if (!unknown.empty() && !out.MergeFromString(unknown)) {
    *error = "proto: Timer: cannot keep its unknown fields";
    return false;
  }
  return true;
}

// One map entry: field 1 the key, field 2 the timer, both read as
// length-delimited whatever their wire type; anything else is skipped.
bool decodeEntry(std::string_view data, Decoded& out) {
  CodedInputStream in(bytesOf(data), static_cast<int>(data.size()));
  std::string key;
  std::optional<Timer> value;
  while (static_cast<size_t>(in.CurrentPosition()) < data.size()) {
    size_t at = static_cast<size_t>(in.CurrentPosition());
    uint32_t tag = 0;
    if (!in.ReadVarint32(&tag)) {
      out.error = varintError(data, at);
      return false;
    }
    int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == 1) {
      if (!readDelimited(in, data, &key, &out.error)) return false;
    } else if (field == 2) {
      std::string bytes;
      if (!readDelimited(in, data, &bytes, &out.error)) return false;
      value.emplace();
      if (!decodeTimer(bytes, *value, &out.error)) return false;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      out.error = skipError(tag);
      return false;
    }
  }
  // A later entry of the same key wins, even one without a timer, which
  // is then dropped.
  if (value) {
    out.timers[key] = std::move(*value);
  } else {
    out.timers.erase(key);
  }
  return true;
}

}  // namespace

Decoded Decode(std::string_view data) {
  Decoded out;
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    out.error = "proto: TimersMap: too large";
    return out;
  }
  CodedInputStream in(bytesOf(data), static_cast<int>(data.size()));
  while (static_cast<size_t>(in.CurrentPosition()) < data.size()) {
    size_t at = static_cast<size_t>(in.CurrentPosition());
    uint32_t tag = 0;
    if (!in.ReadVarint32(&tag)) {
      out.error = varintError(data, at);
      break;
    }
    int field = WireFormatLite::GetTagFieldNumber(tag);
    auto wire = WireFormatLite::GetTagWireType(tag);
    if (wire == WireFormatLite::WIRETYPE_END_GROUP) {
      out.error = "proto: TimersMap: wiretype end group for non-group";
      break;
    }
    if (field <= 0) {
      out.error = "proto: TimersMap: illegal tag " + std::to_string(field) + " (wire type " +
                  std::to_string(tag) + ")";
      break;
    }
    if (field == 1) {
      if (wire != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        out.error = "proto: wrong wireType = " + std::to_string(wire) + " for field Timers";
        break;
      }
      std::string entry;
      if (!readDelimited(in, data, &entry, &out.error) || !decodeEntry(entry, out)) break;
      continue;
    }
    // A field this schema does not know: kept, tag included, to be written
    // back after the entries.
    if (!keepUnknown(in, tag, &out.unknown)) {
      out.error = skipError(tag);
      break;
    }
  }
  return out;
}

}  // namespace wire

TimersMap DecodeTimersMap(std::string_view data, std::string* error) {
  wire::Decoded decoded = wire::Decode(data);
  TimersMap out;
  for (auto& [key, timer] : decoded.timers) (*out.mutable_timers())[key] = std::move(timer);
  // Parsing fields the schema does not know keeps them as they are.
  if (!decoded.unknown.empty()) out.MergeFromString(decoded.unknown);
  if (error != nullptr) *error = decoded.error;
  return out;
}

}  // namespace timer
