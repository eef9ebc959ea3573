// The module: the timer table, its file and each timer's loop.
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "plugins/common/files.h"
#include "plugins/common/msgext.h"
#include "plugins/timer/timer.h"
#include "plugins/timer/wire.h"
#include "vantle/plugin.h"

namespace timer {

// The line and its newline go out in one fwrite, so that lines printed by several threads don't
// split between the two. The flush makes the line appear at once even when stdout is a pipe or a
// file.
Printer StdoutPrinter() {
  return [](const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

// What one reading of the file yields: the records under their own keys, and the raw bytes of
// fields the schema doesn't know, which encode appends again at the next save.
struct Module::Table {
  std::map<std::string, std::shared_ptr<Registered>> timers;
  std::string unknown;
};

// Fills in what the caller left open, then hands out the module in a shared_ptr, which
// shared_from_this in Start, RegisterTimer and AddTimer depends on. DataDir must end in a slash
// because the file name is simply appended to it.
std::shared_ptr<Module> Module::Make(Options options) {
  if (options.DataDir.empty()) {
    std::string cwd = std::filesystem::current_path().string();  // throws when unknown
    // A working directory of "/" becomes empty here, which gives "/data/manager/" rather than a
    // path with two slashes.
    if (!cwd.empty() && cwd.back() == '/') cwd.pop_back();
    options.DataDir = cwd + "/data/manager/";
  } else {
    options.DataDir = std::filesystem::absolute(options.DataDir).string();
    if (options.DataDir.back() != '/') options.DataDir += '/';
  }
  if (!options.Clock) options.Clock = utils::SystemClock();
  if (!options.Print) options.Print = StdoutPrinter();
  return std::shared_ptr<Module>(new Module(std::move(options)));
}

Module::Module(Options options)
    : options_(std::move(options)), file_(options_.DataDir + "timers.pb") {}

// Gives the save turn back however the holder ends.
class Module::SaveTurn {
 public:
  // Waits for the token and wraps it. The channel is taken by value so that the coroutine still
  // owns it after being suspended.
  static vantle::Task<SaveTurn> Take(std::shared_ptr<vantle::AsyncChannel<bool>> turn) {
    co_await turn->Recv();
    co_return SaveTurn(std::move(turn));
  }
  // Leaves the source with a null turn_, so that its destructor doesn't send a second token and
  // let two savers in at once.
  SaveTurn(SaveTurn&& o) noexcept : turn_(std::move(o.turn_)) {}
  SaveTurn& operator=(SaveTurn&&) = delete;
  ~SaveTurn() {
    if (turn_) turn_->TrySend(true);
  }

 private:
  explicit SaveTurn(std::shared_ptr<vantle::AsyncChannel<bool>> turn) : turn_(std::move(turn)) {}
  std::shared_ptr<vantle::AsyncChannel<bool>> turn_;
};

vantle::Task<void> Module::sleep(std::chrono::milliseconds d) const {
  if (options_.Sleep) {
    co_await options_.Sleep(d);
  } else {
    co_await vantle::loop::Sleep(d);
  }
}

void Module::Start() {
  if (started_.exchange(true)) return;
  // startUp takes the module as a shared_ptr argument, which lives in the coroutine's frame, so
  // the module outlasts each suspension even if the caller drops its own pointer.
  vantle::loop::Post([self = shared_from_this()] { vantle::Spawn(startUp(self)); });
}

vantle::Task<void> Module::startUp(std::shared_ptr<Module> self) {
  co_await self->sleep(self->options_.StartDelay);
  try {
    utils::CreatePath(self->file_);
  } catch (const std::exception& e) {
    // Without its directory no reminder could ever be kept: stop at once.
    vantle::log::Error("[群管]无法创建数据目录: {}", e.what());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  // One small read at start: the loop may take it.
  utils::ClearInterruptedSaves(self->file_);
  Table loaded = self->loadTimers();
  std::vector<std::shared_ptr<Registered>> records;
  {
    std::lock_guard lock(self->mu_);
    self->table_ = std::move(loaded.timers);
    self->unknown_ = std::move(loaded.unknown);
    for (const auto& [key, record] : self->table_) records.push_back(record);
    self->live_ = true;
  }
  self->liveCv_.notify_all();
  self->liveSignal_->Close();
  for (auto& record : records) vantle::Spawn(registerRecord(self, record, false, true));
}

// A missing, unreadable or empty file gives an empty table, so a first run starts without
// reminders instead of failing.
Module::Table Module::loadTimers() const {
  Table table;
  if (!utils::PathExists(file_)) return table;
  std::optional<std::string> data = utils::ReadFile(file_);
  if (!data || data->empty()) return table;
  // Damage ends the decoding; what came before it is kept, unreported.
  wire::Decoded decoded = wire::Decode(*data);
  for (auto& [fileKey, timer] : decoded.timers) {
    // Filed under its own key, so that its registration finds it there.
    auto record = std::make_shared<Registered>();
    record->Enable = timer.enable();
    record->Data = std::move(timer);
    // The key is recomputed from the timer, not taken from the file. If two entries come to the
    // same key, the one whose file key sorts later stays.
    table.timers[GetTimerInfo(record->Data)] = std::move(record);
  }
  table.unknown = std::move(decoded.unknown);
  return table;
}

// Suspends the coroutine instead of blocking its thread, and passes straight through once the
// signal is closed.
vantle::Task<void> Module::waitLive() const {
  // The signal only closes; Recv ends once it has.
  auto signal = liveSignal_;
  while (!signal->Closed()) co_await signal->Recv();
}

bool Module::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

// Blocks the calling thread for up to limit and returns whether the table is loaded. startUp runs
// on the loop, so a call from the loop's own thread would hold up the very thing it waits for.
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

std::vector<std::pair<std::string, Timer>> Module::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Timer>> out;
  for (const auto& [key, record] : table_) {
    Timer t = record->Data;
    // Cancelling or replacing a record changes only Enable, so the copy's own flag is brought up
    // to date here.
    t.set_enable(record->Enable);
    out.emplace_back(key, std::move(t));
  }
  return out;
}

// Walks forward day by day, then through hours and minutes, so the first match is the earliest.
// The current minute still counts: at 9:30 a timer for 9:30 yields today. The timer's enable flag
// isn't looked at.
std::optional<utils::LocalTime> NextFiring(const Timer& t, const utils::LocalTime& now) {
  using namespace std::chrono;
  // Eight years hold every date a timer can name (a 29 February included).
  constexpr int kDays = 8 * 366;
  const auto fits = [](int want, int have) { return want < 0 || want == have; };
  const sys_days today{year{now.Year} / now.Month / now.Day};
  // The widest gap between leap days, 29 February 2096 to 29 February 2104, is 2921 days, which is
  // within the 2928 searched.
  for (int i = 0; i < kDays; ++i) {
    const sys_days date = today + days{i};
    const year_month_day ymd{date};
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    // c_encoding counts Sunday as 0, as the parser does when it turns 7 into 0.
    const int wday = static_cast<int>(weekday{date}.c_encoding());
    // The same test as each pass of the timer's loop makes.
    if (!fits(t.month(), month)) continue;
    // Day 0 hands the choice to the weekday. A negative day matches every date, whatever week
    // says.
    if (!(fits(t.day(), day) || (t.day() == 0 && fits(t.week(), wday)))) continue;
    for (int hour = 0; hour < 24; ++hour) {
      if (!fits(t.hour(), hour)) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!fits(t.minute(), minute)) continue;
        if (i == 0 && (hour < now.Hour || (hour == now.Hour && minute < now.Minute))) continue;
        return utils::LocalTime{static_cast<int>(ymd.year()), month, day, wday, hour, minute, 0};
      }
    }
  }
  // Reached for a date that no year has, such as 30 February.
  return std::nullopt;
}

namespace {

std::shared_ptr<Registered> newRecord(const Timer& timer) {
  auto record = std::make_shared<Registered>();
  record->Data = timer;
  record->Enable = timer.enable();
  return record;
}

}  // namespace

// The task ends only when the reminder does, or at once if saving fails, because registerRecord
// goes on into the loop. AddTimer is the variant that returns after the registration.
vantle::Task<void> Module::RegisterTimer(Timer timer, bool save) {
  std::shared_ptr<Module> self = shared_from_this();
  std::shared_ptr<Registered> record = newRecord(timer);
  co_await registerRecord(std::move(self), std::move(record), save, false);
}

vantle::Task<std::optional<std::string>> Module::AddTimer(Timer timer) {
  auto self = shared_from_this();
  auto record = newRecord(timer);
  std::optional<std::string> error = co_await enter(record, true, false);
  // Spawned only after a successful save; on an error the table is unchanged and no loop exists
  // for the record.
  if (!error) vantle::Spawn(loop(self, record));
  co_return error;
}

vantle::Task<void> Module::registerRecord(std::shared_ptr<Module> self,
                                          std::shared_ptr<Registered> record, bool save,
                                          bool loaded) {
  std::optional<std::string> error = co_await self->enter(record, save, loaded);
  if (!error) co_await loop(self, record);
}

// The steps on the table: plain functions that take its lock and never wait.
void Module::replace(const std::string& key, const std::shared_ptr<Registered>& record) {
  std::lock_guard lock(mu_);
  // Creates an empty slot if the key is new, hence the check before disabling and the erase when
  // there is no record to put in.
  auto& slot = table_[key];
  // This is how a displaced reminder stops: its loop holds the old record and sees the flag on its
  // next pass.
  if (slot) slot->Enable = false;
  if (record) {
    slot = record;
  } else {
    table_.erase(key);
  }
}

bool Module::holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return table_.contains(key);
}

// Takes the lock that encode expects its caller to hold, and releases it before the caller
// suspends.
std::optional<std::string> Module::encodeNow(std::string& bytes, const std::string* key,
                                             const Registered* record) const {
  std::lock_guard lock(mu_);
  return encode(bytes, key, record);
}

// Puts a record into the table, saved or not, and returns the text to tell the user if the save
// failed. A record is announced only once it has been accepted.
vantle::Task<std::optional<std::string>> Module::enter(std::shared_ptr<Registered> record,
                                                       bool save, bool loaded) {
  co_await waitLive();
  std::string key = GetTimerInfo(record->Data);
  std::optional<std::string> told;
  if (save) {
    std::optional<SaveFailure> failure = co_await commit(key, record);
    if (failure) {
      vantle::log::Error("[群管]注册计时器失败[{}]: {}", key, failure->Text);
      told = utils::SaveFailure(failure->Code);
    }
  } else if (!loaded) {
    // A loaded record is in the table already, unless a newer registration
    // or a cancel has disabled it since; either way it displaces nothing.
    SaveTurn turn = co_await SaveTurn::Take(saveTurn_);
    replace(key, record);
  }
  if (!told) {
    options_.Print(std::string("[群管]注册计时器[") + (record->Enable ? "true" : "false") + "]" +
                   key);
  }
  co_return told;
}

vantle::Task<bool> Module::Cancel(std::string key) {
  co_await waitLive();
  // holds and replace lock mu_ separately; the turn keeps other changes out between the two. The
  // file isn't written here, so a cancelled reminder stays in it until the next save.
  SaveTurn turn = co_await SaveTurn::Take(saveTurn_);
  bool found = holds(key);
  if (found) replace(key, nullptr);
  co_return found;
}

vantle::Task<Module::CancelResult> Module::CancelTimer(std::string key) {
  co_await waitLive();
  CancelResult result;
  // Looked up without the turn, so another cancel may come in between. commit copes with a key
  // that is already gone.
  result.Found = holds(key);
  if (result.Found) {
    std::optional<SaveFailure> failure = co_await commit(key, nullptr);
    if (failure) {
      vantle::log::Error("[群管]取消计时器失败[{}]: {}", key, failure->Text);
      result.Error = utils::SaveFailure(failure->Code);
    }
  }
  co_return result;
}

// Saves first and changes the table afterwards: the bytes describe the table as it will be, with
// record under key, or without key when record is null. The turn is held across the suspended
// write, so no other change can slip between encoding and replacing.
vantle::Task<std::optional<Module::SaveFailure>> Module::commit(
    std::string key, std::shared_ptr<Registered> record) {
  SaveTurn turn = co_await SaveTurn::Take(saveTurn_);
  std::string bytes;
  std::optional<std::string> error = encodeNow(bytes, &key, record.get());
  std::optional<SaveFailure> failure;
  if (error) {
    failure.emplace();
    failure->Code = EINVAL;
    failure->Text = *error;
  } else {
    // A slow card must not hold the loop.
    auto job = [file = file_, bytes = std::move(bytes)] { return write(file, bytes); };
    failure = co_await vantle::Blocking(std::move(job));
    // After a failed write the old record stays in the table and its loop keeps running.
    if (!failure) replace(key, record);
  }
  co_return failure;
}

namespace {

// A skipped minute is still sent this long after it (a clock stepped
// forward, a pass that came late); older ones are dropped.
constexpr int64_t kLateMinutes = 10;
// A clock set back by up to this much repeats minutes that were tested
// already (a correction, the end of summer time): they are not tested again.
// Set back further, the clock is taken as it now is.
constexpr int64_t kBackMinutes = 120;

// Local minutes counted from 1970-01-01 00:00 of the local calendar.
int64_t minuteOf(const utils::LocalTime& t) {
  using namespace std::chrono;
  const sys_days date{year{t.Year} / t.Month / t.Day};
  return static_cast<int64_t>(date.time_since_epoch().count()) * 1440 + t.Hour * 60 + t.Minute;
}

utils::LocalTime localOf(int64_t minute) {
  using namespace std::chrono;
  const int64_t dayNumber = minute >= 0 ? minute / 1440 : -((-minute + 1439) / 1440);
  const sys_days date{days{dayNumber}};
  const year_month_day ymd{date};
  const int64_t inDay = minute - dayNumber * 1440;
  return utils::LocalTime{static_cast<int>(ymd.year()),
                          static_cast<int>(static_cast<unsigned>(ymd.month())),
                          static_cast<int>(static_cast<unsigned>(ymd.day())),
                          static_cast<int>(weekday{date}.c_encoding()),
                          static_cast<int>(inDay / 60),
                          static_cast<int>(inDay % 60),
                          0};
}

// The test of one pass: whether t is due in the minute of now.
bool dueAt(const Timer& t, const utils::LocalTime& now) {
  const auto fits = [](int want, int have) { return want < 0 || want == have; };
  if (!fits(t.month(), now.Month)) return false;
  if (!(fits(t.day(), now.Day) || (t.day() == 0 && fits(t.week(), now.Weekday)))) return false;
  return fits(t.hour(), now.Hour) && fits(t.minute(), now.Minute);
}

std::string clockText(const utils::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.Year, t.Month, t.Day, t.Hour, t.Minute);
}

}  // namespace

vantle::Task<void> Module::loop(std::shared_ptr<Module> self, std::shared_ptr<Registered> record) {
  // One coroutine for as long as the reminder lives: its sleeps hold no
  // thread. Each local minute is tested once, whatever the wall clock does
  // between passes: the minutes it skipped are tested late (the latest
  // kLateMinutes of them), the ones it repeats are not tested again.
  const Timer& t = record->Data;
  std::optional<int64_t> tested;  // the latest minute tested
  while (record->Enable) {
    const utils::LocalTime now = self->options_.Clock->Local();
    const int64_t minute = minuteOf(now);
    std::optional<int64_t> due;
    if (!tested || minute < *tested - kBackMinutes) {
      if (tested) {
        vantle::log::Warning("[群管]计时器{}: the clock went back from {} to {}; it goes on from now",
                             GetTimerInfo(t), clockText(localOf(*tested)), clockText(now));
      }
      if (dueAt(t, now)) due = minute;
      tested = minute;
    } else if (minute > *tested) {
      const int64_t from = std::max(*tested + 1, minute - kLateMinutes);
      if (from > *tested + 1) {
        std::optional<utils::LocalTime> next = NextFiring(t, localOf(*tested + 1));
        if (next && minuteOf(*next) < from) {
          vantle::log::Warning(
              "[群管]计时器{}: the clock moved from {} to {}; its time {} is past by more than {} "
              "minutes and is not sent",
              GetTimerInfo(t), clockText(localOf(*tested)), clockText(now), clockText(*next),
              kLateMinutes);
        }
      }
      for (int64_t m = minute; m >= from && !due; --m) {
        if (dueAt(t, localOf(m))) due = m;
      }
      if (due && *due != minute) {
        vantle::log::Warning("[群管]计时器{}: its time {} was passed over; it is sent at {}",
                             GetTimerInfo(t), clockText(localOf(*due)), clockText(now));
      }
      tested = minute;
    }
    if (due) co_await self->judgeHM(t, localOf(*due));
    co_await self->sleep(self->options_.Period);
  }
}

vantle::Task<void> Module::judgeHM(const Timer& timer, const utils::LocalTime& now) {
  if ((timer.hour() >= 0 && timer.hour() != now.Hour) ||
      (timer.minute() >= 0 && timer.minute() != now.Minute)) {
    co_return;
  }
  // One bot sends, one in the group where there is one; none is there while
  // no connection is up.
  const int64_t group = static_cast<int64_t>(timer.grpid());
  std::shared_ptr<vantle::APICaller> caller = co_await vantle::CallerForGroup(group);
  if (!caller) co_return;
  auto event = std::make_shared<vantle::Event>();
  event->GroupID = group;
  vantle::Ctx ctx(std::move(event), std::move(caller));
  std::vector<vantle::message::MessageSegment> chain{msgext::AtAll(),
                                                     vantle::message::Text(timer.alert())};
  if (!timer.url().empty()) chain.push_back(msgext::ImageNoCache(timer.url()));
  co_await ctx.SendChain(std::move(chain));
}

// The caller must hold mu_. With a key, that entry is left out and record, if given, takes its
// place; with a null key the table is encoded as it stands.
std::optional<std::string> Module::encode(std::string& bytes, const std::string* key,
                                          const Registered* record) const {
  // Refusing here keeps a save made before loading from overwriting the file with an empty table.
  if (!live_) return "the timers are not loaded yet";
  TimersMap all;
  for (const auto& [k, r] : table_) {
    if (key != nullptr && k == *key) continue;
    Timer& t = (*all.mutable_timers())[k];
    t = r->Data;
    t.set_enable(r->Enable);
  }
  if (key != nullptr && record != nullptr) {
    Timer& t = (*all.mutable_timers())[*key];
    t = record->Data;
    t.set_enable(record->Enable);
  }
  if (!all.SerializeToString(&bytes)) return "cannot encode the timers";
  // Unknown fields go after the known ones, as the runtime writes its own.
  bytes += unknown_;
  return std::nullopt;
}

// Gets copies of the path and the bytes and touches no module state, because it runs off the loop
// while the table may be read.
std::optional<Module::SaveFailure> Module::write(const std::string& file,
                                                 const std::string& bytes) {
  // The directory is made at start; one removed since is made again rather
  // than leaving a change unsaved.
  try {
    utils::CreatePath(file);
  } catch (const std::exception& e) {
    return SaveFailure{errno != 0 ? errno : EIO, e.what()};
  }
  SaveFailure failure;
  if (auto error = utils::WriteFileAtomic(file, bytes, &failure.Code)) {
    failure.Text = *error;
    return failure;
  }
  return std::nullopt;
}

vantle::Task<std::optional<std::string>> Module::SaveTimers() {
  // One save at a time, from encoding to rename: a save that encoded an
  // older table can never land after one that encoded a newer table.
  SaveTurn turn = co_await SaveTurn::Take(saveTurn_);
  std::string bytes;
  // This doesn't wait for loading: before the table is live, encode's error is returned instead.
  std::optional<std::string> error = encodeNow(bytes, nullptr, nullptr);
  if (!error) {
    auto job = [file = file_, bytes = std::move(bytes)] { return write(file, bytes); };
    std::optional<SaveFailure> failure = co_await vantle::Blocking(std::move(job));
    if (failure) error = failure->Text;
  }
  co_return error;
}

}  // namespace timer
