// Engines, the matcher constructors and the event processor.
#pragma once

#include <functional>
#include <memory>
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

  void UsePreHandler(std::vector<Rule> rules);
  void UsePostHandler(std::vector<vantle::Handler> handlers);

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
  friend struct DispatchAccess;
  MatcherPtr make(std::string_view type, Rule own, std::vector<Rule> rules, Loc where);

  std::vector<Rule> preHandler;
  std::vector<vantle::Handler> postHandler;
};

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

// Processes one event frame: decodes and classifies it, prepares a message
// event and walks the matcher list. A failure anywhere ends this event alone,
// with one error line; it never escapes.
void processEvent(Frame frame, std::shared_ptr<APICaller> caller);
// The same for a caller that holds only the frame's text.
void processEvent(std::string_view frame, std::shared_ptr<APICaller> caller);
// The same, split for the thread that reads the connection: prepares the
// event and tries the matchers there, and returns the rest of the walk (the
// handler of the first matcher that takes the event, and the matchers after
// it) to run on a worker; empty when no matcher takes it. A rule that must
// wait sends the walk to the worker from that rule on.
std::function<void()> matchEvent(Frame frame, std::shared_ptr<APICaller> caller);

// Parses the message of a "message" event into segments, logs it and decides
// whether it is addressed to the bot (removing the mention or nickname).
// Throws when the event has no sender.
void preprocessMessageEvent(vantle::Event& event);

}  // namespace vantle
