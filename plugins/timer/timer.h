// Group reminders: the record, the table that holds the active ones, the file
// they survive restarts in, the parser of the reminder commands, and the
// coroutine on the loop that fires each one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/common/clock.h"
#include "plugins/timer/timer.pb.h"
#include "vantle/plugin.h"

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

// The first local minute, from now's on, in which the timer's loop sends
// the timer; none when no date of the next eight years fits it (a 31 April,
// an hour of 25).
std::optional<utils::LocalTime> NextFiring(const Timer& timer, const utils::LocalTime& now);

struct Options {
  // The data directory, absolute and ending in "/"; empty means the working
  // directory + "/data/manager/". The file is "timers.pb" in it.
  std::string DataDir;
  // Read for the local time of each pass.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  // How the start-up delay and the wait between passes are slept on the
  // loop; empty means the loop's own timer. Tests give one that moves with
  // their clock.
  std::function<vantle::Task<void>(std::chrono::milliseconds)> Sleep;
  Printer Print = StdoutPrinter();
  std::chrono::milliseconds StartDelay{1000};
  std::chrono::milliseconds Period{60000};
};

// A timer while it is registered. Only Enable changes after registration (by
// a replacing registration or a cancel, on the loop).
struct Registered {
  Timer Data;  // as registered; its enable field is not read
  std::atomic<bool> Enable{false};
};

// The module's state: the timer table. Shared by the reminder commands and
// every timer coroutine; each coroutine holds the module alive. Everything
// but the test hooks runs on the loop; the table's lock is there for those
// hooks, which tests call from their own thread.
class Module : public std::enable_shared_from_this<Module> {
 public:
  // Throws when DataDir is empty and the working directory cannot be
  // determined.
  static std::shared_ptr<Module> Make(Options options = {});

  // Starts the loading coroutine on the loop: after StartDelay, creates the
  // data directory (failure ends the program), loads the file, makes the
  // table live and registers every loaded timer, each in a coroutine of its
  // own, without saving. Only the first call does anything; from any thread.
  void Start();

  // Registers timer under its key, disabling the one it replaces, saves the
  // table when save is true, prints "[群管]注册计时器[%t]%s" and runs the
  // timer's loop in the awaiting coroutine until the timer is disabled. Waits
  // for the table to become live first. A save that fails leaves the table as
  // it was (the replaced timer keeps running), logs the error and returns
  // without registering.
  vantle::Task<void> RegisterTimer(Timer timer, bool save);

  // The reminder command's registration: as RegisterTimer with save, but the
  // loop runs in a coroutine of its own and the caller learns whether the
  // table was saved. On failure nothing changed and the reason is returned
  // ("保存失败: " and the system's text).
  vantle::Task<std::optional<std::string>> AddTimer(Timer timer);

  // Disables and removes the timer under key; false when the table has none.
  // Does not save. Waits for the table to become live first.
  vantle::Task<bool> Cancel(std::string key);

  // The cancel command: removes the timer under key and saves the table.
  // Found is false when the table has none. The timer is disabled only once
  // the file is written; when it cannot be, it stays and keeps running, and
  // Error holds the reason, as for AddTimer.
  struct CancelResult {
    bool Found = false;
    std::optional<std::string> Error;
  };
  vantle::Task<CancelResult> CancelTimer(std::string key);

  // Writes the whole table to the file, replacing it atomically, and
  // recreates the data directory if it went missing; the write runs on the
  // blocking pool. Saves run one at a time, so the file always ends up with
  // the latest table. Before the table is live it writes nothing and returns
  // an error.
  vantle::Task<std::optional<std::string>> SaveTimers();

  // Test hooks, from any thread (WaitLive not on the loop): the table is
  // live; the keys it holds (none before it is live), in key order; the
  // file's path.
  bool Live() const;
  bool WaitLive(std::chrono::milliseconds limit) const;
  std::vector<std::string> Keys() const;
  std::string FilePath() const;

  // Each timer of the table with its key, in key order, its enable as it is
  // now; none before the table is live. Any thread.
  std::vector<std::pair<std::string, Timer>> List() const;
  // The clock the timers' loop reads.
  const std::shared_ptr<utils::Clock>& Clock() const { return options_.Clock; }

 private:
  struct Table;
  class SaveTurn;

  explicit Module(Options options);
  vantle::Task<void> sleep(std::chrono::milliseconds d) const;
  static vantle::Task<void> startUp(std::shared_ptr<Module> self);
  Table loadTimers() const;
  vantle::Task<void> waitLive() const;
  // Registration of a record: a new one replaces whatever holds its key; a
  // loaded one is already stored and replaces nothing.
  static vantle::Task<void> registerRecord(std::shared_ptr<Module> self,
                                           std::shared_ptr<Registered> record, bool save,
                                           bool loaded);
  // The table part of a registration, up to its printed line; the reason
  // told to the user when its save failed and nothing changed.
  vantle::Task<std::optional<std::string>> enter(std::shared_ptr<Registered> record, bool save,
                                                 bool loaded);
  // A command's change, written before it is made: the table with record
  // under key (or, when record is null, without key) is saved, and only then
  // does the table change. Returns the failure and changes nothing when the
  // file could not be written. Holds the save turn throughout.
  struct SaveFailure {
    int Code = 0;
    std::string Text;
  };
  vantle::Task<std::optional<SaveFailure>> commit(std::string key,
                                                  std::shared_ptr<Registered> record);
  // Puts record under key, disabling what it replaces; a null record
  // removes key.
  void replace(const std::string& key, const std::shared_ptr<Registered>& record);
  bool holds(const std::string& key) const;
  // encode under the table's lock.
  std::optional<std::string> encodeNow(std::string& bytes, const std::string* key,
                                       const Registered* record) const;
  // Encodes the table, with the change of commit applied when change is set.
  // Called with mu_ held.
  std::optional<std::string> encode(std::string& bytes, const std::string* key,
                                    const Registered* record) const;
  // Runs on the blocking pool: touches nothing but the file.
  static std::optional<SaveFailure> write(const std::string& file, const std::string& bytes);
  static vantle::Task<void> loop(std::shared_ptr<Module> self, std::shared_ptr<Registered> record);
  vantle::Task<void> judgeHM(const Timer& timer, const utils::LocalTime& now);

  Options options_;
  std::string file_;
  std::atomic<bool> started_{false};

  // Guards table_, unknown_ and live_ against the test hooks; never held
  // across a wait. After the table is live only commit and Cancel change it,
  // both in the save turn, so the file and the table change in the same
  // order.
  mutable std::mutex mu_;
  mutable std::condition_variable liveCv_;
  bool live_ = false;
  std::map<std::string, std::shared_ptr<Registered>> table_;
  // Top-level fields of the file that the schema does not define, written
  // back after the entries.
  std::string unknown_;
  // Closed once the table is live; registrations made before wait on it.
  std::shared_ptr<vantle::AsyncChannel<bool>> liveSignal_ =
      std::make_shared<vantle::AsyncChannel<bool>>();

  // The save turn: holds one token, taken across the encoding and the write
  // of a save, and for a command's change from its encoding to its taking
  // effect. Used on the loop only, but made with its token wherever the
  // module is made.
  std::shared_ptr<vantle::AsyncChannel<bool>> saveTurn_ =
      std::make_shared<vantle::AsyncChannel<bool>>(std::deque<bool>{true});
};

}  // namespace timer
