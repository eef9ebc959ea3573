#include "vantle/matcher.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "vantle/detail/matchers.h"
#include "vantle/detail/prefilter.h"
#include "vantle/event_channel.h"

namespace vantle {
namespace {

// The list is replaced whole on every change (copy on write): a walk takes the
// current list under the read lock in one step and then goes over it without
// any lock, whatever is stored or deleted meanwhile. Changes are rare (start-up
// and waits), walks happen for every event.
struct MatcherList {
  std::shared_mutex mu;
  std::shared_ptr<const std::vector<MatcherPtr>> list = std::make_shared<std::vector<MatcherPtr>>();
  // Made with each list: walks test the list's common rules through it.
  std::shared_ptr<const detail::Prefilter> filter = detail::Prefilter::Build(*list, nullptr);

  // Under the write lock.
  void replace(std::shared_ptr<const std::vector<MatcherPtr>> next) {
    filter = detail::Prefilter::Build(*next, filter.get());
    list = std::move(next);
  }
};

MatcherList& matchers() {
  static MatcherList* m = new MatcherList;  // never destroyed: tasks outlive exit
  return *m;
}

void sortMatcher(std::vector<MatcherPtr>& list) {
  // Sort on one reading of each priority: a comparison that saw a priority
  // change halfway would break the sort.
  std::vector<std::pair<int, MatcherPtr>> keyed;
  keyed.reserve(list.size());
  for (auto& m : list)
    keyed.emplace_back(m->Priority.load(std::memory_order_relaxed), std::move(m));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

}  // namespace

MatcherPtr detail::StoreMatcher(MatcherPtr matcher) {
  matcher->listed_.store(true, std::memory_order_release);
  auto& m = matchers();
  std::unique_lock lock(m.mu);
  auto next = std::make_shared<std::vector<MatcherPtr>>(*m.list);
  next->push_back(matcher);
  sortMatcher(*next);
  m.replace(std::move(next));
  return matcher;
}

std::shared_ptr<const std::vector<MatcherPtr>> detail::ListedMatchers() {
  auto& m = matchers();
  std::shared_lock lock(m.mu);
  return m.list;
}

namespace detail {
Listing ListedWithFilter() {
  auto& m = matchers();
  std::shared_lock lock(m.mu);
  return {m.list, m.filter};
}
}  // namespace detail

void Matcher::Delete() {
  auto& m = matchers();
  std::unique_lock lock(m.mu);
  auto it = std::find_if(m.list->begin(), m.list->end(),
                         [&](const MatcherPtr& p) { return p.get() == this; });
  if (it == m.list->end()) return;
  auto next = std::make_shared<std::vector<MatcherPtr>>();
  next->reserve(m.list->size() - 1);
  for (const auto& p : *m.list) {
    if (p.get() != this) next->push_back(p);
  }
  m.replace(std::move(next));
}

MatcherPtr Matcher::SetPriority(int priority) {
  auto& m = matchers();
  std::unique_lock lock(m.mu);
  Priority.store(priority, std::memory_order_relaxed);
  bool listed = std::any_of(m.list->begin(), m.list->end(),
                            [&](const MatcherPtr& p) { return p.get() == this; });
  if (listed) {
    auto next = std::make_shared<std::vector<MatcherPtr>>(*m.list);
    sortMatcher(*next);
    m.replace(std::move(next));
  }
  return shared_from_this();
}

MatcherPtr Matcher::SetBlock(bool block) {
  Block.store(block, std::memory_order_relaxed);
  return shared_from_this();
}

MatcherPtr Matcher::Handle(vantle::Handler handler) {
  if (listed_.load(std::memory_order_acquire)) {
    throw std::logic_error("Handle on a matcher that events already reach");
  }
  Handler = std::move(handler);
  listed_.store(true, std::memory_order_release);
  return detail::StoreMatcher(shared_from_this());
}

MatcherPtr Matcher::BindEngine(vantle::Engine* engine) {
  Engine = engine;
  return shared_from_this();
}

vantle::FutureEvent Matcher::FutureEvent(std::string type, std::vector<vantle::Rule> rules) const {
  vantle::FutureEvent fe;
  fe.Type = std::move(type);
  fe.Priority = Priority.load(std::memory_order_relaxed);
  fe.Rule = std::move(rules);
  fe.Block = Block.load(std::memory_order_relaxed);
  fe.Engine = Engine;
  return fe;
}

}  // namespace vantle
