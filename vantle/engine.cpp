#include "vantle/engine.h"

#include "vantle/rules.h"

namespace vantle {

void Engine::UsePreHandler(std::vector<Rule> rules) {
  for (auto& r : rules) preHandler.push_back(std::move(r));
}

void Engine::UsePostHandler(std::vector<vantle::Handler> handlers) {
  for (auto& h : handlers) postHandler.push_back(std::move(h));
}

MatcherPtr Engine::make(std::string_view type, Rule own, std::vector<Rule> rules, Loc where) {
  auto m = std::make_shared<Matcher>();
  m->Type = vantle::Type(std::string(type));
  m->Rules.reserve(rules.size() + 1);
  if (own) m->Rules.push_back(std::move(own));
  for (auto& r : rules) m->Rules.push_back(std::move(r));
  m->Engine = this;
  m->Where = where;
  // Listed by Handle, once the chain has built it whole: a matcher that
  // events can reach is never changed again.
  return m;
}

MatcherPtr Engine::On(std::string type, std::vector<Rule> rules, Loc where) {
  return make(type, nullptr, std::move(rules), where);
}
MatcherPtr Engine::OnMessage(std::vector<Rule> rules, Loc where) {
  return make("message", nullptr, std::move(rules), where);
}
MatcherPtr Engine::OnNotice(std::vector<Rule> rules, Loc where) {
  return make("notice", nullptr, std::move(rules), where);
}
MatcherPtr Engine::OnRequest(std::vector<Rule> rules, Loc where) {
  return make("request", nullptr, std::move(rules), where);
}
MatcherPtr Engine::OnMetaEvent(std::vector<Rule> rules, Loc where) {
  return make("meta_event", nullptr, std::move(rules), where);
}
MatcherPtr Engine::OnPrefix(std::string prefix, std::vector<Rule> rules, Loc where) {
  return make("message", PrefixRule({std::move(prefix)}), std::move(rules), where);
}
MatcherPtr Engine::OnSuffix(std::string suffix, std::vector<Rule> rules, Loc where) {
  return make("message", SuffixRule({std::move(suffix)}), std::move(rules), where);
}
MatcherPtr Engine::OnCommand(std::string command, std::vector<Rule> rules, Loc where) {
  return make("message", CommandRule({std::move(command)}), std::move(rules), where);
}
MatcherPtr Engine::OnRegex(std::string pattern, std::vector<Rule> rules, Loc where) {
  return make("message", RegexRule(pattern), std::move(rules), where);
}
MatcherPtr Engine::OnKeyword(std::string keyword, std::vector<Rule> rules, Loc where) {
  return make("message", KeywordRule({std::move(keyword)}), std::move(rules), where);
}
MatcherPtr Engine::OnFullMatch(std::string text, std::vector<Rule> rules, Loc where) {
  return make("message", FullMatchRule({std::move(text)}), std::move(rules), where);
}
MatcherPtr Engine::OnPrefixGroup(std::vector<std::string> prefixes, std::vector<Rule> rules,
                                 Loc where) {
  return make("message", PrefixRule(std::move(prefixes)), std::move(rules), where);
}
MatcherPtr Engine::OnSuffixGroup(std::vector<std::string> suffixes, std::vector<Rule> rules,
                                 Loc where) {
  return make("message", SuffixRule(std::move(suffixes)), std::move(rules), where);
}
MatcherPtr Engine::OnCommandGroup(std::vector<std::string> commands, std::vector<Rule> rules,
                                  Loc where) {
  return make("message", CommandRule(std::move(commands)), std::move(rules), where);
}
MatcherPtr Engine::OnKeywordGroup(std::vector<std::string> keywords, std::vector<Rule> rules,
                                  Loc where) {
  return make("message", KeywordRule(std::move(keywords)), std::move(rules), where);
}
MatcherPtr Engine::OnFullMatchGroup(std::vector<std::string> texts, std::vector<Rule> rules,
                                    Loc where) {
  return make("message", FullMatchRule(std::move(texts)), std::move(rules), where);
}

Engine& DefaultEngine() {
  static Engine* engine = new Engine;  // never destroyed: tasks outlive exit
  return *engine;
}

MatcherPtr On(std::string type, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().On(std::move(type), std::move(rules), where);
}
MatcherPtr OnMessage(std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnMessage(std::move(rules), where);
}
MatcherPtr OnNotice(std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnNotice(std::move(rules), where);
}
MatcherPtr OnRequest(std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnRequest(std::move(rules), where);
}
MatcherPtr OnMetaEvent(std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnMetaEvent(std::move(rules), where);
}
MatcherPtr OnPrefix(std::string prefix, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnPrefix(std::move(prefix), std::move(rules), where);
}
MatcherPtr OnSuffix(std::string suffix, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnSuffix(std::move(suffix), std::move(rules), where);
}
MatcherPtr OnCommand(std::string command, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnCommand(std::move(command), std::move(rules), where);
}
MatcherPtr OnRegex(std::string pattern, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnRegex(std::move(pattern), std::move(rules), where);
}
MatcherPtr OnKeyword(std::string keyword, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnKeyword(std::move(keyword), std::move(rules), where);
}
MatcherPtr OnFullMatch(std::string text, std::vector<Rule> rules, std::source_location where) {
  return DefaultEngine().OnFullMatch(std::move(text), std::move(rules), where);
}
MatcherPtr OnPrefixGroup(std::vector<std::string> prefixes, std::vector<Rule> rules,
                         std::source_location where) {
  return DefaultEngine().OnPrefixGroup(std::move(prefixes), std::move(rules), where);
}
MatcherPtr OnSuffixGroup(std::vector<std::string> suffixes, std::vector<Rule> rules,
                         std::source_location where) {
  return DefaultEngine().OnSuffixGroup(std::move(suffixes), std::move(rules), where);
}
MatcherPtr OnCommandGroup(std::vector<std::string> commands, std::vector<Rule> rules,
                          std::source_location where) {
  return DefaultEngine().OnCommandGroup(std::move(commands), std::move(rules), where);
}
MatcherPtr OnKeywordGroup(std::vector<std::string> keywords, std::vector<Rule> rules,
                          std::source_location where) {
  return DefaultEngine().OnKeywordGroup(std::move(keywords), std::move(rules), where);
}
MatcherPtr OnFullMatchGroup(std::vector<std::string> texts, std::vector<Rule> rules,
                            std::source_location where) {
  return DefaultEngine().OnFullMatchGroup(std::move(texts), std::move(rules), where);
}

}  // namespace vantle
