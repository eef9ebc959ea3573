// The stores of taught replies: when somebody says X, answer Y. Each store
// keeps its pairs per owner (a character, a group or a user) in one JSON
// file, and answers an incoming text from one owner's questions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/common/clock.h"
#include "vantle/plugin.h"

namespace re2 {
class RE2;
}

namespace chat {

// Owner id → question pattern → answer.
using QAData = std::map<int64_t, std::map<std::string, std::string>>;

// One store. Every method may be called from any thread. Changes are made
// one at a time (writeMu_); the store's lock (mu_) is held only while the
// pairs are read or changed in memory, never while the file is written, so
// a lookup on the loop does not wait for a save.
class QA {
 public:
  // path: the store's file. botPath: what "BOT_PATH" in an answer stands for.
  // random draws among "|" alternatives; clock names a damaged file put aside.
  QA(std::string path, std::string botPath,
     std::shared_ptr<utils::Random> random = utils::SystemRandom(),
     std::shared_ptr<utils::Clock> clock = utils::SystemClock());
  ~QA();
  QA(const QA&) = delete;
  QA& operator=(const QA&) = delete;

  // Adds the pairs of the file to the store. A missing or empty file is an
  // empty store. A file that cannot be read or parsed keeps what could be
  // read and is put aside, under "<file>.damaged-<local time>", before the
  // store first writes over it, so its pairs can still be recovered.
  void load();

  // Sets the answer of one question of one owner and saves. When the file
  // cannot be written the store stays as it was and the reason is returned
  // ("保存失败: " and the system's text), so what answers is what is stored.
  std::optional<std::string> add(int64_t owner, const std::string& question,
                                 const std::string& answer);
  // Removes one question of one owner and saves; the removed answer, or the
  // empty text (and no save) when the owner had no such question. When the
  // file cannot be written the pair stays, the reason goes to *error and the
  // empty text is returned.
  std::string del(int64_t owner, const std::string& question,
                  std::optional<std::string>* error = nullptr);

  // The answer for text among the owner's questions, or the empty text. A
  // question answers when "^" + question + "$" (every "BOT_QQ" replaced by
  // botQQ) matches; "$0", "$1", ... in the answer become the captures,
  // "BOT_PATH" becomes botPath, and one of its "|" pieces is drawn. Questions
  // that are not valid patterns never answer. When several questions match,
  // which one answers is not defined.
  //
  // Its cost does not grow with the number of questions: each owner's
  // questions are compiled into one set, rebuilt after that owner changes
  // (and, for questions with "BOT_QQ", after botQQ changes).
  std::string get(int64_t owner, std::string_view text, std::string_view botQQ);
  // The same without waiting: none when it cannot tell at once, because the
  // store is being changed or the owner's questions must be compiled first.
  std::optional<std::string> tryGet(int64_t owner, std::string_view text, std::string_view botQQ);
  // The answer as get gives it, for the loop: what cannot be told at once
  // (compiling, a change in memory) waits on the blocking pool.
  vantle::Task<std::string> lookup(int64_t owner, std::string text, std::string botQQ);

  // The owner's questions, in byte order.
  std::vector<std::string> keys(int64_t owner) const;

  // A copy of all pairs.
  QAData data() const;
  const std::string& path() const { return path_; }

 private:
  struct PatternSet;
  struct OwnerIndex;
  struct BotIndex;
  // The compiled forms of one owner's questions. version counts the owner's
  // changes; an index built for an older version is rebuilt on next use.
  struct Slot {
    uint64_t version = 0;
    std::shared_ptr<const OwnerIndex> index;
    std::shared_ptr<const BotIndex> bot;
  };

  // What get works from: the owner's compiled questions, null where they
  // are older than the pairs (then, with copy, a copy of the pairs).
  struct Current {
    uint64_t version = 0;
    std::shared_ptr<const OwnerIndex> index;
    std::shared_ptr<const BotIndex> bot;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // False when the owner has no pairs. Takes mu_; without wait, none when
  // it is held.
  std::optional<bool> current(int64_t owner, std::string_view botQQ, bool copy, Current& out,
                              bool wait = true);
  // The answer from compiled questions, or the empty text.
  std::string match(const Current& c, std::string_view text);

  // Writes text as the whole store; the reason told to the user when it
  // could not. Called with writeMu_ held, not mu_.
  std::optional<std::string> save(const std::string& text);
  // Keeps the damaged file beside the store's; the errno of the failure,
  // when the file must not be overwritten yet, else 0. Called with writeMu_
  // held.
  int keepDamaged();
  // The compiled form of one pattern, from the cache when it is there; null
  // when the pattern does not compile.
  std::shared_ptr<const re2::RE2> compiled(const std::string& pattern);
  // The answer of the pair behind pattern, or nothing when the pattern does
  // not match after all.
  std::optional<std::string> answer(const std::string& pattern, const std::string& reply,
                                    std::string_view text);

  const std::string path_;
  const std::string botPath_;
  const std::shared_ptr<utils::Random> random_;
  const std::shared_ptr<utils::Clock> clock_;

  std::mutex writeMu_;    // one change at a time, held across its save
  bool damaged_ = false;  // under writeMu_
  mutable std::mutex mu_;
  QAData data_;
  std::unordered_map<int64_t, Slot> slots_;

  // Taken by a reader that compiles an owner's questions; mu_ may be taken
  // under it, never the other way round.
  std::mutex buildMu_;
  std::mutex cacheMu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache_;
};

// The store file's text: one JSON object, a tab per level, one member per
// line, keys in ascending byte order at both levels, "<", ">" and "&" as
// \u003c, \u003e and \u0026, no newline at the end.
std::string encodeStore(const QAData& data);
// Reads a store file's text. The error is set when the text is not such a
// file; the data then holds the owners and pairs that could be read.
std::pair<QAData, std::optional<std::string>> decodeStore(std::string_view text);

// Downloads one picture into directory, named by the MD5 digest of its bytes
// in upper-case hexadecimal and an extension by its Content-Type ("image/gif",
// "image/png", "image/jpeg"; none for any other value). Returns that name, or
// the error: the request failed, the status was not 200 ("code 404"), or the
// file could not be written.
vantle::Task<std::pair<std::string, vantle::MaybeError>> down(
    std::string url, std::string directory, std::chrono::milliseconds timeout = {});

}  // namespace chat
