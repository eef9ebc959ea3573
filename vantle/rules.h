// The rule library: plain rules, run once per event on the loop. They only
// read what their maker captured and write only into the State of the event
// at hand, and only when they accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantle/context.h"

namespace vantle {

// "post_type[/detail_type[/sub_type]]", compared exactly.
Rule Type(std::string type);
// The first text segment of the prepared message begins with a prefix.
// Writes "prefix" and "args".
Rule PrefixRule(std::vector<std::string> prefixes);
// The last text segment ends with a suffix. Writes "suffix" and "args".
Rule SuffixRule(std::vector<std::string> suffixes);
// The first text begins with the command prefix and a command.
// Writes "command" and "args".
Rule CommandRule(std::vector<std::string> commands);
// The pattern (RE2, UTF-8) matches anywhere in the raw message. Writes
// "regex_matched": the match, then each group ("" for one that took no part).
// Throws std::invalid_argument naming the pattern when it does not compile.
Rule RegexRule(const std::string& pattern);
// A keyword occurs in the prepared message's CQ string. Writes "keyword".
Rule KeywordRule(std::vector<std::string> keywords);
// The prepared message's CQ string equals a text. Writes "matched".
Rule FullMatchRule(std::vector<std::string> texts);
// Accepts an event whose user is one of ids.
Rule CheckUser(std::vector<int64_t> ids);

bool OnlyToMe(Ctx& ctx);
bool OnlyGroup(Ctx& ctx);
bool SuperUserPermission(Ctx& ctx);
// Super users, and senders whose role is neither empty nor "member".
bool AdminPermission(Ctx& ctx);

}  // namespace vantle
