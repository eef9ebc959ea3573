#include "vantle/detail/prefilter.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <mutex>
#include <utility>

namespace vantle::detail {
namespace {

const std::string* firstText(const message::Message& msg) {
  if (msg.empty() || msg.front().Type != "text") return nullptr;
  return &msg.front().Data.Value("text");
}

const std::string* lastText(const message::Message& msg) {
  if (msg.empty() || msg.back().Type != "text") return nullptr;
  return &msg.back().Data.Value("text");
}

// The same verdicts as the prefix, suffix and command rules give.
bool literalHit(const RuleFilter& f, const message::Message& msg) {
  switch (f.kind) {
    case RuleFilter::Kind::kPrefix: {
      const std::string* t = firstText(msg);
      if (t == nullptr) return false;
      for (const auto& p : f.texts)
        if (t->starts_with(p)) return true;
      return false;
    }
    case RuleFilter::Kind::kSuffix: {
      const std::string* t = lastText(msg);
      if (t == nullptr) return false;
      for (const auto& s : f.texts)
        if (t->ends_with(s)) return true;
      return false;
    }
    case RuleFilter::Kind::kCommand: {
      const std::string* t = firstText(msg);
      if (t == nullptr) return false;
      const std::string& commandPrefix = RunningConfig().CommandPrefix;
      if (!t->starts_with(commandPrefix)) return false;
      std::string_view rest = std::string_view(*t).substr(commandPrefix.size());
      for (const auto& c : f.texts)
        if (rest.starts_with(c)) return true;
      return false;
    }
    default:
      return true;
  }
}

}  // namespace

// Compiled when the bot starts (Prepare), or for a list made after that at
// the first event that needs it: the list changes many times while plugins
// register, and a wait that comes and goes keeps the sets.
struct Prefilter::Compiled {
  RuleFilter::Kind kind;
  std::vector<const RuleFilter*> from;  // the rules it is made of, in order

  // Compiles once; the rules are those of the caller's entries, alive.
  const Compiled& ready() const {
    std::call_once(once, [this] { compile(); });
    return *this;
  }

  mutable std::once_flag once;
  mutable std::unique_ptr<RE2::Set> set;       // null when it could not be built
  mutable std::vector<std::uint32_t> entryOf;  // by pattern index
  mutable std::vector<std::uint32_t> always;   // entries the set cannot tell

 private:
  void compile() const {
    RE2::Options options;
    options.set_log_errors(false);
    if (kind == RuleFilter::Kind::kKeyword) {
      // Keywords are found byte for byte, as the rule finds them.
      options.set_encoding(RE2::Options::EncodingLatin1);
      options.set_literal(true);
    }
    set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (std::uint32_t j = 0; j < from.size(); ++j) {
      for (const auto& text : from[j]->texts) {
        // An empty keyword is in every text; a pattern the set does not
        // take leaves its rule untold.
        if (kind == RuleFilter::Kind::kKeyword && text.empty()) {
          always.push_back(j);
          continue;
        }
        std::string error;
        if (set->Add(text, &error) < 0) {
          always.push_back(j);
          continue;
        }
        entryOf.push_back(j);
      }
    }
    if (entryOf.empty() || !set->Compile()) {
      set.reset();
      always.clear();
      for (std::uint32_t j = 0; j < from.size(); ++j) always.push_back(j);
    }
  }
};

Prefilter::~Prefilter() = default;

std::shared_ptr<const Prefilter::Compiled> Prefilter::setOf(RuleFilter::Kind kind,
                                                            const std::vector<Entry>& entries) {
  auto c = std::make_shared<Compiled>();
  c->kind = kind;
  c->from.reserve(entries.size());
  for (const auto& e : entries) c->from.push_back(e.filter.get());
  return c;
}

std::shared_ptr<const Prefilter> Prefilter::Build(const std::vector<MatcherPtr>& list,
                                                  const Prefilter* previous) {
  auto p = std::make_shared<Prefilter>();
  p->size_ = list.size();
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    for (const Rule& rule : list[i]->Rules) {
      const auto& f = RuleFilterAccess::Of(rule);
      if (!f) continue;
      Entry e{i, f};
      switch (f->kind) {
        case RuleFilter::Kind::kRegex:
          p->regex_.push_back(std::move(e));
          break;
        case RuleFilter::Kind::kKeyword:
          p->keyword_.push_back(std::move(e));
          break;
        case RuleFilter::Kind::kFullMatch:
          p->full_.push_back(std::move(e));
          break;
        default:
          p->literal_.push_back(std::move(e));
      }
    }
  }
  auto reuse = [](const std::shared_ptr<const Compiled>& old, const std::vector<Entry>& entries) {
    if (!old || old->from.size() != entries.size()) return false;
    for (std::size_t j = 0; j < entries.size(); ++j)
      if (old->from[j] != entries[j].filter.get()) return false;
    return true;
  };
  // The old sets hold their rules' filters through the old prefilter's
  // entries, so an equal address is the same rule.
  p->regexSet_ = previous != nullptr && reuse(previous->regexSet_, p->regex_)
                     ? previous->regexSet_
                     : setOf(RuleFilter::Kind::kRegex, p->regex_);
  p->keywordSet_ = previous != nullptr && reuse(previous->keywordSet_, p->keyword_)
                       ? previous->keywordSet_
                       : setOf(RuleFilter::Kind::kKeyword, p->keyword_);
  for (std::uint32_t j = 0; j < p->full_.size(); ++j) {
    for (const auto& text : p->full_[j].filter->texts) p->fullText_[text].push_back(j);
  }
  return p;
}

void Prefilter::markSet(const Compiled& compiled, const std::string& text, Hits& hit,
                        std::size_t base) {
  const Compiled& c = compiled.ready();
  for (std::uint32_t j : c.always) hit[base + j] = 1;
  if (!c.set) return;
  std::vector<int> matched;
  RE2::Set::ErrorInfo error{};
  if (!c.set->Match(text, &matched, &error) && error.kind != RE2::Set::kNoError) {
    // Out of memory for its automaton: this event tells nothing.
    for (std::uint32_t j = 0; j < c.from.size(); ++j) hit[base + j] = 1;
    return;
  }
  for (int idx : matched) hit[base + c.entryOf[static_cast<std::size_t>(idx)]] = 1;
}

void Prefilter::Prepare() const {
  if (!regex_.empty()) regexSet_->ready();
  if (!keyword_.empty()) keywordSet_->ready();
}

void Prefilter::Mark(Ctx& ctx, Candidates& out) const {
  out.may_.assign(size_, 1);
  const std::size_t total = literal_.size() + regex_.size() + keyword_.size() + full_.size();
  if (total == 0) return;
  Hits hit(total, 0);
  const message::Message& msg = ctx.Event->Message;
  std::size_t base = 0;
  for (std::size_t j = 0; j < literal_.size(); ++j) hit[j] = literalHit(*literal_[j].filter, msg);
  base += literal_.size();
  if (!regex_.empty()) markSet(*regexSet_, ctx.Event->RawMessage, hit, base);
  base += regex_.size();
  if (!keyword_.empty() || !full_.empty()) {
    const std::string& text = ctx.MessageString();
    if (!keyword_.empty()) markSet(*keywordSet_, text, hit, base);
    base += keyword_.size();
    if (auto it = fullText_.find(text); it != fullText_.end()) {
      for (std::uint32_t j : it->second) hit[base + j] = 1;
    }
  }
  auto clear = [&](const std::vector<Entry>& entries, std::size_t from) {
    for (std::size_t j = 0; j < entries.size(); ++j)
      if (hit[from + j] == 0) out.may_[entries[j].position] = 0;
  };
  std::size_t at = 0;
  clear(literal_, at);
  clear(regex_, at += literal_.size());
  clear(keyword_, at += regex_.size());
  clear(full_, at += keyword_.size());
}

}  // namespace vantle::detail
