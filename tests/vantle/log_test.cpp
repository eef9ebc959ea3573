#include "vantle/log.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/log_capture.h"

namespace vantle {
namespace {

// "[vantle][YYYY-MM-DD hh:mm:ss][LEVEL]: message \n"
bool wellFormed(const std::string& line, const std::string& level, const std::string& msg) {
  const std::string head = "[vantle][";
  if (!line.starts_with(head)) return false;
  std::string stamp = line.substr(head.size(), 19);
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) return false;
  }
  return line.substr(head.size() + 19) == "][" + level + "]: " + msg + " \n";
}

TEST(Log, WritesEveryLevelInTheLineFormat) {
  testing::LogCapture capture;
  log::Debug("d {}", 1);
  log::Info("收到 {} : {}", "x", 2);
  log::Warning("w");
  log::Error("e\nsecond line");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(wellFormed(lines[0], "DEBUG", "d 1")) << lines[0];
  EXPECT_TRUE(wellFormed(lines[1], "INFO", "收到 x : 2")) << lines[1];
  EXPECT_TRUE(wellFormed(lines[2], "WARNING", "w")) << lines[2];
  EXPECT_TRUE(wellFormed(lines[3], "ERROR", "e\nsecond line")) << lines[3];
}

TEST(Log, MessageTextIsWrittenAsItIs) {
  testing::LogCapture capture;
  log::Write(log::Level::kInfo, "%lvl% {} %time%");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_TRUE(wellFormed(capture.Lines()[0], "INFO", "%lvl% {} %time%")) << capture.Lines()[0];
}

}  // namespace
}  // namespace vantle
