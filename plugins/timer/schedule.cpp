// The module: the timer table, its file and each timer's loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "plugins/common/files.h"
#include "plugins/common/msgext.h"
#include "plugins/timer/timer.h"
#include "plugins/timer/wire.h"
#include "vantle/bot.h"
#include "vantle/log.h"
#include "vantle/task.h"

namespace timer {

Printer StdoutPrinter() {
  return [](const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

struct Module::Table {
  std::map<std::string, std::shared_ptr<Registered>> timers;
  std::string unknown;
};

std::shared_ptr<Module> Module::Make(Options options) {
  if (options.DataDir.empty()) {
    std::string cwd = std::filesystem::current_path().string();  // throws when unknown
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

void Module::Start() {
  if (started_.exchange(true)) return;
  vantle::Go([self = shared_from_this()] { self->startUp(); });
}

void Module::startUp() {
  options_.Clock->Sleep(options_.StartDelay);
  try {
    utils::CreatePath(file_);
  } catch (const std::exception& e) {
    // Without its directory no reminder could ever be kept: stop at once.
    vantle::log::Error("[群管]无法创建数据目录: {}", e.what());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  Table loaded = loadTimers();
  std::vector<std::shared_ptr<Registered>> records;
  {
    std::lock_guard lock(mu_);
    table_ = std::move(loaded.timers);
    unknown_ = std::move(loaded.unknown);
    for (const auto& [key, record] : table_) records.push_back(record);
    live_ = true;
  }
  liveCv_.notify_all();
  for (auto& record : records) {
    vantle::Go([self = shared_from_this(), record] { self->registerRecord(record, false, true); });
  }
}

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
    table.timers[GetTimerInfo(record->Data)] = std::move(record);
  }
  table.unknown = std::move(decoded.unknown);
  return table;
}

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

std::shared_ptr<Registered> newRecord(const Timer& timer) {
  auto record = std::make_shared<Registered>();
  record->Data = timer;
  record->Enable = timer.enable();
  return record;
}

}  // namespace

void Module::RegisterTimer(const Timer& timer, bool save) {
  registerRecord(newRecord(timer), save, false);
}

std::optional<std::string> Module::AddTimer(const Timer& timer) {
  auto record = newRecord(timer);
  if (auto error = enter(record, true, false)) return error;
  vantle::Go([self = shared_from_this(), record] { self->loop(*record); });
  return std::nullopt;
}

void Module::registerRecord(const std::shared_ptr<Registered>& record, bool save, bool loaded) {
  auto self = shared_from_this();
  if (enter(record, save, loaded)) return;
  loop(*record);
}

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
    if (slot) slot->Enable = false;
    slot = record;
  }
  options_.Print(std::string("[群管]注册计时器[") + (record->Enable ? "true" : "false") + "]" +
                 key);
  return std::nullopt;
}

bool Module::Cancel(const std::string& key) {
  waitLive();
  std::lock_guard saving(saveMu_);
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  it->second->Enable = false;
  table_.erase(it);
  return true;
}

Module::CancelResult Module::CancelTimer(const std::string& key) {
  waitLive();
  {
    std::lock_guard lock(mu_);
    if (!table_.contains(key)) return {};
  }
  if (auto failure = commit(key, nullptr)) {
    vantle::log::Error("[群管]取消计时器失败[{}]: {}", key, failure->Text);
    return {true, utils::SaveFailure(failure->Code)};
  }
  return {true, std::nullopt};
}

std::optional<Module::SaveFailure> Module::commit(const std::string& key,
                                                  const std::shared_ptr<Registered>& record) {
  std::lock_guard saving(saveMu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (auto error = encode(bytes, &key, record.get())) return SaveFailure{EINVAL, *error};
  }
  if (auto failure = write(bytes)) return failure;
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it != table_.end()) it->second->Enable = false;
  if (record) {
    table_[key] = record;
  } else if (it != table_.end()) {
    table_.erase(it);
  }
  return std::nullopt;
}

void Module::loop(const Registered& record) {
  // Sleeps for as long as the reminder lives: not one of the workers that
  // events wait for.
  vantle::ParkedWait asleep;
  const Timer& t = record.Data;
  while (record.Enable) {
    utils::LocalTime now = options_.Clock->Local();
    if (t.month() < 0 || t.month() == now.Month) {
      if (t.day() < 0 || t.day() == now.Day) {
        judgeHM(t, now);
      } else if (t.day() == 0 && (t.week() < 0 || t.week() == now.Weekday)) {
        judgeHM(t, now);
      }
    }
    options_.Clock->Sleep(options_.Period);
  }
}

void Module::judgeHM(const Timer& timer, const utils::LocalTime& now) {
  if ((timer.hour() >= 0 && timer.hour() != now.Hour) ||
      (timer.minute() >= 0 && timer.minute() != now.Minute)) {
    return;
  }
  // One bot sends; none is there while no connection is up.
  vantle::RangeBot([&](int64_t, vantle::Ctx& ctx) {
    ctx.Event = std::make_shared<vantle::Event>();
    ctx.Event->GroupID = static_cast<int64_t>(timer.grpid());
    std::vector<vantle::message::MessageSegment> chain{msgext::AtAll(),
                                                       vantle::message::Text(timer.alert())};
    if (!timer.url().empty()) chain.push_back(msgext::ImageNoCache(timer.url()));
    ctx.SendChain(std::move(chain));
    return false;
  });
}

std::optional<std::string> Module::encode(std::string& bytes, const std::string* key,
                                          const Registered* record) const {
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

std::optional<Module::SaveFailure> Module::write(const std::string& bytes) const {
  // The directory is made at start; one removed since is made again rather
  // than leaving a change unsaved.
  try {
    utils::CreatePath(file_);
  } catch (const std::exception& e) {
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
    if (auto error = encode(bytes, nullptr, nullptr)) return error;
  }
  if (auto failure = write(bytes)) return failure->Text;
  return std::nullopt;
}

}  // namespace timer
