/*
 * Checks how the reminder table is turned into protobuf bytes and back, and how the timer module
 * keeps that table in a file. The first tests compare hand-built bytes with the encoder and with
 * DecodeTimersMap, which returns the entries read before any damage together with an error text.
 * The later ones put a file in place, start the module through a TimerRig on a manual clock,
 * change the table and decode what was written. Nothing can be saved until the loaded table is
 * live, so most tests start the rig before they register, cancel or save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/timer/timer.h"
#include "support/file_limit.h"
#include "support/file_time.h"
#include "support/process.h"
#include "support/wall_clock.h"
#include "timer_rig.h"

namespace timer {
namespace {

using namespace std::chrono_literals;
using testing::MakeTimer;
using testing::TimerRig;
using vantle::testing::kAfter2038;
using vantle::testing::ManualWallClock;
using vantle::testing::StampFile;
using vantle::testing::TempDir;

// Takes ints so that values above 0x7F can be listed without a cast. Appending one at a time keeps
// zero bytes, at which a C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Tag and length take one byte each, which is a valid varint only below 128. A longer body would
// need a second length byte, so keys and timers built with this must stay short.
std::string lengthDelimited(int tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(body.size()) + body;
}

// One map entry of the file, key then timer.
std::string entry(const std::string& key, const std::string& timer) {
  // A protobuf map is a repeated message with the key as field 1 and the value as field 2. The
  // outer 0x0A is the map field itself, the inner 0x0A and 0x12 are those two.
  return lengthDelimited(0x0A, lengthDelimited(0x0A, key) + lengthDelimited(0x12, timer));
}

// The example of the reminder file: every day at 8:30 to group 1234.
const std::string kTimerBytes = bytes({0x08, 0x01, 0x12, 0x03, 0x61, 0x62, 0x63, 0x20, 0x01, 0x30,
                                       0x01, 0x38, 0x10, 0x40, 0x3C, 0x48, 0xD2, 0x09});
// The key spells out month, day, week and time, but neither the text nor the group. In UTF-8 it is
// 18 bytes long, which the lengths below rely on.
const std::string kKey = "-1月0日-1周8:30";

TEST(TimerEncoding, WritesOnlyFieldsOffTheirDefaultsInFieldOrder) {
  Timer t;
  t.set_month(-1);
  t.set_hour(8);
  t.set_week(0);  // Sunday is the default and is not written
  // Signed fields are zigzag coded: month -1 becomes 1 and hour 8 becomes 16, that is 0x10. As
  // plain varints a -1 would take ten bytes.
  EXPECT_EQ(t.SerializeAsString(), bytes({0x20, 0x01, 0x38, 0x10}));
  Timer back;
  // Reading the same bytes back shows that a field left out returns as its default, so Sunday
  // survives although it is not stored.
  ASSERT_TRUE(back.ParseFromString(bytes({0x20, 0x01, 0x38, 0x10})));
  EXPECT_EQ(back.week(), 0);
  EXPECT_EQ(back.month(), -1);

  Timer example = MakeTimer(-1, 0, -1, 8, 30, "abc", 1234);
  EXPECT_EQ(example.SerializeAsString(), kTimerBytes);
  EXPECT_EQ(GetTimerInfo(example), kKey);
  TimersMap file;
  (*file.mutable_timers())[kKey] = example;
  // The entry holds 18 bytes of key and 18 of timer, each behind a tag and a length, which makes
  // 40 or 0x28.
  std::string expected = bytes({0x0A, 0x28, 0x0A, 0x12}) + kKey + bytes({0x12, 0x12}) + kTimerBytes;
  // Checks the expected string itself: 40 bytes of entry and the two in front of it. A slip in the
  // hand-written bytes shows here and not as a fault of the encoder.
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(file.SerializeAsString(), expected);

  // An empty key and an empty timer are written all the same.
  TimersMap empty;
  (*empty.mutable_timers())[""];
  EXPECT_EQ(empty.SerializeAsString(), bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}));
}

// An empty error stands for a clean decode. Of each timer only the alert is compared, which is
// enough to tell which entry a key ended up with.
struct DecodeCase {
  const char* name;
  std::string data;
  std::map<std::string, std::string> alerts;  // key to alert
  std::string error;
};

TEST(DecodeTimersMap, KeepsTheEntriesBeforeTheDamage) {
  const std::string a = entry("a", MakeTimer(1, 1, 0, 1, 1, "first").SerializeAsString());
  const std::string b = entry("b", MakeTimer(2, 2, 0, 2, 2, "second").SerializeAsString());
  // Shares its key with the first entry but not its text, so the repeated key case shows that the
  // later entry wins.
  const std::string a2 = entry("a", MakeTimer(3, 3, 0, 3, 3, "again").SerializeAsString());
  const std::string eof = "unexpected EOF";
  // Most cases put the damage after a whole entry, which must survive. Decoding stops at the
  // damage: where an intact second entry follows the bad one, it is not picked up again. An entry
  // that merely lacks its timer, or holds text that is not UTF-8, is no damage and gives no error.
  const DecodeCase cases[] = {
      {"whole", a + b, {{"a", "first"}, {"b", "second"}}, ""},
      {"empty", "", {}, ""},
      {"truncated in the second entry", a + b.substr(0, b.size() - 5), {{"a", "first"}}, eof},
      {"length past the end", a + bytes({0x0A, 0x7F, 0x0A, 0x01}), {{"a", "first"}}, eof},
      {"negative length",
       a + bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       {{"a", "first"}},
       "proto: negative length found during unmarshaling"},
      {"garbage", std::string(12, '\xFF'), {}, "proto: integer overflow"},
      {"a tag cut short", a + "\x80", {{"a", "first"}}, eof},
      {"damaged timer", a + entry("b", bytes({0x12, 0x05, 'a', 'b'})), {{"a", "first"}}, eof},
      {"entry without a timer",
       a + lengthDelimited(0x0A, lengthDelimited(0x0A, "b")),
       {{"a", "first"}},
       ""},
      {"repeated key", a + b + a2, {{"a", "again"}, {"b", "second"}}, ""},
      {"a text that is not UTF-8",
       entry("x", MakeTimer(2, 2, 0, 2, 2, "\xFF\xFEok").SerializeAsString()) + b,
       {{"x", "\xFF\xFEok"}, {"b", "second"}},
       ""},
      {"wrong wire type",
       a + bytes({0x08, 0x01}),
       {{"a", "first"}},
       "proto: wrong wireType = 0 for field Timers"},
      {"tag 0",
       a + bytes({0x00}),
       {{"a", "first"}},
       "proto: TimersMap: illegal tag 0 (wire type 0)"},
      {"end group",
       a + bytes({0x0C}),
       {{"a", "first"}},
       "proto: TimersMap: wiretype end group for non-group"},
      {"wire type 7", a + bytes({0x17}), {{"a", "first"}}, "proto: illegal wireType 7"},
      // A known field of the timer with another wire type is damage, not a
      // field to carry along: the entry is lost, those before it stay.
      {"length-delimited enable",
       a + entry("b", bytes({0x0A, 0x01, 0x01})) + b,
       {{"a", "first"}},
       "proto: wrong wireType = 2 for field Enable"},
      {"fixed32 month after the other fields",
       a + entry("b", MakeTimer(2, 2, 0, 2, 2, "second").SerializeAsString() +
                          bytes({0x25, 0x02, 0x00, 0x00, 0x00})),
       {{"a", "first"}},
       "proto: wrong wireType = 5 for field Month"},
      {"wire type 7 enable",
       a + entry("b", bytes({0x0F})),
       {{"a", "first"}},
       "proto: wrong wireType = 7 for field Enable"},
      {"varint alert",
       a + entry("b", bytes({0x10, 0x01})),
       {{"a", "first"}},
       "proto: wrong wireType = 0 for field Alert"},
      {"fixed64 url",
       a + entry("b", bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8})),
       {{"a", "first"}},
       "proto: wrong wireType = 1 for field Url"},
      {"length-delimited day",
       a + entry("b", bytes({0x2A, 0x00})),
       {{"a", "first"}},
       "proto: wrong wireType = 2 for field Day"},
      {"group week",
       a + entry("b", bytes({0x33, 0x34})),
       {{"a", "first"}},
       "proto: wrong wireType = 3 for field Week"},
      {"fixed32 hour",
       a + entry("b", bytes({0x3D, 0x08, 0x00, 0x00, 0x00})),
       {{"a", "first"}},
       "proto: wrong wireType = 5 for field Hour"},
      {"length-delimited minute",
       a + entry("b", bytes({0x42, 0x00})),
       {{"a", "first"}},
       "proto: wrong wireType = 2 for field Minute"},
      {"fixed64 group id",
       a + entry("b", bytes({0x49, 1, 2, 3, 4, 5, 6, 7, 8})),
       {{"a", "first"}},
       "proto: wrong wireType = 1 for field Grpid"},
      {"end group in a timer",
       a + entry("b", bytes({0x0C})),
       {{"a", "first"}},
       "proto: Timer: wiretype end group for non-group"},
      {"tag 0 in a timer",
       a + entry("b", bytes({0x00})),
       {{"a", "first"}},
       "proto: Timer: illegal tag 0 (wire type 0)"},
      {"varint cut short in a timer", a + entry("b", bytes({0x20, 0x80})), {{"a", "first"}}, eof},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a text no case expects, so a successful decode has to clear it and cannot just
    // leave it alone.
    std::string error = "untouched";
    TimersMap got = DecodeTimersMap(c.data, &error);
    std::map<std::string, std::string> alerts;
    for (const auto& [key, t] : got.timers()) alerts[key] = t.alert();
    EXPECT_EQ(alerts, c.alerts);
    EXPECT_EQ(error, c.error);
  }
}

TEST(DecodeTimersMap, KeepsFieldsTheSchemaDoesNotKnowAndWritesThemLast) {
  // Field 10 inside the timer, field 5 and a group (field 6) beside the map.
  const std::string timer = kTimerBytes + bytes({0x50, 0x07});
  const std::string top = bytes({0x28, 0x05, 0x33, 0x08, 0x01, 0x34});
  std::string error;
  TimersMap got = DecodeTimersMap(top + entry(kKey, timer), &error);
  EXPECT_EQ(error, "");
  // at() throws for a missing key, so the test has to stop here if the entry was not read.
  ASSERT_EQ(got.timers().count(kKey), 1u);
  EXPECT_EQ(got.timers().at(kKey).grpid(), 1234u);
  // The unknown top-level fields came before the entry and are written after it, in their old
  // order. The timer's own unknown field stays inside its entry, whose length would otherwise
  // change.
  EXPECT_EQ(got.SerializeAsString(), entry(kKey, timer) + top);
}

// The manual clocks start at noon, a time that no reminder in these tests is set for.
const utils::WallTime kNoon = utils::FromLocal(2024, 6, 3, 12, 0);

TEST(TimerFile, ARegistrationWritesTheWholeTableAtomically) {
  TimerRig rig(kNoon);
  rig.Start();
  EXPECT_EQ(rig.module->FilePath(), (rig.dataDir / "timers.pb").string());
  rig.Register({MakeTimer(-1, 0, -1, 8, 30, "abc", 1234)});
  EXPECT_EQ(rig.Lines(1), (std::vector<std::string>{"[群管]注册计时器[true]" + kKey}));
  EXPECT_EQ(rig.FileBytes(),
            bytes({0x0A, 0x28, 0x0A, 0x12}) + kKey + bytes({0x12, 0x12}) + kTimerBytes);
  struct stat st {};
  ASSERT_EQ(::stat(rig.module->FilePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Saves racing each other still leave the latest table, and no temporary
  // file behind.
  std::vector<Timer> more;
  // The minute is part of the key, so these are eight separate entries. With the one registered
  // above the table holds nine.
  for (int minute = 0; minute < 8; ++minute) more.push_back(MakeTimer(-1, -1, 0, 9, minute, "m"));
  rig.Register(more);
  std::string error;
  TimersMap saved = DecodeTimersMap(rig.FileBytes(), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(saved.timers_size(), 9);
  EXPECT_EQ(rig.module->Keys().size(), 9u);
  EXPECT_EQ(rig.DirEntries(), (std::vector<std::string>{"timers.pb"}));

  // A cancel saved afterwards leaves it out of the file.
  ASSERT_TRUE(rig.Cancel(kKey));
  // The first cancel already took the entry out, so the second finds nothing. Cancel changes the
  // table in memory and Save then writes it, with nullopt for success.
  EXPECT_FALSE(rig.Cancel(kKey));
  EXPECT_EQ(rig.Save(), std::nullopt);
  saved = DecodeTimersMap(rig.FileBytes());
  EXPECT_EQ(saved.timers_size(), 8);
  EXPECT_EQ(saved.timers().count(kKey), 0u);
}

TEST(TimerFile, LoadingAndSavingKeepUnknownFields) {
  const std::string timer = kTimerBytes + bytes({0x50, 0x07});
  const std::string top = bytes({0x28, 0x05});
  TimerRig rig(kNoon);
  rig.WriteFile(top + entry(kKey, timer));
  rig.Start(1);
  EXPECT_EQ(rig.module->Keys(), (std::vector<std::string>{kKey}));
  // Registering another timer makes the module write the whole table again, including the entry it
  // loaded, so the unknown fields have to survive both ways.
  rig.Register({MakeTimer(1, 1, 0, 1, 1, "x")});
  std::string file = rig.FileBytes();
  // Field 10 stays right after field 9 of its timer; field 5 goes last.
  EXPECT_NE(file.find(lengthDelimited(0x12, timer)), std::string::npos);
  // The file began with these two bytes before it was loaded.
  EXPECT_EQ(file.substr(file.size() - 2), top);
  EXPECT_EQ(DecodeTimersMap(file).timers_size(), 2);
}

TEST(TimerFile, ADamagedFileLoadsTheEntriesBeforeTheDamage) {
  const Timer first = MakeTimer(1, 1, 0, 1, 1, "first");
  const Timer second = MakeTimer(2, 2, 0, 2, 2, "second");
  const std::string a = entry(GetTimerInfo(first), first.SerializeAsString());
  const std::string b = entry(GetTimerInfo(second), second.SerializeAsString());
  TimerRig rig(kNoon);
  // Three bytes short, the second entry announces more than the file still holds. Its key is
  // intact, yet no part of the entry may be loaded.
  rig.WriteFile(a + b.substr(0, b.size() - 3));
  rig.Start(1);
  EXPECT_EQ(rig.module->Keys(), (std::vector<std::string>{GetTimerInfo(first)}));
}

// A status query with a 32-bit time fails on such files: the stored
// reminders would not load and the save would be skipped unreported.
TEST(TimerFile, FilesAndAClockAfter2038LoadAndSave) {
  TimerRig rig(utils::FromLocal(2040, 3, 1, 12, 0));
  rig.WriteFile(entry(kKey, kTimerBytes));
  StampFile(rig.dataDir / "timers.pb", kAfter2038);
  StampFile(rig.dataDir, kAfter2038);
  rig.Start(1);
  EXPECT_EQ(rig.module->Keys(), (std::vector<std::string>{kKey}));

  rig.Register({MakeTimer(1, 1, 0, 1, 1, "x")});
  EXPECT_EQ(DecodeTimersMap(rig.FileBytes()).timers_size(), 2);
  // The save above wrote the file anew and so changed the times in the directory, which have to be
  // moved past 2038 again before the next save.
  StampFile(rig.dataDir, kAfter2038);
  StampFile(rig.dataDir / "timers.pb", kAfter2038);
  ASSERT_TRUE(rig.Cancel(kKey));
  EXPECT_EQ(rig.Save(), std::nullopt);
  EXPECT_EQ(DecodeTimersMap(rig.FileBytes()).timers_size(), 1);
}

// No bytes at all is also how an empty table is encoded, so this is a valid file and not a damaged
// one.
TEST(TimerFile, AnEmptyFileLoadsNothing) {
  TimerRig rig(kNoon);
  rig.WriteFile("");
  rig.Start();
  EXPECT_TRUE(rig.module->Keys().empty());
}

TEST(TimerFile, AMissingDirectoryIsCreatedAtStartAndAgainAtSave) {
  TimerRig rig(kNoon);
  EXPECT_FALSE(std::filesystem::exists(rig.dataDir));
  rig.Start();
  EXPECT_TRUE(std::filesystem::is_directory(rig.dataDir));
  EXPECT_TRUE(rig.module->Keys().empty());
  // The false keeps the rig from saving, so the table exists only in memory and the file found at
  // the end can only come from Save().
  rig.Register({MakeTimer(1, 1, 0, 1, 1, "x")}, false);
  EXPECT_FALSE(std::filesystem::exists(rig.module->FilePath()));  // not saved

  // A directory removed while running would otherwise lose every change.
  std::filesystem::remove_all(rig.dataDir);
  EXPECT_EQ(rig.Save(), std::nullopt);
  EXPECT_EQ(DecodeTimersMap(rig.FileBytes()).timers_size(), 1);
}

// A change by command is saved before it is made: when the file cannot be
// written the table, the file and the running timers stay as they were.
TEST(TimerFile, ACommandsChangeThatCannotBeSavedIsNotMade) {
  // Has the same month, day, week and time as the replacement below and thus the same key. Adding
  // that one would overwrite this entry, while the one at 9:00 would add a key.
  const Timer kept = MakeTimer(-1, -1, 0, 8, 30, "kept", 1);
  const std::string key = GetTimerInfo(kept);
  // A second timer, so that the table without the kept one is not empty:
  // an empty file grows past no limit.
  const Timer other = MakeTimer(-1, -1, 0, 23, 0, "other", 1);
  TimerRig rig(kNoon);
  rig.Start();
  rig.Register({kept, other});
  const std::vector<std::string> keys = rig.module->Keys();
  const std::string stored = rig.FileBytes();
  const std::string reason = "保存失败: " + vantle::testing::FileSizeLimit::Reason();
  {
    // The limit lasts until the end of this block. Inside it a replacement, a new entry, a removal
    // and a plain save are each tried and must each report the failure.
    vantle::testing::FileSizeLimit full;
    EXPECT_EQ(rig.Add(MakeTimer(-1, -1, 0, 8, 30, "replacement", 2)), reason);
    EXPECT_EQ(rig.Add(MakeTimer(-1, -1, 0, 9, 0, "new", 2)), reason);
    auto cancel = rig.CancelTimer(key);
    // Found tells that the key exists even though the removal failed, so a caller can tell a full
    // disk from an unknown reminder.
    EXPECT_TRUE(cancel.Found);
    EXPECT_EQ(cancel.Error, reason);
    EXPECT_NE(rig.Save(), std::nullopt);
  }
  EXPECT_EQ(rig.module->Keys(), keys);
  EXPECT_EQ(rig.FileBytes(), stored);
  EXPECT_EQ(rig.DirEntries(), (std::vector<std::string>{"timers.pb"}));
  EXPECT_EQ(rig.Lines(2).size(), 2u);  // only the first two were registered
  // Both loops go on; no other loop was started.
  rig.PassAt(kNoon + 1min, 2);
  EXPECT_TRUE(rig.NoMorePasses());

  // With room again, the same changes go through.
  EXPECT_EQ(rig.Add(MakeTimer(-1, -1, 0, 9, 0, "new", 2)), std::nullopt);
  auto cancel = rig.CancelTimer(key);
  EXPECT_TRUE(cancel.Found);
  EXPECT_EQ(cancel.Error, std::nullopt);
  EXPECT_FALSE(rig.CancelTimer(key).Found);
  TimersMap saved = DecodeTimersMap(rig.FileBytes());
  // Two were registered, one was added and one cancelled, which leaves the other one and the new
  // one.
  ASSERT_EQ(saved.timers_size(), 2);
  EXPECT_EQ(saved.timers().count(key), 0u);
  EXPECT_EQ(saved.timers().count(GetTimerInfo(other)), 1u);
}

TEST(TimerFile, BeforeTheTableIsLiveNothingIsSavedAndRegistrationsWait) {
  const Timer stored = MakeTimer(1, 1, 0, 1, 1, "stored");
  const std::string file = entry(GetTimerInfo(stored), stored.SerializeAsString());
  TimerRig rig(kNoon, 1s);
  rig.WriteFile(file);
  // Starts the module directly, because the test has to act while the table is still waiting out
  // its delay of one second.
  rig.module->Start();
  // The clock is moved by hand, so the start-up must already be asleep on it before the time is
  // advanced below.
  ASSERT_TRUE(rig.clock->WaitSleepers(1));  // the start-up delay
  EXPECT_TRUE(rig.module->Keys().empty());
  // A save at this point would replace the stored reminder with an empty table, so it has to fail
  // and leave the bytes as they were.
  EXPECT_NE(rig.Save(), std::nullopt);
  EXPECT_EQ(rig.FileBytes(), file);

  // This registration must not be lost to the load.
  const Timer early = MakeTimer(2, 2, 0, 2, 2, "early");
  // Only begins the registration, which cannot finish before the table is live. Waiting for it
  // here would keep the clock from ever being advanced.
  rig.Spawn(early);
  rig.clock->Advance(1s);
  ASSERT_TRUE(rig.module->WaitLive(5s));
  ASSERT_TRUE(rig.clock->WaitSleeps(3));  // start-up, then a pass of each timer
  EXPECT_EQ(rig.module->Keys(),
            (std::vector<std::string>{GetTimerInfo(stored), GetTimerInfo(early)}));
  EXPECT_EQ(DecodeTimersMap(rig.FileBytes()).timers_size(), 2);
}

TEST(TimerStart, ADataDirectoryThatCannotBeMadeEndsTheProgram) {
  // Runs the death test in a freshly started process instead of a plain fork, which matters
  // because earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // A plain file stands where the path needs a directory, so creating "manager" below it fails
  // whatever the user's rights are.
  dir.Write("file", "not a directory");
  Options options;
  options.DataDir = (dir.Path() / "file" / "manager").string();
  options.Clock = std::make_shared<ManualWallClock>(utils::FromLocal(2024, 6, 3, 12, 0));
  options.StartDelay = 0ms;
  // The loop is started inside the statement and so belongs to the child process. The exit code
  // must be a failure and the error output must contain "mkdir". The wait gives the start time to
  // fail, since a statement that simply returns would fail the test.
  EXPECT_EXIT(
      {
        vantle::loop::EnsureRunning();
        auto m = Module::Make(options);
        m->Start();
        m->WaitLive(5s);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "mkdir");
}

// Start() is not called, so the path and the empty table that is not yet live come from
// construction alone.
TEST(TimerStart, TheDataDirectoryDefaultsToTheWorkingDirectory) {
  auto m = Module::Make();
  EXPECT_EQ(m->FilePath(), std::filesystem::current_path().string() + "/data/manager/timers.pb");
  EXPECT_FALSE(m->Live());
  EXPECT_TRUE(m->Keys().empty());
}

}  // namespace
}  // namespace timer
