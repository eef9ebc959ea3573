#include "plugins/chat/qa.h"

#include <errno.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "plugins/common/files.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace chat {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Compiled patterns kept for answering; the hot ones stay, the cache is
// emptied when it grows past this.
constexpr std::size_t kMaxCompiled = 1024;
// One owner's questions share one automaton; a few thousand short patterns
// need a few megabytes.
constexpr int64_t kSetMemory = int64_t{64} << 20;
// QQ pictures are well below this; a larger body is not a picture we keep.
constexpr std::size_t kMaxPicture = std::size_t{64} << 20;

RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

std::string patternOf(const std::string& question, std::string_view botQQ) {
  return "^" + utils::ReplaceAll(question, "BOT_QQ", botQQ) + "$";
}

// The directory of a store file exists after this, unless it cannot be made;
// then the write that follows fails, and the store goes on in memory.
void ensureDirectory(const std::string& file) {
  try {
    utils::CreatePath(file);
  } catch (const std::exception&) {
  }
}

// A JSON string as the store files have always been written: HTML-sensitive
// characters and the line and paragraph separators escaped, bytes that are
// not UTF-8 as U+FFFD, everything else as it is.
void quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = vantle::text::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

bool parseOwner(std::string_view key, int64_t& owner) {
  auto n = vantle::text::ParseInt64(key, {.AllowPlus = true});
  if (n) owner = *n;
  return n.has_value();
}

}  // namespace

// The questions of one owner matched in one pass: the set says which
// patterns match, the pattern's own compiled form gives the captures.
struct QA::PatternSet {
  std::unique_ptr<RE2::Set> set;
  std::vector<std::size_t> pairOf;    // set index → pair index
  std::vector<std::string> patterns;  // set index → pattern text
  bool linear = false;                // too large for one automaton

  PatternSet() = default;
  PatternSet(const Pairs& pairs, const std::vector<std::size_t>& which, std::string_view botQQ) {
    RE2::Options options = patternOptions();
    options.set_max_mem(kSetMemory);
    set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (std::size_t i : which) {
      std::string pattern = patternOf(pairs[i].first, botQQ);
      // A question that is not a pattern (a file edited by hand) is skipped.
      if (set->Add(pattern, nullptr) < 0) continue;
      pairOf.push_back(i);
      patterns.push_back(std::move(pattern));
    }
    if (patterns.empty()) {
      set.reset();
    } else if (!set->Compile()) {
      set.reset();
      linear = true;
    }
  }

  // The set indices of the patterns that match text, smallest first.
  std::vector<int> matches(std::string_view text) const {
    std::vector<int> hits;
    if (linear) return everyMatch(text);
    if (!set) return hits;
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    // Most texts match nothing: find that out without collecting indices.
    if (!set->Match(text, nullptr, &info)) {
      if (info.kind == RE2::Set::kOutOfMemory) return everyMatch(text);
      return hits;
    }
    set->Match(text, &hits);
    std::sort(hits.begin(), hits.end());
    return hits;
  }

 private:
  // The slow road, for a set whose automaton does not fit in memory: each
  // pattern on its own.
  std::vector<int> everyMatch(std::string_view text) const {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      vantle::log::Warning("taught questions too many for one automaton; matching one by one");
    }
    std::vector<int> hits;
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      RE2 re(patterns[k], patternOptions());
      if (re.ok() && RE2::PartialMatch(text, re)) hits.push_back(static_cast<int>(k));
    }
    return hits;
  }
};

struct QA::OwnerIndex {
  uint64_t version = 0;
  Pairs pairs;
  PatternSet fixed;                  // questions without "BOT_QQ"
  std::vector<std::size_t> withBot;  // pairs whose question has "BOT_QQ"
};

struct QA::BotIndex {
  uint64_t version = 0;
  std::string botQQ;
  PatternSet set;
};

QA::QA(std::string path, std::string botPath, std::shared_ptr<utils::Random> random,
       std::shared_ptr<utils::Clock> clock)
    : path_(std::move(path)),
      botPath_(std::move(botPath)),
      random_(random ? std::move(random) : utils::SystemRandom()),
      clock_(clock ? std::move(clock) : utils::SystemClock()) {}

QA::~QA() = default;

void QA::load() {
  ensureDirectory(path_);
  utils::ClearInterruptedSaves(path_);
  std::optional<std::string> content = utils::ReadFile(path_);
  QAData loaded;
  std::optional<std::string> error;
  if (content) {
    std::tie(loaded, error) = decodeStore(*content);
  } else if (utils::PathExists(path_)) {
    error = "cannot be read";
  }
  std::lock_guard write(writeMu_);
  std::lock_guard lock(mu_);
  for (auto& [owner, pairs] : loaded) {
    data_[owner] = std::move(pairs);
    ++slots_[owner].version;
  }
  if (error) {
    damaged_ = true;
    vantle::log::Error("chat store {}: {}; it is kept aside before the next change", path_, *error);
  }
}

std::optional<std::string> QA::add(int64_t owner, const std::string& question,
                                   const std::string& answer) {
  std::lock_guard write(writeMu_);
  std::string text;
  {
    // The file's text with the change, taken and undone under the lock: no
    // reader sees the pair before it is saved.
    std::lock_guard lock(mu_);
    auto [it, newOwner] = data_.try_emplace(owner);
    auto [q, newQuestion] = it->second.try_emplace(question, answer);
    std::optional<std::string> before;
    if (!newQuestion) before = std::exchange(q->second, answer);
    text = encodeStore(data_);
    if (newOwner) {
      data_.erase(it);
    } else if (before) {
      q->second = std::move(*before);
    } else {
      it->second.erase(q);
    }
  }
  // Written without the store's lock, so lookups go on meanwhile.
  if (std::optional<std::string> error = save(text)) return error;
  std::lock_guard lock(mu_);
  data_[owner][question] = answer;
  ++slots_[owner].version;
  return std::nullopt;
}

std::string QA::del(int64_t owner, const std::string& question, std::optional<std::string>* error) {
  std::lock_guard write(writeMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto it = data_.find(owner);
    if (it == data_.end()) return {};
    auto q = it->second.find(question);
    if (q == it->second.end()) return {};
    auto node = it->second.extract(q);
    text = encodeStore(data_);
    it->second.insert(std::move(node));
  }
  if (std::optional<std::string> failure = save(text)) {
    if (error != nullptr) *error = std::move(failure);
    return {};
  }
  std::lock_guard lock(mu_);
  auto it = data_.find(owner);
  auto q = it->second.find(question);
  std::string removed = std::move(q->second);
  it->second.erase(q);
  ++slots_[owner].version;
  return removed;
}

std::vector<std::string> QA::keys(int64_t owner) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = data_.find(owner);
  if (it == data_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [question, answer] : it->second) out.push_back(question);
  return out;
}

QAData QA::data() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::optional<std::string> QA::save(const std::string& text) {
  ensureDirectory(path_);
  if (damaged_) {
    if (int code = keepDamaged()) return utils::SaveFailure(code);
  }
  int code = 0;
  if (auto error = utils::WriteFileAtomic(path_, text, &code)) {
    vantle::log::Error("chat store {} not saved: {}", path_, *error);
    return utils::SaveFailure(code);
  }
  return std::nullopt;
}

int QA::keepDamaged() {
  utils::KeptAside kept = utils::KeepAside(path_, clock_->Local());
  if (kept.Code == 0) {
    damaged_ = false;
    if (!kept.Name.empty()) {
      vantle::log::Error("chat store {} could not be read; the file was kept as {}", path_,
                         kept.Name);
    }
    return 0;
  }
  vantle::log::Error("chat store {} could not be read nor kept aside ({}); it is not overwritten",
                     path_, kept.Failure);
  return kept.Code;
}

std::shared_ptr<const RE2> QA::compiled(const std::string& pattern) {
  {
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second;
  }
  auto re = std::make_shared<const RE2>(pattern, patternOptions());
  if (!re->ok()) return nullptr;
  std::lock_guard lock(cacheMu_);
  if (cache_.size() >= kMaxCompiled) cache_.clear();
  cache_.emplace(pattern, re);
  return re;
}

std::optional<std::string> QA::answer(const std::string& pattern, const std::string& reply,
                                      std::string_view text) {
  std::shared_ptr<const RE2> re = compiled(pattern);
  if (!re) return std::nullopt;
  const int n = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::string out = reply;
  for (int i = 0; i < n; ++i) {
    std::string_view capture = groups[i].data() ? std::string_view(groups[i]) : std::string_view();
    // A lone bracket would turn a placeholder into a CQ code's bracket.
    if (capture == "[" || capture == "]") continue;
    out = utils::ReplaceAll(std::move(out), "$" + std::to_string(i), capture);
  }
  out = utils::ReplaceAll(std::move(out), "BOT_PATH", botPath_);
  if (out.find('|') == std::string::npos) return out;
  std::vector<std::string_view> pieces;
  std::string_view rest(out);
  for (std::size_t bar; (bar = rest.find('|')) != std::string_view::npos;) {
    pieces.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  pieces.push_back(rest);
  return std::string(pieces[random_->Intn(pieces.size())]);
}

std::optional<bool> QA::current(int64_t owner, std::string_view botQQ, bool copy, Current& out,
                                bool wait) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  auto it = data_.find(owner);
  if (it == data_.end() || it->second.empty()) return false;
  Slot& slot = slots_[owner];
  out.version = slot.version;
  out.index.reset();
  out.bot.reset();
  if (slot.index && slot.index->version == slot.version) {
    out.index = slot.index;
    if (slot.bot && slot.bot->version == slot.version && slot.bot->botQQ == botQQ) {
      out.bot = slot.bot;
    }
  } else if (copy) {
    out.pairs.assign(it->second.begin(), it->second.end());
  }
  return true;
}

std::string QA::get(int64_t owner, std::string_view text, std::string_view botQQ) {
  Current c;
  if (!*current(owner, botQQ, false, c)) return {};
  if (!c.index || (!c.bot && !c.index->withBot.empty())) {
    // One reader compiles while the others of that moment wait for it, not
    // all of them at once. The store's lock is not held meanwhile, so
    // owners already compiled are answered and writers go on.
    std::lock_guard build(buildMu_);
    if (!*current(owner, botQQ, true, c)) return {};
    if (!c.index) {
      auto built = std::make_shared<OwnerIndex>();
      built->version = c.version;
      built->pairs = std::move(c.pairs);
      std::vector<std::size_t> fixed;
      for (std::size_t i = 0; i < built->pairs.size(); ++i) {
        (built->pairs[i].first.find("BOT_QQ") == std::string::npos ? fixed : built->withBot)
            .push_back(i);
      }
      built->fixed = PatternSet(built->pairs, fixed, botQQ);
      c.index = built;
      std::lock_guard lock(mu_);
      Slot& slot = slots_[owner];
      if (slot.version == c.version) slot.index = c.index;
    }
    if (!c.bot && !c.index->withBot.empty()) {
      auto built = std::make_shared<BotIndex>();
      built->version = c.version;
      built->botQQ = std::string(botQQ);
      built->set = PatternSet(c.index->pairs, c.index->withBot, botQQ);
      c.bot = built;
      std::lock_guard lock(mu_);
      Slot& slot = slots_[owner];
      if (slot.version == c.version) slot.bot = c.bot;
    }
  }
  return match(c, text);
}

std::optional<std::string> QA::tryGet(int64_t owner, std::string_view text,
                                      std::string_view botQQ) {
  Current c;
  std::optional<bool> any = current(owner, botQQ, false, c, /*wait=*/false);
  if (!any) return std::nullopt;
  if (!*any) return std::string();
  if (!c.index || (!c.bot && !c.index->withBot.empty())) return std::nullopt;
  return match(c, text);
}

vantle::Task<std::string> QA::lookup(int64_t owner, std::string text, std::string botQQ) {
  if (std::optional<std::string> reply = tryGet(owner, text, botQQ)) co_return std::move(*reply);
  // A store being saved is only locked for a moment; compiling the owner's
  // questions may take long: both wait on the pool.
  co_return co_await vantle::Blocking([&] { return get(owner, text, botQQ); });
}

std::string QA::match(const Current& c, std::string_view text) {
  for (const PatternSet* set : {&c.index->fixed, c.bot ? &c.bot->set : nullptr}) {
    if (set == nullptr) continue;
    for (int k : set->matches(text)) {
      const auto& pair = c.index->pairs[set->pairOf[k]];
      if (auto reply = answer(set->patterns[k], pair.second, text)) return *reply;
    }
  }
  return {};
}

std::string encodeStore(const QAData& data) {
  if (data.empty()) return "{}";
  // Owners go in the byte order of their decimal text: "10" before "9".
  std::vector<std::pair<std::string, const std::map<std::string, std::string>*>> owners;
  owners.reserve(data.size());
  for (const auto& [owner, pairs] : data) owners.emplace_back(std::to_string(owner), &pairs);
  std::sort(owners.begin(), owners.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{\n";
  bool firstOwner = true;
  for (const auto& [owner, pairs] : owners) {
    if (!firstOwner) out += ",\n";
    firstOwner = false;
    out += '\t';
    quote(out, owner);
    out += ": ";
    if (pairs->empty()) {
      out += "{}";
      continue;
    }
    out += "{\n";
    bool firstPair = true;
    for (const auto& [question, answer] : *pairs) {
      if (!firstPair) out += ",\n";
      firstPair = false;
      out += "\t\t";
      quote(out, question);
      out += ": ";
      quote(out, answer);
    }
    out += "\n\t}";
  }
  out += "\n}";
  return out;
}

std::pair<QAData, std::optional<std::string>> decodeStore(std::string_view text) {
  QAData data;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {data, std::nullopt};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {data, std::string(e.what())};
  }
  if (doc.is_null()) return {data, std::nullopt};
  if (!doc.is_object()) return {data, "not a JSON object"};
  std::optional<std::string> error;
  auto note = [&](std::string what) {
    if (!error) error = std::move(what);
  };
  for (const auto& [key, value] : doc.items()) {
    int64_t owner = 0;
    if (!parseOwner(key, owner)) {
      note("owner \"" + key + "\" is not a number");
      continue;
    }
    // "01", "+1" and "1" would fall together into one owner and the next
    // save would write one of them: the file is damage to keep aside. Their
    // pairs are merged meanwhile, the owner's own key winning.
    const bool canonical = key == std::to_string(owner);
    if (!canonical) note("owner \"" + key + "\" is not written as " + std::to_string(owner));
    std::map<std::string, std::string> pairs;
    if (value.is_object()) {
      for (const auto& [question, answer] : value.items()) {
        if (answer.is_string()) {
          pairs[question] = answer.get<std::string>();
        } else if (answer.is_null()) {
          pairs[question];
        } else {
          note("the answer to \"" + question + "\" of owner " + key + " is not a text");
        }
      }
    } else if (!value.is_null()) {
      note("owner " + key + " does not hold an object");
      continue;
    }
    auto& into = data[owner];
    for (auto& [question, answer] : pairs) {
      if (canonical) {
        into[question] = std::move(answer);
      } else {
        into.emplace(question, std::move(answer));
      }
    }
  }
  return {std::move(data), std::move(error)};
}

vantle::Task<std::pair<std::string, vantle::MaybeError>> down(std::string url,
                                                              std::string directory,
                                                              std::chrono::milliseconds timeout) {
  vantle::net::Request request;
  request.Url = url;
  request.Headers = {{"User-Agent", "QQ/8.2.0.1296 CFNetwork/1126"}, {"Net-Type", "Wifi"}};
  request.Timeout = timeout;
  request.MaxBody = kMaxPicture;
  auto [response, error] = co_await vantle::net::Do(std::move(request));
  using Result = std::pair<std::string, vantle::MaybeError>;
  if (error) co_return Result{{}, std::move(error)};
  if (response.Status != 200) {
    co_return Result{{}, vantle::Error{"code " + std::to_string(response.Status)}};
  }
  std::optional<std::string> digest = vantle::tls::Md5Hex(response.Body);
  if (!digest) co_return Result{{}, vantle::Error{"md5 digest failed"}};
  std::string name = std::move(*digest);
  const std::string type = response.Header("Content-Type");
  if (type == "image/gif") {
    name += ".gif";
  } else if (type == "image/png") {
    name += ".png";
  } else if (type == "image/jpeg") {
    name += ".jpg";
  }
  // Written whole under a temporary name first, on the pool (the card may
  // be slow): an answer sent meanwhile never points at half a picture.
  const std::string file = directory + "/" + name;
  std::optional<std::string> failure = co_await vantle::Blocking([&] {
    ensureDirectory(directory + "/");
    return utils::WriteFileAtomic(file, response.Body);
  });
  if (failure) co_return Result{{}, vantle::Error{*failure}};
  co_return Result{name, std::nullopt};
}

}  // namespace chat
