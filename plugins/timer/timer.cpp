/*
 * Turns the captured phrases of a reminder command into a Timer, keeps the reminders in a table
 * that can be saved to a protobuf file, and runs one loop per reminder that sends to its group
 * when the clock matches. Start loads the file through a decoder that keeps what precedes any
 * damage; registering and cancelling wait until that is done. A saved change is encoded and
 * written first and enters the table only on success. saveMu_ covers each change and is taken
 * before mu_, which guards the table and isn't held while writing. Clearing a record's Enable ends
 * its loop.
 */
#include "plugins/timer/timer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "plugins/common/files.h"
#include "plugins/common/msgext.h"
#include "vantle/bot.h"
#include "vantle/log.h"
#include "vantle/task.h"
#include "vantle/text/text.h"

namespace timer {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;

// Every Unicode decimal digit above U+00FF lies in a run of ten that starts
// at one of these code points.
constexpr std::array<char32_t, 65> kDigitRuns = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,
    0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,
    0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0,
    0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950,
    0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec,
    0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// upper_bound finds the first run that starts above c, so the run before it is the only one that
// can hold c; kDigitRuns must stay sorted for this. U+FF15 lies 5 above 0xff10 and is a digit,
// U+FF1A lies 10 above and isn't.
bool isDecimalDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  // Below U+0100 only the ASCII digits count; superscripts such as ² don't.
  if (c <= 0xFF) return false;
  auto next = std::upper_bound(kDigitRuns.begin(), kDigitRuns.end(), c);
  return next != kDigitRuns.begin() && c - *(next - 1) < 10;
}

// An hour or minute of three characters (二十三) is read from its first and
// third.
std::u32string shorten(std::u32string s) { return s.size() == 3 ? std::u32string{s[0], s[2]} : s; }

// -1 stands for every day. 0 is refused because it is what unreadable text converts to, and
// because a day of 0 tells the loop to go by the weekday.
bool validDay(int day) { return day == -1 || (day >= 1 && day <= 31); }

// Why a varint starting at pos could not be read.
std::string varintError(std::string_view data, size_t pos) {
  // Counts the bytes from pos that announce another one. If the data ends before ten of them, the
  // number was cut off; otherwise it is too long. Two bytes 0x80 at the very end give "unexpected
  // EOF".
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
  // The position serves as an index into data for the error text, so in must have been opened on
  // exactly this data.
  size_t at = static_cast<size_t>(in.CurrentPosition());
  uint64_t len = 0;
  if (!in.ReadVarint64(&len)) {
    *error = varintError(data, at);
    return false;
  }
  // Only the low 32 bits of the length are used, and a set top bit makes it negative. ReadString
  // fails if fewer than n bytes remain.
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

// Tells from the tag alone why a field couldn't be skipped: wire types 6 and 7 don't exist, an
// end-group tag has no start, and otherwise the data ran out.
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
    // The inner block matters: the coded stream hands over its buffered bytes and trims the string
    // when it is destroyed, so field is complete only after the brace.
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
  // Used only in the message about a wrong wire type.
  const char* name;
  WireFormatLite::WireType wire;
};
// Indexed by field number minus one, so the order is part of the format: Enable is field 1 and
// Grpid field 9. A number past the end counts as unknown.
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

// Reads one record field by field. When a field occurs twice the later value wins, and a field
// that is absent keeps its default. On failure out may be half filled; decodeEntry then drops it.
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
    // A newer schema's fields are collected as raw bytes and merged into out at the end, so they
    // survive the next save.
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
      // Only fields 2 and 3 are length-delimited in the table, so whatever isn't the alert is the
      // url.
      if (field == 2) {
        out.set_alert(std::move(text));
      } else {
        out.set_url(std::move(text));
      }
      continue;
    }
    // Noted before reading, since varintError has to look at the value's first byte and not at the
    // tag.
    size_t valueAt = static_cast<size_t>(in.CurrentPosition());
    uint64_t v = 0;
    if (!in.ReadVarint64(&v)) {
      *error = varintError(data, valueAt);
      return false;
    }
    // Zigzag fields use the low 32 bits.
    int32_t n = WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(v));
    // Zigzag puts the sign in the lowest bit: a stored 1 is -1, the wildcard, and a stored 22 is
    // 11. Enable and the group number aren't zigzag and use v as read.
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

// The decoder's result. error is empty on success; otherwise timers and unknown hold what was read
// before the damage.
struct Decoded {
  std::map<std::string, Timer> timers;
  std::string unknown;
  std::string error;
};

// One map entry: field 1 the key, field 2 the timer, both read as
// length-delimited whatever their wire type; anything else is skipped.
bool decodeEntry(std::string_view data, Decoded& out) {
  // Works on the entry's own bytes, so damage inside is found relative to the entry. Nothing is
  // stored until the whole entry has been read.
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
      // Starts from a blank timer each time, so a second value in the same entry replaces the
      // first instead of merging with it.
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

// Reads the top level of the file: entries go to decodeEntry, other fields are kept raw. Each
// error breaks out of the loop and leaves the earlier entries in out.
Decoded decode(std::string_view data) {
  Decoded out;
  // The streams take their size as an int. The nested readers get pieces of this data, so this one
  // check covers their casts too.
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
      // Either helper has already filled in out.error when it returns false.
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

}  // namespace

// Builds the whole line first and writes it with one call, so the newline can't be separated from
// its text by another thread's output. Flushing shows it without waiting for a full buffer.
Printer StdoutPrinter() {
  return [](const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

// Builds the key of the table. Numbers aren't padded and wildcards stay visible: any month, day 0,
// weekday 3 at 9:00 gives "-1月0日3周9:0". Text, url and group take no part, so two reminders for the
// same time share a key and the later registration displaces the earlier.
std::string GetTimerInfo(const Timer& timer) {
  return std::to_string(timer.month()) + "月" + std::to_string(timer.day()) + "日" +
         std::to_string(timer.week()) + "周" + std::to_string(timer.hour()) + ":" +
         std::to_string(timer.minute());
}

// An unknown character gives 0 just as 零 does, so callers can't tell them apart and rely on their
// range checks.
int chineseChar2Int(char32_t c) {
  switch (c) {
    case U'日':
    case U'天':
    case U'七':
      return 7;
    case U'一':
      return 1;
    case U'二':
    case U'两':  // two before a measure word: 两点
      return 2;
    case U'三':
      return 3;
    case U'四':
      return 4;
    case U'五':
      return 5;
    case U'六':
      return 6;
    case U'八':
      return 8;
    case U'九':
      return 9;
    case U'十':
      return 10;
    default:  // 零 among them
      return 0;
  }
}

// The first character decides how the text is read: as digits, as a wildcard beginning with 每, or
// as one or two Chinese numerals. Empty or unreadable text gives 0.
int chineseNum2Int(std::u32string_view text) {
  if (text.empty()) return 0;
  if (isDecimalDigit(text[0])) {
    // ASCII and full-width digits (what many input methods type) convert;
    // a digit of any other script counts as a digit but spoils the number.
    int64_t value = 0;
    for (char32_t c : text) {
      int digit = -1;
      if (c >= U'0' && c <= U'9') digit = static_cast<int>(c - U'0');
      if (c >= U'\uFF10' && c <= U'\uFF19') digit = static_cast<int>(c - U'\uFF10');
      if (digit < 0) return 0;
      value = value * 10 + digit;
      // Checked after each digit, so value stays far below the limit of int64_t however long the
      // text is.
      if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
  }
  // 每 alone gives -1, the wildcard. With one more numeral the result is that number negated, so 每二
  // gives -2, which the range checks refuse.
  if (text[0] == U'每') return text.size() == 2 ? -chineseChar2Int(text[1]) : -1;
  if (text.size() == 1) return chineseChar2Int(text[0]);
  int a = chineseChar2Int(text[0]);
  int b = chineseChar2Int(text[1]);
  // 十五 is 10 + 5 = 15, 三十 is 3 * 10 + 0 = 30, and 二三, shortened from 二十三, is 2 * 10 + 3 = 23.
  // Characters after the second are ignored, which is why three-character numbers are shortened
  // first.
  return (a == 10 ? 10 : a * 10) + (b == 10 ? 0 : b);
}

// Fills a Timer from the captures: 1 month, 2 date or weekday, 3 hour, 4 minute, 5 link, 6 text.
// Each fault prints a message and returns at once. Only a full success sets enable, so that flag
// tells the caller whether the timer is usable.
Timer GetFilledTimeStamp(const std::vector<std::string>& captures, bool dateOnly,
                         const Printer& print) {
  // capture returns a reference, so a missing group needs an empty string that outlives the
  // lambda's call.
  static const std::string kNone;
  auto capture = [&](size_t i) -> const std::string& {
    return i < captures.size() ? captures[i] : kNone;
  };
  Timer t;

  t.set_month(chineseNum2Int(vantle::text::DecodeUtf8(capture(1))));
  // An absent or unreadable month converts to 0 and is refused here.
  if (t.month() != -1 && (t.month() < 1 || t.month() > 12)) {
    print("[群管]月份非法！");
    return t;
  }

  std::u32string date = vantle::text::DecodeUtf8(capture(2));
  // Four characters are a day such as 二十三日: characters 0 and 2 make 二三, which is 23.
  if (date.size() == 4) {
    t.set_day(chineseNum2Int(std::u32string{date[0], date[2]}));
    if (!validDay(t.day())) {
      print("[群管]日期非法1！");
      return t;
    }
  } else if (!date.empty() && date.back() == U'日') {
    // Shorter days drop the final 日: 十五日 gives 15, 15日 gives 15, and 每日 leaves 每, which is -1 for
    // every day.
    t.set_day(chineseNum2Int(std::u32string_view(date).substr(0, date.size() - 1)));
    if (!validDay(t.day())) {
      print("[群管]日期非法2！");
      return t;
    }
  } else if (!date.empty() && date.front() == U'每') {
    // Day keeps its default of 0 here and in the branch below, which is what makes the loop look
    // at week. 每周 thus matches any weekday.
    t.set_week(-1);
  } else {
    // 周 alone names no weekday at all.
    std::u32string_view day = std::u32string_view(date).substr(date.empty() ? 0 : 1);
    int week = day.empty() ? -11 : chineseNum2Int(day);
    // 周天 converts to 7, but the clock's Sunday is 0. 周三 stays 3.
    if (week == 7) week = 0;
    if (week < 0 || week > 6) {
      t.set_week(-11);
      print("[群管]星期非法！");
      return t;
    }
    t.set_week(week);
  }

  t.set_hour(chineseNum2Int(shorten(vantle::text::DecodeUtf8(capture(3)))));
  // -1 from 每 is allowed and means each hour. Absent or unreadable text has already become 0, so
  // it passes as midnight.
  if (t.hour() < -1 || t.hour() > 23) {
    print("[群管]小时非法！");
    return t;
  }
  t.set_minute(chineseNum2Int(shorten(vantle::text::DecodeUtf8(capture(4)))));
  if (t.minute() < -1 || t.minute() > 59) {
    print("[群管]分钟非法！");
    return t;
  }
  // The caller wants just the key's fields, for instance to name a reminder; link and text are
  // left unread and enable stays false.
  if (dateOnly) return t;

  if (const std::string& link = capture(5); !link.empty()) {
    // The link part starts with 用, three bytes of UTF-8.
    t.set_url(link.size() > 3 ? link.substr(3) : std::string());
    print("[群管]" + t.url());
    // A url has to start with "http"; the length test turns away what is too short to hold that.
    if (t.url().size() < 4 || t.url().rfind("http", 0) != 0) {
      t.set_url("illegal");
      print("[群管]url非法！");
      return t;
    }
  }
  t.set_alert(capture(6));
  t.set_enable(true);
  return t;
}

// Rebuilds a message from the tolerant decoder. The result holds what came before any damage, so
// callers that care have to pass error; it is set to empty on success and may be null.
TimersMap DecodeTimersMap(std::string_view data, std::string* error) {
  Decoded decoded = decode(data);
  TimersMap out;
  for (auto& [key, timer] : decoded.timers) (*out.mutable_timers())[key] = std::move(timer);
  // Parsing fields the schema does not know keeps them as they are.
  if (!decoded.unknown.empty()) out.MergeFromString(decoded.unknown);
  if (error != nullptr) *error = decoded.error;
  return out;
}

// Carries the loaded state from loadTimers to startUp, which moves both parts in under mu_.
struct Module::Table {
  std::map<std::string, std::shared_ptr<Registered>> timers;
  std::string unknown;
};

// Settles the defaults before construction, so the module can use its clock and printer without
// checking them. Returning a shared_ptr is required by shared_from_this in the methods that start
// loops.
std::shared_ptr<Module> Module::Make(Options options) {
  if (options.DataDir.empty()) {
    std::string cwd = std::filesystem::current_path().string();  // throws when unknown
    // For the root directory this leaves an empty string, and the result is "/data/manager/".
    if (!cwd.empty() && cwd.back() == '/') cwd.pop_back();
    options.DataDir = cwd + "/data/manager/";
  } else {
    options.DataDir = std::filesystem::absolute(options.DataDir).string();
    // The constructor appends the file name directly, so the slash has to be there.
    if (options.DataDir.back() != '/') options.DataDir += '/';
  }
  if (!options.Clock) options.Clock = utils::SystemClock();
  if (!options.Print) options.Print = StdoutPrinter();
  return std::shared_ptr<Module>(new Module(std::move(options)));
}

// file_ reads the member options_, because the parameter has been moved from by then; options_
// must therefore be declared first.
Module::Module(Options options)
    : options_(std::move(options)), file_(options_.DataDir + "timers.pb") {}

void Module::Start() {
  // exchange returns the previous value, so just the first call starts anything, even if two
  // threads call at once.
  if (started_.exchange(true)) return;
  vantle::Go([self = shared_from_this()] { self->startUp(); });
}

void Module::startUp() {
  // Until this delay and the load are over, registering and cancelling block in waitLive.
  options_.Clock->Sleep(options_.StartDelay);
  try {
    utils::CreatePath(file_);
  } catch (const std::exception& e) {
    // Without its directory no reminder could ever be kept: stop at once.
    vantle::log::Error("[群管]无法创建数据目录: {}", e.what());
    // _Exit runs no destructors and flushes no streams, so buffered output has to be pushed out
    // first.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  Table loaded = loadTimers();
  std::vector<std::shared_ptr<Registered>> records;
  {
    std::lock_guard lock(mu_);
    table_ = std::move(loaded.timers);
    unknown_ = std::move(loaded.unknown);
    // The list is taken under mu_, but the registrations start after its release, as each of them
    // locks mu_ itself.
    for (const auto& [key, record] : table_) records.push_back(record);
    live_ = true;
  }
  liveCv_.notify_all();
  for (auto& record : records) {
    vantle::Go([self = shared_from_this(), record] { self->registerRecord(record, false, true); });
  }
}

// Returns an empty table if the file is missing, can't be read or is empty.
Module::Table Module::loadTimers() const {
  Table table;
  if (!utils::PathExists(file_)) return table;
  std::optional<std::string> data = utils::ReadFile(file_);
  if (!data || data->empty()) return table;
  // Damage ends the decoding; what came before it is kept, unreported.
  Decoded decoded = decode(*data);
  for (auto& [fileKey, timer] : decoded.timers) {
    // Filed under its own key, so that its registration finds it there.
    auto record = std::make_shared<Registered>();
    record->Enable = timer.enable();
    record->Data = std::move(timer);
    // Two file entries whose timers share a key end up as one record: the entry whose file key
    // sorts later replaces the other.
    table.timers[GetTimerInfo(record->Data)] = std::move(record);
  }
  table.unknown = std::move(decoded.unknown);
  return table;
}

// The caller must not hold mu_: this locks it, and startUp needs it to set live_.
void Module::waitLive() const {
  std::unique_lock lock(mu_);
  liveCv_.wait(lock, [&] { return live_; });
}

bool Module::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool Module::WaitLive(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return liveCv_.wait_for(lock, limit, [&] { return live_; });
}

std::vector<std::string> Module::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, record] : table_) keys.push_back(key);
  return keys;
}

std::string Module::FilePath() const { return file_; }

namespace {

// Splits the state in two: Data stays as given, while Enable is the running switch that replacing
// and cancelling turn off. encode writes Enable into the saved copy for that reason.
std::shared_ptr<Registered> newRecord(const Timer& timer) {
  auto record = std::make_shared<Registered>();
  record->Data = timer;
  record->Enable = timer.enable();
  return record;
}

}  // namespace

// Blocks the caller for as long as the reminder lives, since it runs the loop itself. The record's
// temporary pointer lasts until this call returns.
void Module::RegisterTimer(const Timer& timer, bool save) {
  registerRecord(newRecord(timer), save, false);
}

// Returns once the reminder is saved and in the table, or with the error and no loop started. The
// lambda's copies of both pointers keep module and record alive for the loop.
std::optional<std::string> Module::AddTimer(const Timer& timer) {
  auto record = newRecord(timer);
  if (auto error = enter(record, true, false)) return error;
  vantle::Go([self = shared_from_this(), record] { self->loop(*record); });
  return std::nullopt;
}

void Module::registerRecord(const std::shared_ptr<Registered>& record, bool save, bool loaded) {
  // Keeps the module alive while the loop runs, which can be far longer than the caller's own
  // pointer lasts.
  auto self = shared_from_this();
  if (enter(record, save, loaded)) return;
  loop(*record);
}

// Files the record by one of three ways: saved through commit, put in the table without saving,
// or, if loaded, left where it is. The returned text is for the user, while the detail goes to the
// log.
std::optional<std::string> Module::enter(const std::shared_ptr<Registered>& record, bool save,
                                         bool loaded) {
  waitLive();
  std::string key = GetTimerInfo(record->Data);
  if (save) {
    if (auto failure = commit(key, record)) {
      vantle::log::Error("[群管]注册计时器失败[{}]: {}", key, failure->Text);
      return utils::SaveFailure(failure->Code);
    }
  } else if (!loaded) {
    // A loaded record is in the table already, unless a newer registration
    // or a cancel has disabled it since; either way it displaces nothing.
    std::lock_guard saving(saveMu_);
    std::lock_guard lock(mu_);
    auto& slot = table_[key];
    // Ends the loop of the record being displaced; otherwise both would send.
    if (slot) slot->Enable = false;
    slot = record;
  }
  options_.Print(std::string("[群管]注册计时器[") + (record->Enable ? "true" : "false") + "]" +
                 key);
  return std::nullopt;
}

// Removes the reminder from memory only. The file still lists it until a later save writes the
// table.
bool Module::Cancel(const std::string& key) {
  waitLive();
  std::lock_guard saving(saveMu_);
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  // Must come before the erase, which may drop the last pointer the table has; the running loop
  // has its own and sees the flag.
  it->second->Enable = false;
  table_.erase(it);
  return true;
}

Module::CancelResult Module::CancelTimer(const std::string& key) {
  waitLive();
  {
    // mu_ is released again before commit, which takes saveMu_ first; holding it here would
    // reverse the lock order and could deadlock.
    std::lock_guard lock(mu_);
    if (!table_.contains(key)) return {};
  }
  if (auto failure = commit(key, nullptr)) {
    vantle::log::Error("[群管]取消计时器失败[{}]: {}", key, failure->Text);
    return {true, utils::SaveFailure(failure->Code)};
  }
  return {true, std::nullopt};
}

// Writes the table as it will be, then makes the change: record under key, or key removed when
// record is null. record must be a new one, because whatever is under key gets disabled.
std::optional<Module::SaveFailure> Module::commit(const std::string& key,
                                                  const std::shared_ptr<Registered>& record) {
  std::lock_guard saving(saveMu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    // The lock covers just the encoding, so readers such as Keys aren't held up by the disk.
    if (auto error = encode(bytes, &key, record.get())) return SaveFailure{EINVAL, *error};
  }
  // Returning here leaves the old reminder in the table and running.
  if (auto failure = write(bytes)) return failure;
  std::lock_guard lock(mu_);
  // saveMu_ is still held, so the table is as it was when encoded. The key may be absent, for a
  // new reminder or one cancelled before commit got its turn.
  auto it = table_.find(key);
  if (it != table_.end()) it->second->Enable = false;
  if (record) {
    table_[key] = record;
  } else if (it != table_.end()) {
    table_.erase(it);
  }
  return std::nullopt;
}

// Compares the clock with the timer once per Period until Enable is false. The record is passed by
// reference, so each caller keeps a pointer to it for the duration. Data isn't changed after
// registration and is read without mu_.
void Module::loop(const Registered& record) {
  // Sleeps for as long as the reminder lives: not one of the workers that
  // events wait for.
  vantle::ParkedWait asleep;
  const Timer& t = record.Data;
  while (record.Enable) {
    utils::LocalTime now = options_.Clock->Local();
    if (t.month() < 0 || t.month() == now.Month) {
      // A negative day matches every date. Day 0 means a weekday timer: day 0 with week 3 passes
      // on Wednesdays, day 0 with week -1 on all days.
      if (t.day() < 0 || t.day() == now.Day) {
        judgeHM(t, now);
      } else if (t.day() == 0 && (t.week() < 0 || t.week() == now.Weekday)) {
        judgeHM(t, now);
      }
    }
    // Only minutes are compared, so Period decides how often a matching minute is hit: 60 seconds
    // gives one pass in it, 30 seconds would give two. A cancel during the sleep ends the loop
    // without another send.
    options_.Clock->Sleep(options_.Period);
  }
}

// Negative fields match anything: hour -1 with minute 30 fires at half past each hour.
void Module::judgeHM(const Timer& timer, const utils::LocalTime& now) {
  if ((timer.hour() >= 0 && timer.hour() != now.Hour) ||
      (timer.minute() >= 0 && timer.minute() != now.Minute)) {
    return;
  }
  // One bot sends; none is there while no connection is up.
  vantle::RangeBot([&](int64_t, vantle::Ctx& ctx) {
    // A reminder answers no message, so an otherwise blank event is made that names just the
    // target group.
    ctx.Event = std::make_shared<vantle::Event>();
    ctx.Event->GroupID = static_cast<int64_t>(timer.grpid());
    std::vector<vantle::message::MessageSegment> chain{msgext::AtAll(),
                                                       vantle::message::Text(timer.alert())};
    if (!timer.url().empty()) chain.push_back(msgext::ImageNoCache(timer.url()));
    ctx.SendChain(std::move(chain));
    // Ends the walk over the bots after the first, so the group gets the reminder once.
    return false;
  });
}

// The caller holds mu_. key and record describe a change not yet made: the entry under key is
// skipped and record, if not null, is added. A null key encodes the table unchanged.
std::optional<std::string> Module::encode(std::string& bytes, const std::string* key,
                                          const Registered* record) const {
  // Without this, saving before the load would replace the file with an empty one.
  if (!live_) return "the timers are not loaded yet";
  TimersMap all;
  for (const auto& [k, r] : table_) {
    if (key != nullptr && k == *key) continue;
    Timer& t = (*all.mutable_timers())[k];
    t = r->Data;
    // The copied Data has the flag from registration; Enable is the current one.
    t.set_enable(r->Enable);
  }
  if (key != nullptr && record != nullptr) {
    Timer& t = (*all.mutable_timers())[*key];
    t = record->Data;
    t.set_enable(record->Enable);
  }
  // This overwrites bytes, so the unknown fields can be appended only afterwards.
  if (!all.SerializeToString(&bytes)) return "cannot encode the timers";
  // Unknown fields go after the known ones, as the runtime writes its own.
  bytes += unknown_;
  return std::nullopt;
}

// Called with saveMu_ held and mu_ free. Returns nothing on success, otherwise a code for the
// user's message and a text for the log.
std::optional<Module::SaveFailure> Module::write(const std::string& bytes) const {
  // The directory is made at start; one removed since is made again rather
  // than leaving a change unsaved.
  try {
    utils::CreatePath(file_);
  } catch (const std::exception& e) {
    // EIO stands in when errno is 0, so that a failure never carries the code for success.
    return SaveFailure{errno != 0 ? errno : EIO, e.what()};
  }
  SaveFailure failure;
  if (auto error = utils::WriteFileAtomic(file_, bytes, &failure.Code)) {
    failure.Text = *error;
    return failure;
  }
  return std::nullopt;
}

std::optional<std::string> Module::SaveTimers() {
  // One save at a time, from encoding to rename: a save that encoded an
  // older table can never land after one that encoded a newer table.
  std::lock_guard saving(saveMu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    // Fails rather than waits if the table isn't loaded yet.
    if (auto error = encode(bytes, nullptr, nullptr)) return error;
  }
  if (auto failure = write(bytes)) return failure->Text;
  return std::nullopt;
}

}  // namespace timer
