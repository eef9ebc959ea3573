#include "vantle/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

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

// The settings raise the threshold on a board: lines below it go nowhere.
TEST(Log, LinesBelowTheThresholdAreNotWritten) {
  EXPECT_EQ(log::Threshold(), log::Level::kDebug);
  struct Case {
    log::Level threshold;
    std::vector<std::string> written;
  } cases[] = {
      {log::Level::kDebug, {"d", "i", "w", "e"}},
      {log::Level::kInfo, {"i", "w", "e"}},
      {log::Level::kWarning, {"w", "e"}},
      {log::Level::kError, {"e"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    log::SetThreshold(c.threshold);
    log::Debug("d");
    log::Info("i");
    log::Warning("w");
    log::Write(log::Level::kError, "e");
    log::SetThreshold(log::Level::kDebug);
    std::vector<std::string> written;
    for (const std::string& line : capture.Lines()) {
      written.push_back(line.substr(line.rfind(": ") + 2, 1));
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST(Log, MessageTextIsWrittenAsItIs) {
  testing::LogCapture capture;
  log::Write(log::Level::kInfo, "%lvl% {} %time%");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_TRUE(wellFormed(capture.Lines()[0], "INFO", "%lvl% {} %time%")) << capture.Lines()[0];
}

// One line is bounded: a long message is cut at a character's start and
// says how long it was.
TEST(Log, ALongMessageIsCutWithAMark) {
  testing::LogCapture capture;
  std::string exact(log::kMaxMessage, 'a');
  log::Write(log::Level::kInfo, exact);
  // "棠" is three bytes: the cut falls inside one and moves to its start.
  std::string cjk;
  while (cjk.size() < (1u << 20)) cjk += "棠";
  log::Write(log::Level::kDebug, "x" + cjk);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(wellFormed(lines[0], "INFO", exact));
  const std::size_t whole = 1 + cjk.size();
  const std::string kept = "x" + cjk.substr(0, log::kMaxMessage - 1 - (log::kMaxMessage - 1) % 3);
  EXPECT_TRUE(
      wellFormed(lines[1], "DEBUG", kept + "…(truncated, " + std::to_string(whole) + " bytes)"))
      << lines[1].substr(lines[1].size() - 80);
  EXPECT_LT(lines[1].size(), log::kMaxMessage + 100);
}

// The time zone for one test; restored after it.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(LogFormatLine, ShowsTheGivenTimeInLocalTime) {
  struct Case {
    const char* zone;
    int64_t seconds;
    log::Level level;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0, log::Level::kDebug, "[vantle][1970-01-01 00:00:00][DEBUG]: x \n"},
      // The first second a signed 32-bit time cannot hold.
      {"UTC0", 2147483648LL, log::Level::kInfo, "[vantle][2038-01-19 03:14:08][INFO]: x \n"},
      {"UTC0", 2214133509LL, log::Level::kWarning, "[vantle][2040-02-29 13:05:09][WARNING]: x \n"},
      // Another second: a thread reformats its stamp when the second changes.
      {"CST-8", 2214133510LL, log::Level::kError, "[vantle][2040-02-29 21:05:10][ERROR]: x \n"},
  };
  for (const auto& c : cases) {
    FixedZone zone(c.zone);
    struct timespec when {};
    when.tv_sec = static_cast<std::time_t>(c.seconds);
    when.tv_nsec = 999'999'999;
    // Twice: the second call comes from the per-thread cache of the stamp.
    EXPECT_EQ(log::FormatLine(c.level, "x", when), c.want) << c.zone << " " << c.seconds;
    EXPECT_EQ(log::FormatLine(c.level, "x", when), c.want) << c.zone << " " << c.seconds;
  }
}

TEST(LogFormatLine, NeighbouringSecondsGetTheirOwnStamp) {
  FixedZone zone("UTC0");
  struct timespec a {
  }, b{};
  a.tv_sec = 2214133509;
  b.tv_sec = 2214133510;
  EXPECT_EQ(log::FormatLine(log::Level::kInfo, "", a), "[vantle][2040-02-29 13:05:09][INFO]:  \n");
  EXPECT_EQ(log::FormatLine(log::Level::kInfo, "", b), "[vantle][2040-02-29 13:05:10][INFO]:  \n");
}

// Lines written from many threads at once reach stderr whole: run with
// stderr on a pipe and read every line back.
TEST(Log, LinesFromManyThreadsReachStderrWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  log::Flush();  // earlier tests' lines stay out of the pipe
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  close(fds[1]);

  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 8, kLines = 200;
  const std::string body(300, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log::Info("t{} {}", t, body);
    });
  }
  for (auto& w : writers) w.join();
  log::Flush();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  std::size_t lines = 0, start = 0;
  while (start < got.size()) {
    std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(start, end - start + 1);
    std::string msg = line.substr(line.find("]: ") + 3);
    msg.resize(msg.size() - 2);
    EXPECT_TRUE(wellFormed(line, "INFO", msg)) << line;
    EXPECT_TRUE(msg.size() == 3 + body.size() && msg.ends_with(body)) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

// Gathered lines are not lost when the process crashes or exits before the
// writer's next round, and a warning or error is out when the call returns,
// after the lines logged before it. Each case runs in a fresh process (the
// death test's "threadsafe" style starts the test binary again), where the
// log has its writer thread as in the program.
TEST(Log, NoLineIsLostToACrashOrAnExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the sanitizers a crash is reported and ends with an exit status.
  auto crashed = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
  EXPECT_EXIT(
      {
        log::Debug("first {}", 1);
        log::Info("second {}", 2);
        std::abort();
      },
      crashed, "first 1 .*second 2 ");
  EXPECT_EXIT(
      {
        log::Info("before the fault");
        raise(SIGSEGV);
      },
      crashed, "before the fault ");
  EXPECT_EXIT(
      {
        log::Info("then exit");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "then exit ");
  EXPECT_EXIT(
      {
        log::Info("gathered");
        log::Error("last words {}", 42);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(4), "INFO\\]: gathered .*ERROR\\]: last words 42 ");
}

// A child made by fork has no writer thread: it writes each line at once.
TEST(Log, AForkedChildWritesItsLinesAtOnce) {
  log::Info("gathered in the parent");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDERR_FILENO);
    log::Info("from the child");
    std::_Exit(0);  // no exit handlers: only what was written is out
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(got.find("[INFO]: from the child \n"), std::string::npos) << got;
}

}  // namespace
}  // namespace vantle
