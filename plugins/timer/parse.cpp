// The reminder command's numbers and time phrases, and a timer's key.
#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "plugins/timer/timer.h"
#include "vantle/plugin.h"

namespace timer {
namespace {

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

bool isDecimalDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  if (c <= 0xFF) return false;
  auto next = std::upper_bound(kDigitRuns.begin(), kDigitRuns.end(), c);
  return next != kDigitRuns.begin() && c - *(next - 1) < 10;
}

// An hour or minute of three characters (二十三) is read from its first and
// third.
std::u32string shorten(std::u32string s) { return s.size() == 3 ? std::u32string{s[0], s[2]} : s; }

bool validDay(int day) { return day == -1 || (day >= 1 && day <= 31); }

}  // namespace

std::string GetTimerInfo(const Timer& timer) {
  return std::to_string(timer.month()) + "月" + std::to_string(timer.day()) + "日" +
         std::to_string(timer.week()) + "周" + std::to_string(timer.hour()) + ":" +
         std::to_string(timer.minute());
}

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
      if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
  }
  if (text[0] == U'每') return text.size() == 2 ? -chineseChar2Int(text[1]) : -1;
  if (text.size() == 1) return chineseChar2Int(text[0]);
  int a = chineseChar2Int(text[0]);
  int b = chineseChar2Int(text[1]);
  return (a == 10 ? 10 : a * 10) + (b == 10 ? 0 : b);
}

Timer GetFilledTimeStamp(const std::vector<std::string>& captures, bool dateOnly,
                         const Printer& print) {
  static const std::string kNone;
  auto capture = [&](size_t i) -> const std::string& {
    return i < captures.size() ? captures[i] : kNone;
  };
  Timer t;

  t.set_month(chineseNum2Int(vantle::text::DecodeUtf8(capture(1))));
  if (t.month() != -1 && (t.month() < 1 || t.month() > 12)) {
    print("[群管]月份非法！");
    return t;
  }

  std::u32string date = vantle::text::DecodeUtf8(capture(2));
  if (date.size() == 4) {
    t.set_day(chineseNum2Int(std::u32string{date[0], date[2]}));
    if (!validDay(t.day())) {
      print("[群管]日期非法1！");
      return t;
    }
  } else if (!date.empty() && date.back() == U'日') {
    t.set_day(chineseNum2Int(std::u32string_view(date).substr(0, date.size() - 1)));
    if (!validDay(t.day())) {
      print("[群管]日期非法2！");
      return t;
    }
  } else if (!date.empty() && date.front() == U'每') {
    t.set_week(-1);
  } else {
    // 周 alone names no weekday at all.
    std::u32string_view day = std::u32string_view(date).substr(date.empty() ? 0 : 1);
    int week = day.empty() ? -11 : chineseNum2Int(day);
    if (week == 7) week = 0;
    if (week < 0 || week > 6) {
      t.set_week(-11);
      print("[群管]星期非法！");
      return t;
    }
    t.set_week(week);
  }

  t.set_hour(chineseNum2Int(shorten(vantle::text::DecodeUtf8(capture(3)))));
  if (t.hour() < -1 || t.hour() > 23) {
    print("[群管]小时非法！");
    return t;
  }
  t.set_minute(chineseNum2Int(shorten(vantle::text::DecodeUtf8(capture(4)))));
  if (t.minute() < -1 || t.minute() > 59) {
    print("[群管]分钟非法！");
    return t;
  }
  if (dateOnly) return t;

  if (const std::string& link = capture(5); !link.empty()) {
    // The link part starts with 用, three bytes of UTF-8.
    t.set_url(link.size() > 3 ? link.substr(3) : std::string());
    print("[群管]" + t.url());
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

}  // namespace timer
