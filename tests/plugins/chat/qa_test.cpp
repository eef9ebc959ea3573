// The Q&A store on its own: the file's bytes, loading what is there (or is
// not, or is damaged), answering an incoming text, and picture downloads
// from a loopback server.
#include "plugins/chat/qa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/files.h"
#include "support/file_limit.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/on_loop.h"
#include "support/process.h"
#include "support/wall_clock.h"

namespace chat {
namespace {

namespace fs = std::filesystem;
using vantle::testing::FileSizeLimit;
using vantle::testing::HttpReply;
using vantle::testing::HttpServer;
using vantle::testing::LogCapture;
using vantle::testing::ManualWallClock;
using vantle::testing::ScriptedRandom;
using vantle::testing::TempDir;

// A directory that does not exist gives an empty list instead of throwing, because the iterator
// takes an error code. The names are sorted since directory order is unspecified and the tests
// compare whole lists.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets its own temporary directory, scripted random source and manual clock. Stores
// opened within one test share all three, so a second open() reads what the first one saved, as
// after a restart.
class Store : public ::testing::Test {
 protected:
  // The second argument is the directory that BOT_PATH in a stored answer turns into when the
  // answer is given. It need not exist for these tests, as only the text is compared.
  std::unique_ptr<QA> open() {
    auto qa = std::make_unique<QA>(file(), "/srv/bot/", random, clock);
    qa->load();
    return qa;
  }
  std::string file() const { return (dir.Path() / "data/chat/user.json").string(); }
  // The marker keeps an absent file apart from one that is there but empty.
  std::string content() const { return utils::ReadFile(file()).value_or("<missing>"); }

  TempDir dir;
  // The fixture keeps its own handle, so a test can push draws after the store has been built.
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  // The time stands still, so a damaged file set aside gets the predictable ending
  // 20240102-030405.
  std::shared_ptr<ManualWallClock> clock =
      std::make_shared<ManualWallClock>(utils::FromLocal(2024, 1, 2, 3, 4, 5));
};

// Each case starts without a file, makes its changes and compares the exact bytes. Decoding and
// encoding them again must then give the same data and the same bytes, so loading and saving alone
// does not alter a store.
TEST_F(Store, FileBytes) {
  struct Case {
    const char* name;
    std::function<void(QA&)> change;
    std::string file;
  } cases[] = {
      {"one pair", [](QA& qa) { qa.add(0, "你好", "你好呀|在呢"); },
       "{\n\t\"0\": {\n\t\t\"你好\": \"你好呀|在呢\"\n\t}\n}"},
      {"owners and questions in byte order, html characters escaped",
       [](QA& qa) {
         // The owners are added out of order on purpose. Keys sort as text, not as numbers: "-1",
         // then "10", then "9", because "1" comes before "9". In the same way "Z" comes before
         // "z".
         qa.add(9, "b", "2");
         qa.add(10, "z", "<a> & \"q\"\\\n");
         qa.add(10, "Z", "x");
         qa.add(-1, "m", "n");
       },
       "{\n\t\"-1\": {\n\t\t\"m\": \"n\"\n\t},\n\t\"10\": {\n\t\t\"Z\": \"x\",\n\t\t\"z\": "
       "\"\\u003ca\\u003e \\u0026 \\\"q\\\"\\\\\\n\"\n\t},\n\t\"9\": {\n\t\t\"b\": \"2\"\n\t}\n}"},
      {"an owner whose pairs were all deleted",
       [](QA& qa) {
         qa.add(5, "a", "b");
         qa.add(6, "c", "d");
         // Deleting hands back the removed answer, and the owner stays behind as an empty object.
         EXPECT_EQ(qa.del(5, "a"), "b");
       },
       "{\n\t\"5\": {},\n\t\"6\": {\n\t\t\"c\": \"d\"\n\t}\n}"},
      {"a replaced answer",
       [](QA& qa) {
         qa.add(1, "q", "old");
         qa.add(1, "q", "new");
       },
       "{\n\t\"1\": {\n\t\t\"q\": \"new\"\n\t}\n}"},
  };
  for (const auto& c : cases) {
    // Without this, the pairs saved by the case before would be loaded and show up in the expected
    // bytes.
    fs::remove_all(dir.Path() / "data");
    auto qa = open();
    c.change(*qa);
    EXPECT_EQ(content(), c.file) << c.name;
    // What was written reads back the same.
    auto [data, error] = decodeStore(content());
    EXPECT_FALSE(error) << c.name;
    EXPECT_EQ(data, qa->data()) << c.name;
    EXPECT_EQ(encodeStore(data), c.file) << c.name;
  }
  EXPECT_EQ(encodeStore({}), "{}");
}

// An empty result from del is ambiguous: the question may be unknown, or its answer may have been
// empty. The file tells the two apart, as only a real removal rewrites it.
TEST_F(Store, DelOfAnUnknownQuestionLeavesTheFileAlone) {
  auto qa = open();
  EXPECT_EQ(qa->del(1, "none"), "");
  // Deleting from a store without a file must not create one.
  EXPECT_FALSE(utils::PathExists(file()));
  qa->add(1, "q", "");
  const std::string before = content();
  EXPECT_EQ(qa->del(1, "other"), "");
  EXPECT_EQ(content(), before);
  // An empty answer is removed all the same, and the file written.
  EXPECT_EQ(qa->del(1, "q"), "");
  EXPECT_EQ(content(), "{\n\t\"1\": {}\n}");
}

TEST_F(Store, AMissingFileIsAnEmptyStoreUntilTheFirstPair) {
  auto qa = open();
  EXPECT_TRUE(qa->data().empty());
  EXPECT_EQ(qa->get(1, "你好", "0"), "");
  EXPECT_FALSE(utils::PathExists(file()));
  qa->add(1, "你好", "嗨");
  EXPECT_TRUE(fs::is_directory(dir.Path() / "data/chat"));
  // A fresh store object reads the pair from disk, so this does not merely repeat what the first
  // one holds in memory.
  EXPECT_EQ(open()->get(1, "你好", "0"), "嗨");
  // Nothing but the store itself is left in the directory.
  EXPECT_EQ(filesIn(dir.Path() / "data/chat"), std::vector<std::string>{"user.json"});
}

TEST_F(Store, ADamagedFileIsKeptAsideBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    std::string file;
    QAData loaded;
  } cases[] = {
      {"not JSON", "{\"1\": {\"a\": \"b\"", {}},
      {"not an object", "[1, 2]", {}},
      // Go on with what could be read: the good owner stays.
      {"one owner of the wrong shape",
       R"({"1": {"a": "b"}, "x": {}, "2": 3})",
       {{1, {{"a", "b"}}}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.Path() / "data");
    fs::create_directories(dir.Path() / "data/chat");
    dir.Write("data/chat/user.json", c.file);
    // The capture has to exist before open(), since the error is logged while loading. A new one
    // per case starts the counts at zero again.
    LogCapture log;
    auto qa = open();
    EXPECT_EQ(qa->data(), c.loaded) << c.name;
    EXPECT_EQ(log.Matching("[ERROR]: chat store " + file()).size(), 1u) << c.name;
    EXPECT_EQ(content(), c.file) << c.name;  // loading writes nothing

    qa->add(7, "q", "a");
    // The ending is the fixture clock's time, 2024-01-02 03:04:05, written as date and time of
    // day.
    const std::string kept = file() + ".damaged-20240102-030405";
    EXPECT_EQ(utils::ReadFile(kept).value_or("<missing>"), c.file) << c.name;
    EXPECT_EQ(log.Matching("kept as " + kept).size(), 1u) << c.name;
    // The rewritten store holds what could be read plus the new pair. In the third case that is
    // owners 1 and 7, while "x" and "2" live on only in the copy set aside.
    QAData now = c.loaded;
    now[7]["q"] = "a";
    EXPECT_EQ(content(), encodeStore(now)) << c.name;

    // Kept once: the next change only rewrites the store.
    qa->add(7, "q2", "a2");
    EXPECT_EQ(filesIn(dir.Path() / "data/chat"),
              (std::vector<std::string>{"user.json", "user.json.damaged-20240102-030405"}))
        << c.name;
  }
}

// Owner keys that are not written as their number would fall together into
// one owner, the others' pairs lost at the next save: the file is damage.
TEST_F(Store, OwnerKeysThatAreNotTheirNumberAreDamage) {
  // Owners whose keys mean the same number are merged, and the pair under the properly written key
  // wins. In the first case "a" is set three times and ends as "one" from "1", while "p" from "+1"
  // and "z" from "01" are kept.
  struct Case {
    const char* name;
    std::string file;
    QAData loaded;
  } cases[] = {
      {"three spellings of one owner",
       R"({"+1": {"a": "plus", "p": "p"}, "01": {"a": "zero", "z": "z"}, "1": {"a": "one"}})",
       {{1, {{"a", "one"}, {"p", "p"}, {"z", "z"}}}}},
      {"only a spelling, no owner's own key", R"({"007": {"q": "a"}})", {{7, {{"q", "a"}}}}},
      {"negative zero and zero", R"({"-0": {"n": "x"}, "0": {}})", {{0, {{"n", "x"}}}}},
      {"a leading zero after the sign",
       R"({"-05": {"q": "a"}, "9": {}})",
       {{-5, {{"q", "a"}}}, {9, {}}}},
  };
  for (const auto& c : cases) {
    auto [data, error] = decodeStore(c.file);
    // An error does not mean that the data is empty: decodeStore returns both, and the caller goes
    // on with what was readable.
    EXPECT_TRUE(error) << c.name;
    EXPECT_EQ(data, c.loaded) << c.name;

    fs::remove_all(dir.Path() / "data");
    fs::create_directories(dir.Path() / "data/chat");
    dir.Write("data/chat/user.json", c.file);
    auto qa = open();
    qa->add(8, "q", "a");
    // The copy must hold the original spellings, because the save replaces them with the merged
    // owner.
    EXPECT_EQ(utils::ReadFile(file() + ".damaged-20240102-030405").value_or("<missing>"), c.file)
        << c.name;
  }
  // Canonical keys, negative ones and the largest among them, are not.
  for (const char* good : {R"({"-9223372036854775808": {}, "0": {}, "9223372036854775807": {}})",
                           R"({"-1": {"q": "a"}, "10": {}})"}) {
    // The first text holds the smallest and largest 64-bit numbers, so the check must not overflow
    // at either end. Owners without pairs are no damage either.
    EXPECT_FALSE(decodeStore(good).second) << good;
  }
}

// A change the store cannot write is not made: the reply tells it and the
// store answers as before, from memory and from the file.
TEST_F(Store, AChangeThatCannotBeSavedIsNotMade) {
  auto qa = open();
  // add returns nothing on success and an error text otherwise. These two pairs are the state that
  // every failed change below has to leave untouched.
  ASSERT_EQ(qa->add(1, "q", "a"), std::nullopt);
  ASSERT_EQ(qa->add(1, "r(.*)", "b$1"), std::nullopt);
  const QAData before = qa->data();
  const std::string stored = content();
  const std::string reason = "保存失败: " + FileSizeLimit::Reason();
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(QA&)> change;
  } cases[] = {
      {"a new question", [](QA& s) { return s.add(1, "new", "x"); }},
      {"a new owner", [](QA& s) { return s.add(2, "q", "x"); }},
      {"a replaced answer", [](QA& s) { return s.add(1, "q", "changed"); }},
      {"a deletion",
       [](QA& s) {
         // A deletion that could not be saved returns an empty text, just like an unknown
         // question, so the reason comes through the extra pointer.
         std::optional<std::string> error;
         EXPECT_EQ(s.del(1, "q", &error), "");
         return error;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qa->get(1, "q", "0"), "a") << c.name;  // compiled before the change
    LogCapture log;
    std::optional<std::string> error;
    {
      // The limit is confined to this block, so the checks that follow run without it and the
      // deletion after the loop can be saved.
      FileSizeLimit full;
      error = c.change(*qa);
    }
    EXPECT_EQ(error, reason) << c.name;
    EXPECT_EQ(log.Matching("[ERROR]: chat store " + file() + " not saved").size(), 1u) << c.name;
    EXPECT_EQ(qa->data(), before) << c.name;
    EXPECT_EQ(qa->get(1, "q", "0"), "a") << c.name;
    EXPECT_EQ(qa->get(1, "new", "0"), "") << c.name;
    EXPECT_EQ(qa->get(2, "q", "0"), "") << c.name;
    // The pattern question must still work after the failure: "r(.*)" captures "x" from "rx", and
    // "b$1" becomes "bx".
    EXPECT_EQ(qa->get(1, "rx", "0"), "bx") << c.name;
    EXPECT_EQ(content(), stored) << c.name;
    // A write that breaks off must not leave a partial file next to the store.
    EXPECT_EQ(filesIn(dir.Path() / "data/chat"), std::vector<std::string>{"user.json"}) << c.name;
  }
  // Once the disk takes it again, the same change goes through.
  EXPECT_EQ(qa->del(1, "q"), "a");
  EXPECT_EQ(open()->data(), (QAData{{1, {{"r(.*)", "b$1"}}}}));
}

// A clock whose first reading waits until the test lets it go: a save that
// keeps a damaged file aside reads it, so the save stops there.
class GatedClock : public utils::Clock {
 public:
  explicit GatedClock(std::shared_ptr<utils::Clock> inner) : inner_(std::move(inner)) {}
  // The first caller marks its arrival, wakes waitEntered() and then blocks until release().
  // Waiting gives up the mutex, so release() can take it. Since entered_ stays true, later calls
  // go straight to the inner clock.
  utils::WallTime Now() override {
    std::unique_lock lock(mu_);
    if (!entered_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return inner_->Now();
  }
  void Sleep(std::chrono::milliseconds d) override { inner_->Sleep(d); }
  // Returns at once if the clock was already read, so it does not matter whether the writer or the
  // waiting test gets there first.
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<utils::Clock> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// A save waits for the disk, not its readers for it: while a change is
// being written, lookups (on the loop too) answer at once from the pairs as
// they were, and the change is seen only once it is saved.
TEST_F(Store, LookupsDoNotWaitForASave) {
  fs::create_directories(dir.Path() / "data/chat");
  // The owner "x" makes the file count as damaged. That is what brings the first save to read the
  // clock and so to stop at the gate.
  dir.Write("data/chat/user.json", R"({"1": {"q": "a"}, "x": {}})");
  auto gate = std::make_shared<GatedClock>(clock);
  QA qa(file(), "/srv/bot/", random, gate);
  qa.load();
  ASSERT_EQ(qa.get(1, "q", "0"), "a");  // compiled before the change

  // This starting value differs from both a success, which is empty, and an error text, so a
  // result that was not assigned would be noticed.
  std::optional<std::string> saved = "<not done>";
  std::thread writer([&] { saved = qa.add(1, "new", "b"); });
  // Until this returns the writer might not have begun, and the lookups below would prove nothing
  // about a save in progress.
  gate->waitEntered();
  EXPECT_EQ(qa.tryGet(1, "q", "0"), std::optional<std::string>("a"));
  // An optional holding an empty text is an answer: nothing matches. It differs from an optional
  // without a value, so the lookup did finish here.
  EXPECT_EQ(qa.tryGet(1, "new", "0"), std::optional<std::string>(""));
  EXPECT_EQ(vantle::testing::RunTask<std::string>([&] { return qa.lookup(1, "q", "0"); }), "a");
  EXPECT_EQ(qa.keys(1), std::vector<std::string>{"q"});
  gate->release();
  // The writer sets saved without a lock, so it may be read only after the join.
  writer.join();

  EXPECT_EQ(saved, std::nullopt);
  EXPECT_EQ(vantle::testing::RunTask<std::string>([&] { return qa.lookup(1, "new", "0"); }), "b");
  EXPECT_EQ(open()->data(), (QAData{{1, {{"new", "b"}, {"q", "a"}}}}));
}

TEST_F(Store, AnEmptyFileIsNotDamaged) {
  fs::create_directories(dir.Path() / "data/chat");
  dir.Write("data/chat/user.json", "");
  auto qa = open();
  qa->add(1, "q", "a");
  // A copy set aside would appear as a second name here.
  EXPECT_EQ(filesIn(dir.Path() / "data/chat"), std::vector<std::string>{"user.json"});
}

TEST_F(Store, GetAnswers) {
  struct Case {
    // The question must match the whole text, so "你好" answers neither "你好呀" nor " 你好". A group
    // that captured a lone "[" or "]" leaves its $1 standing, while $0 is still filled in. For
    // "$2$1" on the text "$2", replacing $1 by "$" gives "$2$", and replacing $2 by "2" then gives
    // "2$".
    std::string question, answer, text;
    std::string want;
    // Indexes from zero into the pieces of the answer between "|": with "早|午|晚" a draw of 1 gives
    // "午". A trailing "|" makes an empty last piece, which reads like no answer.
    std::vector<uint64_t> draws = {};
    std::string botQQ = "123";
  } cases[] = {
      {"你好", "你好呀", "你好", "你好呀"},
      {"你好", "你好呀", "你好呀", ""},
      {"你好", "你好呀", " 你好", ""},
      {"(.*)好", "$1也好", "今天好", "今天也好"},
      {"(.*)好", "[$0]", "今天好", "[今天好]"},
      {"(.)x", "<$1>", "[x", "<$1>"},
      {"(.)x", "<$1>", "]x", "<$1>"},
      {"(.)x", "<$1$0>", "]x", "<$1]x>"},
      {"(a)(b)?c", "$1|$2|$3", "ac", "", {1}},
      {"(a)", "$12", "a", "a2"},
      {"(.)(.)", "$2$1", "$2", "2$"},  // replaced in increasing order
      {"BOT_QQ", "叫我", "123", "叫我"},
      {"BOT_QQ", "叫我", "BOT_QQ", ""},
      {"看图", "[CQ:image,file=file:///BOT_PATH/data/chat/image/A.png]", "看图",
       "[CQ:image,file=file:////srv/bot//data/chat/image/A.png]"},
      {"早", "早|午|晚", "早", "午", {1}},
      {"早", "早|午|晚", "早", "晚", {2}},
      {"早", "早|", "早", "", {1}},
      {"早", "早|", "早", "早", {0}},
      {"a.c", "dot", "a\nc", ""},  // "." is no line break
      {".", "one", "好", "one"},   // "." is one character, not one byte
  };
  for (const auto& c : cases) {
    // A wide question left from an earlier case, such as "(.*)好", could otherwise answer a later
    // text.
    fs::remove_all(dir.Path() / "data");
    auto qa = open();
    qa->add(1, c.question, c.answer);
    for (uint64_t d : c.draws) random->Push(d);
    EXPECT_EQ(qa->get(1, c.text, c.botQQ), c.want) << c.question << " / " << c.text;
    EXPECT_EQ(qa->get(2, c.text, c.botQQ), "") << "another owner: " << c.question;
  }
}

TEST_F(Store, QuestionsThatAreNotPatternsNeverAnswer) {
  fs::create_directories(dir.Path() / "data/chat");
  // Two of the three are no valid patterns: "(" is not closed, and "a{2,1}" has its upper bound
  // below the lower. They must not keep "ok" from answering.
  dir.Write("data/chat/user.json", R"({"1": {"(": "open", "ok": "fine", "a{2,1}": "x"}})");
  auto qa = open();
  EXPECT_EQ(qa->get(1, "ok", "0"), "fine");
  EXPECT_EQ(qa->get(1, "(", "0"), "");
  // Broken questions are still listed, so their owner can see that they are there.
  EXPECT_EQ(qa->keys(1), (std::vector<std::string>{"(", "a{2,1}", "ok"}));
}

// The compiled questions follow every change of the pairs and of botQQ.
TEST_F(Store, AnswersFollowChangesOfPairsAndBotNumber) {
  QAData seed;
  // Each question has its own number, so exactly one can match: "问1234号呀" captures "呀" and gives
  // "答1234呀". "问7号" captures nothing and gives plain "答7", and "问号" has no number and finds no
  // answer.
  for (int i = 0; i < 2000; ++i)
    seed[1]["问" + std::to_string(i) + "号(.*)"] = "答" + std::to_string(i) + "$1";
  seed[1]["\\[CQ:at,qq=BOT_QQ\\] 在吗"] = "在的";
  fs::create_directories(dir.Path() / "data/chat");
  dir.Write("data/chat/user.json", encodeStore(seed));
  auto qa = open();
  EXPECT_EQ(qa->get(1, "问1234号呀", "10"), "答1234呀");
  EXPECT_EQ(qa->get(1, "问7号", "10"), "答7");
  EXPECT_EQ(qa->get(1, "问号", "10"), "");
  EXPECT_EQ(qa->get(1, "[CQ:at,qq=10] 在吗", "10"), "在的");

  qa->add(1, "新问题", "新答案");
  EXPECT_EQ(qa->get(1, "新问题", "10"), "新答案");
  // The question is the same text as a stored key, so this replaces the answer instead of adding a
  // second question that matches too.
  qa->add(1, "问7号(.*)", "改了");
  EXPECT_EQ(qa->get(1, "问7号", "10"), "改了");
  // The answer comes back as it is stored, with $1 not filled in.
  EXPECT_EQ(qa->del(1, "问1234号(.*)"), "答1234$1");
  EXPECT_EQ(qa->get(1, "问1234号呀", "10"), "");
  EXPECT_EQ(qa->get(1, "问1999号", "10"), "答1999");

  // The bot's account changed: its at in a question follows.
  EXPECT_EQ(qa->get(1, "[CQ:at,qq=10] 在吗", "20"), "");
  EXPECT_EQ(qa->get(1, "[CQ:at,qq=20] 在吗", "20"), "在的");
  // Going back to the first number must work as well, so questions prepared for "20" may not be
  // used for "10".
  EXPECT_EQ(qa->get(1, "[CQ:at,qq=10] 在吗", "10"), "在的");
  EXPECT_EQ(qa->get(1, "问5号", "20"), "答5");
}

// Readers answer while a writer teaches and forgets: each reader sees the
// pairs before or after a change, never a torn store.
TEST_F(Store, ReadersAndAWriterAtOnce) {
  auto qa = open();
  qa->add(1, "固定(.*)", "$1");
  std::atomic<bool> done{false};
  // The readers count their mismatches here, and the main thread checks the sum once they have
  // ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      // Runs until the writer is done but at least 200 times, so the readers do real work even if
      // the writer finishes first.
      for (int i = 0; !done.load() || i < 200; ++i) {
        const std::string tail = std::to_string(r) + "-" + std::to_string(i);
        // The tail differs for each reader and round, so an answer mixed up between threads would
        // show.
        if (qa->get(1, "固定" + tail, "1") != tail) ++wrong;
        std::string changing = qa->get(1, "变化", "1");
        // Empty is valid, before the first add or after a deletion. Otherwise the answer must be
        // one the writer taught, and those begin with "答".
        if (!changing.empty() && changing.rfind("答", 0) != 0) ++wrong;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    qa->add(1, "变化", "答" + std::to_string(i));
    qa->add(1, "别的" + std::to_string(i), "x");
    // With i from 0 to 99 this deletes 34 times, right after the add, so readers meet the question
    // both present and gone.
    if (i % 3 == 0) qa->del(1, "变化");
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One download run on the loop to its end.
std::pair<std::string, vantle::MaybeError> fetch(std::string url, std::string directory) {
  using Result = std::pair<std::string, vantle::MaybeError>;
  // The task may refer to url and directory because both are parameters of this function and live
  // until RunTask returns with the result.
  return vantle::testing::RunTask<Result>([&] { return down(url, directory); });
}

class Download : public ::testing::Test {
 protected:
  static inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake picture";
  // Belongs to the bytes of kPng: whoever changes the picture must change this digest too.
  static constexpr const char* kPngMd5 = "BB80088B700E1337F8CEAAF20BA15F3B";

  // The fixture does not create this directory, so a successful download has to.
  std::string directory() const { return (dir.Path() / "image").string(); }

  HttpServer server;
  TempDir dir;
};

// The body stays the same, so the digest does too and just the ending varies. It depends on the
// whole Content-Type, compared with case: "image/png" gives ".png", while "IMAGE/PNG" or an added
// charset gives no ending at all.
TEST_F(Download, NamesByDigestAndWholeContentType) {
  struct Case {
    std::string type;
    std::string name;
  } cases[] = {
      {"image/png", std::string(kPngMd5) + ".png"},
      {"image/jpeg", std::string(kPngMd5) + ".jpg"},
      {"image/gif", std::string(kPngMd5) + ".gif"},
      {"image/png; charset=x", kPngMd5},
      {"IMAGE/PNG", kPngMd5},
      {"application/octet-stream", kPngMd5},
  };
  for (const auto& c : cases) {
    server.Route("/pic", HttpReply{200, {{"Content-Type", c.type}}, kPng});
    auto [name, error] = fetch(server.Url("/pic?x=1"), directory());
    // The error text is read only when the assertion fails, which is just when there is an error
    // to read.
    ASSERT_FALSE(error) << c.type << ": " << error->Text;
    EXPECT_EQ(name, c.name) << c.type;
    EXPECT_EQ(utils::ReadFile(directory() + "/" + name), kPng) << c.type;
  }
  auto seen = server.Requests("/pic");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Header("User-Agent"), "QQ/8.2.0.1296 CFNetwork/1126");
  EXPECT_EQ(seen[0].Header("Net-Type"), "Wifi");
}

TEST_F(Download, FailuresWriteNothing) {
  // The reply carries a real picture body and type, so the status code alone has to keep it from
  // being saved.
  server.Route("/gone", HttpReply{404, {{"Content-Type", "image/png"}}, kPng});
  server.Route("/moved", HttpReply{301, {}, ""});
  struct Case {
    std::string url;
    std::string error;  // empty: any error text
  } cases[] = {
      {server.Url("/gone"), "code 404"},
      {server.Url("/moved"), "code 301"},  // a redirect without a target
      {"http://127.0.0.1:1/none", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [name, error] = fetch(c.url, directory());
    ASSERT_TRUE(error) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(error->Text, c.error) << c.url;
    }
    EXPECT_FALSE(error->Text.empty()) << c.url;
    // A failure gives no name, so a caller cannot take it for a saved picture.
    EXPECT_EQ(name, "") << c.url;
  }
  // Holds whether the directory was left empty or not created at all, as filesIn returns an empty
  // list for both.
  EXPECT_TRUE(filesIn(directory()).empty());
}

}  // namespace
}  // namespace chat
