#include "vantle/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "vantle/detail/prefilter.h"
#include "vantle/text/text.h"

namespace vantle {
namespace {

const message::Message& prepared(const Ctx& ctx) { return ctx.Event->Message; }

// The plain text of the segments in [from, to).
std::string plainText(const message::Message& msg, std::size_t from, std::size_t to) {
  std::string out;
  // Segments of other types are skipped and the texts are joined with nothing between them. An
  // empty range gives "", as when a one-segment message is asked for [1, 1).
  for (std::size_t i = from; i < to; ++i) {
    if (msg[i].Type == "text") out += msg[i].Data.Value("text");
  }
  return out;
}

// Looks at the very first segment only: a message that opens with another type gives nullptr even
// if text follows. The result points at the stored string and is not a copy.
const std::string* firstText(const Ctx& ctx) {
  const auto& msg = prepared(ctx);
  if (msg.empty() || msg.front().Type != "text") return nullptr;
  return &msg.front().Data.Value("text");
}

// Whether text holds needle anywhere. Candidates are found by the needle's
// last byte: in Chinese text the first byte of a character (what find looks
// for) recurs at nearly every character, its last byte seldom.
bool contains(std::string_view text, std::string_view needle) {
  // Also keeps the subtraction below from wrapping around for a needle of size 0.
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const std::size_t last = needle.size() - 1;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // at is where the needle's last byte may stand. Starting at offset last keeps found - last from
  // falling before the text. For "abc" in "xxcabc" the search starts at 2, hits the c there,
  // rejects "xx", goes on from 3, hits the c at 5 and accepts "ab" before it.
  for (const char* at = begin + last; at < end;) {
    const void* hit = std::memchr(at, needle[last], static_cast<std::size_t>(end - at));
    if (hit == nullptr) return false;
    const char* found = static_cast<const char*>(hit);
    // memchr has already matched the last byte, so only the bytes before it are compared; for a
    // one-byte needle that is none, and the hit alone decides.
    if (std::memcmp(found - last, needle.data(), last) == 0) return true;
    at = found + 1;
  }
  return false;
}

Rule filtered(Rule rule, detail::RuleFilter::Kind kind, std::vector<std::string> texts) {
  detail::RuleFilterAccess::WithFilter(
      rule, std::make_shared<const detail::RuleFilter>(detail::RuleFilter{kind, std::move(texts)}));
  return rule;
}

}  // namespace

Rule Type(std::string type) {
  std::string parts[3];
  int n = 0;
  std::string_view rest = type;
  // Splits at the first two slashes at most, so a third one stays in the last part.
  // "message/group" leaves n at 2, and the sub type is then not compared. "message/" also gives 2,
  // and accepts only an empty detail type.
  while (n < 2) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts[n++] = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts[n++] = std::string(rest);
  struct TypeRule {
    std::string post, detail, sub;
    int count;
    bool operator()(Ctx& ctx) const {
      const auto& e = *ctx.Event;
      if (e.PostType != post) return false;
      if (count >= 2 && e.DetailType != detail) return false;
      if (count >= 3 && e.SubType != sub) return false;
      return true;
    }
  };
  return TypeRule{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), n};
}

Rule PrefixRule(std::vector<std::string> prefixes) {
  // Copied before the lambda's capture moves the original away; the copy goes to the filter.
  std::vector<std::string> told = prefixes;
  Rule rule = [prefixes = std::move(prefixes)](Ctx& ctx) {
    const std::string* t = firstText(ctx);
    if (t == nullptr) return false;
    // The first listed prefix that fits wins, not the longest: with "a" before "ab", the text
    // "abc" gives prefix "a" and args "bc". An empty prefix fits any first text.
    for (const auto& prefix : prefixes) {
      if (!t->starts_with(prefix)) continue;
      std::string_view rest(*t);
      rest.remove_prefix(prefix.size());
      rest = text::TrimLeft(rest);
      const auto& msg = prepared(ctx);
      ctx.State.Set("prefix", prefix);
      // Segment 0 is already in rest, so the later texts are taken from 1 on, and they are
      // appended untrimmed.
      ctx.State.Set("args", std::string(rest) + plainText(msg, 1, msg.size()));
      return true;
    }
    return false;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kPrefix, std::move(told));
}

Rule SuffixRule(std::vector<std::string> suffixes) {
  std::vector<std::string> told = suffixes;
  Rule rule = [suffixes = std::move(suffixes)](Ctx& ctx) {
    const auto& msg = prepared(ctx);
    // Only the final segment counts: a message that ends in another type is refused even if the
    // text before it has the suffix.
    if (msg.empty() || msg.back().Type != "text") return false;
    const std::string& t = msg.back().Data.Value("text");
    for (const auto& suffix : suffixes) {
      if (!t.ends_with(suffix)) continue;
      std::string_view rest(t);
      rest.remove_suffix(suffix.size());
      rest = text::TrimRight(rest);
      ctx.State.Set("suffix", suffix);
      ctx.State.Set("args", std::string(rest) + plainText(msg, 0, msg.size() - 1));
      return true;
    }
    return false;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kSuffix, std::move(told));
}

Rule CommandRule(std::vector<std::string> commands) {
  std::vector<std::string> told = commands;
  Rule rule = [commands = std::move(commands)](Ctx& ctx) {
    const std::string* t = firstText(ctx);
    if (t == nullptr) return false;
    // Read at each match rather than captured, so the commands handed to the filter do not include
    // it.
    const std::string& commandPrefix = RunningConfig().CommandPrefix;
    if (!t->starts_with(commandPrefix)) return false;
    std::string_view r(*t);
    r.remove_prefix(commandPrefix.size());
    // Nothing has to separate a command from its arguments, and the first that fits wins. With
    // command prefix "/" and "help" listed before "helper", "/helper" gives command "help" and
    // args "er"; the longer command has to be listed first to be reached.
    for (const auto& command : commands) {
      if (!r.starts_with(command)) continue;
      std::string_view rest = r.substr(command.size());
      rest = text::TrimLeft(rest);
      const auto& msg = prepared(ctx);
      ctx.State.Set("command", command);
      ctx.State.Set("args", std::string(rest) + plainText(msg, 1, msg.size()));
      return true;
    }
    return false;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kCommand, std::move(told));
}

Rule RegexRule(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // Compiled once, when the rule is made. An RE2 cannot be copied, so the lambda holds it through
  // a shared pointer, and copies of the lambda share the one compiled pattern.
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    throw std::invalid_argument("invalid regular expression \"" + pattern + "\": " + re->error());
  }
  Rule rule = [re](Ctx& ctx) {
    const std::string& text = ctx.Event->RawMessage;
    // Most messages do not match: find that out without captures first,
    // which lets RE2 use its fastest engine.
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return false;
    // One more than the groups, since slot 0 receives the whole match. For "(a)|(b)" on "b", n is
    // 3 and the result is "b", "", "b".
    const int n = re->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(n);
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return false;
    std::vector<std::string> matched;
    matched.reserve(n);
    // The pieces point into the raw message, so they are copied before they go into State. A group
    // that took no part has null data and becomes "".
    for (const auto& g : groups) matched.emplace_back(g.data() ? std::string(g) : std::string());
    ctx.State.Set("regex_matched", std::move(matched));
    return true;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kRegex, {pattern});
}

Rule KeywordRule(std::vector<std::string> keywords) {
  std::vector<std::string> told = keywords;
  Rule rule = [keywords = std::move(keywords)](Ctx& ctx) {
    const std::string& text = ctx.MessageString();
    // List order decides which keyword is reported, not position in the text: "b" listed before
    // "a" gives "b" for "ab". An empty keyword accepts every message.
    for (const auto& keyword : keywords) {
      if (contains(text, keyword)) {
        ctx.State.Set("keyword", keyword);
        return true;
      }
    }
    return false;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kKeyword, std::move(told));
}

Rule FullMatchRule(std::vector<std::string> texts) {
  std::vector<std::string> told = texts;
  Rule rule = [texts = std::move(texts)](Ctx& ctx) {
    const std::string& text = ctx.MessageString();
    // The whole string has to be equal byte for byte, with no trimming; an empty list accepts
    // nothing.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) return false;
    ctx.State.Set("matched", text);
    return true;
  };
  return filtered(std::move(rule), detail::RuleFilter::Kind::kFullMatch, std::move(told));
}

// An empty list refuses everyone. The rule writes no State and carries no filter.
Rule CheckUser(std::vector<int64_t> ids) {
  return [ids = std::move(ids)](Ctx& ctx) {
    return std::find(ids.begin(), ids.end(), ctx.Event->UserID) != ids.end();
  };
}

bool OnlyToMe(Ctx& ctx) { return ctx.Event->IsToMe; }

bool OnlyGroup(Ctx& ctx) {
  // Both fields are needed: an event of another post type is refused even if its detail type is
  // "group".
  return ctx.Event->PostType == "message" && ctx.Event->DetailType == "group";
}

bool SuperUserPermission(Ctx& ctx) {
  const auto& supers = RunningConfig().SuperUsers;
  if (supers.empty()) return false;
  // The configured ids are compared as text, so an entry has to be in plain decimal form: "042"
  // does not equal the "42" made from user 42.
  std::string id = std::to_string(ctx.Event->UserID);
  return std::find(supers.begin(), supers.end(), id) != supers.end();
}

bool AdminPermission(Ctx& ctx) {
  // Tested first, so a super user passes even when the event has no sender; anyone else without
  // one is refused.
  if (SuperUserPermission(ctx)) return true;
  const auto& sender = ctx.Event->Sender;
  return sender && !sender->Role.empty() && sender->Role != "member";
}

}  // namespace vantle
