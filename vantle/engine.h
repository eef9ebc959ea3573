// Engines and the matcher constructors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/context.h"
#include "vantle/matcher.h"

namespace vantle {

// Groups matchers under common pre-handlers (rules run after a matcher's own)
// and post-handlers (run after its handler). Both lists are filled while
// plugins register and only read afterwards.
class Engine {
 public:
  using Loc = std::source_location;

  // How many switchable parts the process may name; a part is one bit of
  // the sets of parts switched off.
  static constexpr int kMaxParts = 64;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Pre-handlers run after a matcher's own rules; post-handlers after its
  // handler. Given to an engine that is no part (DefaultEngine() itself),
  // they are engine-wide: they wrap every matcher of the engine and of its
  // parts, and the waits registered from them. Given to a part
  // (engine.Part("A")), they wrap that part's matchers and waits only,
  // inside the engine-wide ones.
  void UsePreHandler(std::vector<Rule> rules);
  void UsePostHandler(std::vector<vantle::Handler> handlers);

  // The engine of the matchers that users switch on and off per chat under
  // name (a plugin, or one part of it): made at the first call, the same
  // for later calls with that name, living as long as this engine. Its
  // matchers run this engine's pre- and post-handlers around the part's
  // own. A name keeps its bit
  // across engines. Throws std::logic_error past kMaxParts names. Called
  // while plugins register.
  Engine& Part(std::string_view name);
  // The part's name; empty for an engine that is no part.
  const std::string& Name() const { return name_; }
  // The part's bit in the sets of parts off; 0 for an engine that is no part.
  std::uint64_t PartBit() const { return bit_; }

  // Each constructor makes a matcher of this engine whose rules are its own
  // rule followed by the extra rules, lists it and returns it.
  MatcherPtr On(std::string type, std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnMessage(std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnNotice(std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnRequest(std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnMetaEvent(std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnPrefix(std::string prefix, std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnSuffix(std::string suffix, std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnCommand(std::string command, std::vector<Rule> rules = {},
                       Loc where = Loc::current());
  MatcherPtr OnRegex(std::string pattern, std::vector<Rule> rules = {}, Loc where = Loc::current());
  MatcherPtr OnKeyword(std::string keyword, std::vector<Rule> rules = {},
                       Loc where = Loc::current());
  MatcherPtr OnFullMatch(std::string text, std::vector<Rule> rules = {},
                         Loc where = Loc::current());
  MatcherPtr OnPrefixGroup(std::vector<std::string> prefixes, std::vector<Rule> rules = {},
                           Loc where = Loc::current());
  MatcherPtr OnSuffixGroup(std::vector<std::string> suffixes, std::vector<Rule> rules = {},
                           Loc where = Loc::current());
  MatcherPtr OnCommandGroup(std::vector<std::string> commands, std::vector<Rule> rules = {},
                            Loc where = Loc::current());
  MatcherPtr OnKeywordGroup(std::vector<std::string> keywords, std::vector<Rule> rules = {},
                            Loc where = Loc::current());
  MatcherPtr OnFullMatchGroup(std::vector<std::string> texts, std::vector<Rule> rules = {},
                              Loc where = Loc::current());

 private:
  friend struct detail::DispatchAccess;
  MatcherPtr make(std::string_view type, Rule own, std::vector<Rule> rules, Loc where);

  Engine(Engine* owner, std::string name, std::uint64_t bit)
      : owner_(owner), name_(std::move(name)), bit_(bit) {}
  Engine& root() { return owner_ != nullptr ? *owner_ : *this; }

  std::vector<Rule> preHandler;
  std::vector<vantle::Handler> postHandler;
  Engine* owner_ = nullptr;
  std::string name_;
  std::uint64_t bit_ = 0;
  std::mutex partsMu_;
  std::map<std::string, std::unique_ptr<Engine>, std::less<>> parts_;
};

// The bit of the part of that name (see Engine::Part), given to it at first
// use; the same for every engine. Throws std::logic_error past kMaxParts.
std::uint64_t PartBit(std::string_view name);

// The engine every plugin registers on.
Engine& DefaultEngine();

// The constructors on the default engine, where plugins register.
MatcherPtr On(std::string type, std::vector<Rule> rules = {},
              std::source_location where = std::source_location::current());
MatcherPtr OnMessage(std::vector<Rule> rules = {},
                     std::source_location where = std::source_location::current());
MatcherPtr OnNotice(std::vector<Rule> rules = {},
                    std::source_location where = std::source_location::current());
MatcherPtr OnRequest(std::vector<Rule> rules = {},
                     std::source_location where = std::source_location::current());
MatcherPtr OnMetaEvent(std::vector<Rule> rules = {},
                       std::source_location where = std::source_location::current());
MatcherPtr OnPrefix(std::string prefix, std::vector<Rule> rules = {},
                    std::source_location where = std::source_location::current());
MatcherPtr OnSuffix(std::string suffix, std::vector<Rule> rules = {},
                    std::source_location where = std::source_location::current());
MatcherPtr OnCommand(std::string command, std::vector<Rule> rules = {},
                     std::source_location where = std::source_location::current());
MatcherPtr OnRegex(std::string pattern, std::vector<Rule> rules = {},
                   std::source_location where = std::source_location::current());
MatcherPtr OnKeyword(std::string keyword, std::vector<Rule> rules = {},
                     std::source_location where = std::source_location::current());
MatcherPtr OnFullMatch(std::string text, std::vector<Rule> rules = {},
                       std::source_location where = std::source_location::current());
MatcherPtr OnPrefixGroup(std::vector<std::string> prefixes, std::vector<Rule> rules = {},
                         std::source_location where = std::source_location::current());
MatcherPtr OnSuffixGroup(std::vector<std::string> suffixes, std::vector<Rule> rules = {},
                         std::source_location where = std::source_location::current());
MatcherPtr OnCommandGroup(std::vector<std::string> commands, std::vector<Rule> rules = {},
                          std::source_location where = std::source_location::current());
MatcherPtr OnKeywordGroup(std::vector<std::string> keywords, std::vector<Rule> rules = {},
                          std::source_location where = std::source_location::current());
MatcherPtr OnFullMatchGroup(std::vector<std::string> texts, std::vector<Rule> rules = {},
                            std::source_location where = std::source_location::current());

}  // namespace vantle
