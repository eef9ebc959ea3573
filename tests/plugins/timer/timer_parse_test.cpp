/*
 * Checks how the captured parts of a reminder command become a Timer and which lines are printed
 * on the way. The table rows go through GetFilledTimeStamp, and the resulting fields, the enable
 * flag and the collected lines are compared. Further tests pin the conversion of numerals and
 * single characters on their own, and the key text that GetTimerInfo makes from the five numbers.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/timer/timer.h"

namespace timer {
namespace {

struct Parsed {
  Timer timer;
  std::vector<std::string> lines;
};

// The captures of the reminder pattern: month, date, hour, minute, link part
// and alert.
Parsed parse(std::vector<std::string> parts, bool dateOnly = false) {
  // Index 0 of a regex result holds the whole match, so the first part of a case has to land at
  // index 1, where the month is read.
  parts.insert(parts.begin(), "whole match");
  Parsed out;
  // The callback writes to the local out, so it is valid only until parse returns.
  out.timer = GetFilledTimeStamp(parts, dateOnly,
                                 [&](const std::string& line) { out.lines.push_back(line); });
  return out;
}

// The numbers are what the timer holds afterwards, even when it is refused: hour 24 stays in its
// field as 24 with enable false. Fields after the refused one stay 0, as the day does for month
// 13.
struct Case {
  std::vector<std::string> parts;
  int month, day, week, hour, minute;
  bool enable;
  std::vector<std::string> lines;
};

TEST(GetFilledTimeStamp, ReadsEachPartAndNamesTheFirstInvalidOne) {
  // A bad day has two messages: 三十二日 reads as 32 and gets the first, 周日 reads as day 0 and gets
  // the second.
  const std::string kMonthBad = "[群管]月份非法！", kDay1Bad = "[群管]日期非法1！",
                    kDay2Bad = "[群管]日期非法2！", kWeekBad = "[群管]星期非法！",
                    kHourBad = "[群管]小时非法！", kMinuteBad = "[群管]分钟非法！";
  // Three-character numerals come out whole here, 二十三 as 23, although chineseNum2Int alone returns
  // 20 for the same text.
  const Case cases[] = {
      {{"十", "十五日", "二十", "二十三", "", "a"}, 10, 15, 0, 20, 23, true, {}},
      {{"每", "每周", "每", "每", "", "a"}, -1, 0, -1, -1, -1, true, {}},
      {{"每一", "每周三", "8", "30", "", "a"}, -1, 0, -1, 8, 30, true, {}},
      {{"12", "每日", "23", "0", "", "a"}, 12, -1, 0, 23, 0, true, {}},
      {{"1", "二十一日", "0", "59", "", "a"}, 1, 21, 0, 0, 59, true, {}},
      {{"1", "十二日", "0", "0", "", "a"}, 1, 12, 0, 0, 0, true, {}},
      {{"1", "12日", "0", "0", "", "a"}, 1, 12, 0, 0, 0, true, {}},
      {{"2", "30日", "0", "0", "", "a"}, 2, 30, 0, 0, 0, true, {}},
      {{"1", "周三", "0", "0", "", "a"}, 1, 0, 3, 0, 0, true, {}},
      // Sunday, four ways.
      {{"1", "周天", "0", "0", "", "a"}, 1, 0, 0, 0, 0, true, {}},
      {{"1", "周七", "0", "0", "", "a"}, 1, 0, 0, 0, 0, true, {}},
      {{"1", "周0", "0", "0", "", "a"}, 1, 0, 0, 0, 0, true, {}},
      {{"1", "周7", "0", "0", "", "a"}, 1, 0, 0, 0, 0, true, {}},
      // Ending in 日, these are days of the month, and 周 is worth 0.
      {{"1", "周日", "0", "0", "", "a"}, 1, 0, 0, 0, 0, false, {kDay2Bad}},
      {{"1", "每周日", "0", "0", "", "a"}, 1, 0, 0, 0, 0, false, {kDay2Bad}},
      {{"1", "三十二日", "0", "0", "", "a"}, 1, 32, 0, 0, 0, false, {kDay1Bad}},
      {{"1", "周八", "0", "0", "", "a"}, 1, 0, -11, 0, 0, false, {kWeekBad}},
      {{"1", "周", "0", "0", "", "a"}, 1, 0, -11, 0, 0, false, {kWeekBad}},
      // Full-width digits, as many input methods type them, read as digits.
      {{"１２", "每日", "0", "0", "", "a"}, 12, -1, 0, 0, 0, true, {}},
      {{"１２", "３１日", "１２", "３０", "", "a"}, 12, 31, 0, 12, 30, true, {}},
      // 两 is two before a measure word: 两点三十分, 两点, 十二点两分.
      {{"每", "每日", "两", "三十", "", "a"}, -1, -1, 0, 2, 30, true, {}},
      {{"每", "每日", "两", "零", "", "a"}, -1, -1, 0, 2, 0, true, {}},
      {{"每", "每日", "十二", "两", "", "a"}, -1, -1, 0, 12, 2, true, {}},
      {{"两", "两日", "二十两", "两", "", "a"}, 2, 2, 0, 22, 2, true, {}},
      {{"13", "每日", "0", "0", "", "a"}, 13, 0, 0, 0, 0, false, {kMonthBad}},
      {{"0", "每日", "0", "0", "", "a"}, 0, 0, 0, 0, 0, false, {kMonthBad}},
      {{"1", "每日", "24", "0", "", "a"}, 1, -1, 0, 24, 0, false, {kHourBad}},
      {{"1", "每日", "每五", "0", "", "a"}, 1, -1, 0, -5, 0, false, {kHourBad}},
      {{"1", "每日", "8", "每五", "", "a"}, 1, -1, 0, 8, -5, false, {kMinuteBad}},
      {{"1", "每日", "8", "60", "", "a"}, 1, -1, 0, 8, 60, false, {kMinuteBad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts[0] + "月" + c.parts[1] + "的" + c.parts[2] + "点" + c.parts[3] + "分");
    Parsed p = parse(c.parts);
    EXPECT_EQ(p.timer.month(), c.month);
    EXPECT_EQ(p.timer.day(), c.day);
    EXPECT_EQ(p.timer.week(), c.week);
    EXPECT_EQ(p.timer.hour(), c.hour);
    EXPECT_EQ(p.timer.minute(), c.minute);
    EXPECT_EQ(p.timer.enable(), c.enable);
    // The alert is filled in only for an accepted timer, so refused rows expect it empty although
    // they pass "a".
    EXPECT_EQ(p.timer.alert(), c.enable ? "a" : "");
    EXPECT_EQ(p.lines, c.lines);
  }
}

TEST(GetFilledTimeStamp, TakesTheLinkAfterItsFirstCharacterAndRefusesOneNotStartingWithHttp) {
  Parsed good = parse({"每", "每日", "8", "0", "用https://x.cn/a.png", "起床&#91;了&#93;"});
  EXPECT_TRUE(good.timer.enable());
  EXPECT_EQ(good.timer.url(), "https://x.cn/a.png");
  EXPECT_EQ(good.timer.alert(), "起床&#91;了&#93;");
  // An accepted link is printed too, so a line in itself does not mean a refusal.
  EXPECT_EQ(good.lines, (std::vector<std::string>{"[群管]https://x.cn/a.png"}));

  // Without 用, the second link is shorter than "http" and the third is empty. A lone 用 is refused,
  // unlike the empty link part in the table above, which leaves the timer enabled.
  for (std::string link : {"用[CQ:image,file=a.png]", "用htt", "用"}) {
    SCOPED_TRACE(link);
    Parsed bad = parse({"每", "每日", "8", "0", link, "a"});
    EXPECT_FALSE(bad.timer.enable());
    EXPECT_EQ(bad.timer.url(), "illegal");
    EXPECT_EQ(bad.timer.alert(), "");
    // 用 takes three bytes in UTF-8, so substr(3) is the link without it. The link is printed
    // before it is refused.
    EXPECT_EQ(bad.lines, (std::vector<std::string>{"[群管]" + link.substr(3), "[群管]url非法！"}));
  }
}

TEST(GetFilledTimeStamp, DateOnlyStopsAfterTheMinuteDisabled) {
  // The link part would be refused if it were read, so the empty url and the absence of lines show
  // that parsing ended before it.
  Parsed p = parse({"每", "周三", "8", "30", "用nothing", "a"}, true);
  EXPECT_FALSE(p.timer.enable());
  EXPECT_EQ(GetTimerInfo(p.timer), "-1月0日3周8:30");
  EXPECT_EQ(p.timer.url(), "");
  EXPECT_TRUE(p.lines.empty());

  // Missing captures read as empty texts.
  Timer few = GetFilledTimeStamp({"whole"}, true, [](const std::string&) {});
  EXPECT_EQ(GetTimerInfo(few), "0月0日0周0:0");
}

TEST(ChineseNum2Int, ReadsDigitsChineseNumeralsAndEvery) {
  // A text starting with a digit converts as a whole or gives 0: 1x gives 0, and so does
  // 99999999999, which does not fit a 32-bit int. 每五 is -5 and 每两 is -2, while 每 alone is -1.
  const std::pair<std::u32string, int> cases[] = {
      {U"十", 10},
      {U"十五", 15},
      {U"二十", 20},
      {U"二三", 23},
      {U"二十三", 20},
      {U"每", -1},
      {U"每一", -1},
      {U"每五", -5},
      {U"每周三", -1},
      {U"零", 0},
      {U"12", 12},
      {U"007", 7},
      {U"1x", 0},
      {U"", 0},
      {U"x五", 5},
      {U"两", 2},
      {U"十两", 12},
      {U"两十", 20},
      {U"每两", -2},
      // Full-width digits convert like ASCII ones, mixed or not; digits of
      // other scripts count as digits but never convert; a digit-like sign
      // at or below U+00FF does not count.
      {U"１２", 12},
      {U"０７", 7},
      {U"1２", 12},
      {U"１五", 0},
      {U"٣五", 0},
      {U"٣٣", 0},
      {U"²五", 5},
      {U"99999999999", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(chineseNum2Int(text), value) << static_cast<uint32_t>(text.empty() ? 0 : text[0]);
  }
  // 日 and 天 are worth 7, and GetFilledTimeStamp stores weekday 7 as 0, so 周天 and 周七 both mean
  // Sunday.
  const std::pair<char32_t, int> chars[] = {{U'日', 7},  {U'天', 7}, {U'零', 0}, {U'一', 1},
                                            {U'二', 2},  {U'三', 3}, {U'四', 4}, {U'五', 5},
                                            {U'六', 6},  {U'七', 7}, {U'八', 8}, {U'九', 9},
                                            {U'十', 10}, {U'周', 0}, {U'两', 2}};
  for (const auto& [c, value] : chars) EXPECT_EQ(chineseChar2Int(c), value);
}

TEST(GetTimerInfo, FormatsTheFiveNumbersPlainly) {
  Timer t;
  t.set_month(-1);
  t.set_week(-1);
  t.set_hour(8);
  t.set_minute(30);
  t.set_grpid(1234);
  // Neither the group nor the alert enters the key, so reminders for the same time in different
  // groups share one key.
  t.set_alert("not part of the key");
  EXPECT_EQ(GetTimerInfo(t), "-1月0日-1周8:30");
  t.set_month(12);
  t.set_day(31);
  t.set_week(0);
  t.set_hour(23);
  t.set_minute(5);
  EXPECT_EQ(GetTimerInfo(t), "12月31日0周23:5");
}

}  // namespace
}  // namespace timer
