// Group reminders: the record, the table that holds the active ones, the file
// they survive restarts in, the parser of the reminder commands, and the task
// that fires each one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/clock.h"
#include "plugins/timer/timer.pb.h"

namespace timer {

// Where the parser and the registration print their plain lines: standard
// output, one line per call (the text comes without its line break).
using Printer = std::function<void(const std::string& line)>;
Printer StdoutPrinter();

// The key of a timer: "%d月%d日%d周%d:%d" of month, day, week, hour, minute.
std::string GetTimerInfo(const Timer& timer);

// Turns the captures of a reminder command (element 0 the whole match, then
// month, day or weekday, hour, minute and, unless dateOnly, the link part
// and the alert text) into a new Timer. Its enable is true only when every
// part is valid and dateOnly is false; the first invalid part is named in one
// printed line.
Timer GetFilledTimeStamp(const std::vector<std::string>& captures, bool dateOnly,
                         const Printer& print = StdoutPrinter());

int chineseNum2Int(std::u32string_view text);
int chineseChar2Int(char32_t c);

// Decodes a reminder file. Entries decoded before any damage are kept; an
// entry without a timer is dropped. The error, if any, goes to *error.
TimersMap DecodeTimersMap(std::string_view data, std::string* error = nullptr);

struct Options {
  // The data directory, absolute and ending in "/"; empty means the working
  // directory + "/data/manager/". The file is "timers.pb" in it.
  std::string DataDir;
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  Printer Print = StdoutPrinter();
  std::chrono::milliseconds StartDelay{1000};
  std::chrono::milliseconds Period{60000};
};

// A timer while it is registered. Only Enable changes after registration; it
// is written by other tasks (a replacing registration, a cancel), hence atomic.
struct Registered {
  Timer Data;  // as registered; its enable field is not read
  std::atomic<bool> Enable{false};
};

// The module's state: the timer table with its lock. Shared by the reminder
// commands and every timer task; each task holds the module alive.
class Module : public std::enable_shared_from_this<Module> {
 public:
  static std::shared_ptr<Module> Make(Options options = {});

  // Starts the loading task: after StartDelay, creates the data directory
  // (failure ends the program), loads the file, makes the table live and
  // registers every loaded timer, each in a task of its own, without saving.
  void Start();

  // Registers timer under its key, disabling the one it replaces, saves the
  // table when save is true, prints "[群管]注册计时器[%t]%s" and runs the
  // timer's loop in the calling task until the timer is disabled. Waits for
  // the table to become live first.
  void RegisterTimer(const Timer& timer, bool save);

  // Disables and removes the timer under key; false when the table has none.
  // Waits for the table to become live first.
  bool Cancel(const std::string& key);

  // Writes the whole table to the file, replacing it atomically. Nothing is
  // written, and no error returned, when the data directory is missing.
  std::optional<std::string> SaveTimers();

  // Test hooks: the table is live; the keys it holds; the file's path.
  bool Live() const;
  bool WaitLive(std::chrono::milliseconds limit) const;
  std::vector<std::string> Keys() const;
  std::string FilePath() const;

 private:
  explicit Module(Options options);
  // ... (state: table under its lock, the live flag and its condition)
};

}  // namespace timer
