// Tests the common rules of all listed matchers at once, so that a message
// costs one pass per kind of rule rather than one per matcher.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantle/matcher.h"

namespace vantle::detail {

// What a rule accepts, told in a form that can be tested for many rules in
// one go. It tells exactly when the rule would accept; the rule still runs.
struct RuleFilter {
  enum class Kind { kPrefix, kSuffix, kCommand, kRegex, kKeyword, kFullMatch };
  Kind kind;
  std::vector<std::string> texts;  // the one pattern for kRegex
};

// The filter a library rule carries (none for a rule of a plugin's own).
struct RuleFilterAccess {
  static const std::shared_ptr<const RuleFilter>& Of(const Rule& rule) { return rule.filter_; }
  static Rule& WithFilter(Rule& rule, std::shared_ptr<const RuleFilter> filter) {
    rule.filter_ = std::move(filter);
    return rule;
  }
};

// Per list position: whether that matcher may take the event. Positions past
// the list read as may.
class Candidates {
 public:
  bool May(std::size_t i) const { return i >= may_.size() || may_[i] != 0; }

 private:
  friend class Prefilter;
  boost::container::small_vector<std::uint8_t, 64> may_;
};

// Built for one snapshot of the matcher list, read by many walks at once.
class Prefilter {
 public:
  // Gathers the filtered rules of list. Compiled sets of previous are taken
  // over when they were made from the same rules (a wait that comes and goes
  // changes the list but seldom its filtered rules).
  static std::shared_ptr<const Prefilter> Build(const std::vector<MatcherPtr>& list,
                                                const Prefilter* previous);
  ~Prefilter();

  // Marks the matchers of the list that cannot take ctx's message event.
  void Mark(Ctx& ctx, Candidates& out) const;
  // Compiles the sets now rather than at the first event: what they hold is
  // then part of the bot at rest, not something its first message adds.
  void Prepare() const;

 private:
  struct Entry {
    std::uint32_t position;
    std::shared_ptr<const RuleFilter> filter;
  };
  // One RE2::Set over the rules of one kind, compiled when first used.
  struct Compiled;
  using Hits = boost::container::small_vector<std::uint8_t, 64>;
  static std::shared_ptr<const Compiled> setOf(RuleFilter::Kind kind,
                                               const std::vector<Entry>& entries);
  static void markSet(const Compiled& c, const std::string& text, Hits& hit, std::size_t base);

  std::size_t size_ = 0;        // list positions
  std::vector<Entry> literal_;  // prefix, suffix and command rules
  std::vector<Entry> regex_;    // regex rules, by their patterns' order in regexSet_
  std::vector<Entry> keyword_;
  std::vector<Entry> full_;
  std::shared_ptr<const Compiled> regexSet_;
  std::shared_ptr<const Compiled> keywordSet_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> fullText_;  // text -> full_ index
};

// The current list and its prefilter, taken together.
struct Listing {
  std::shared_ptr<const std::vector<MatcherPtr>> list;
  std::shared_ptr<const Prefilter> filter;
};
Listing ListedWithFilter();

}  // namespace vantle::detail
