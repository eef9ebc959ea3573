// The fortune: a message that begins with one of three keywords asks the
// diagnosis site for the text tied to that keyword, for the display name of
// the sender or of the member mentioned, and replies with the result. The
// date is appended to the name sent and removed from the result. Each user
// may ask 5 times in a row, then once per 5 minutes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/common/clock.h"
#include "vantle/plugin.h"

namespace shindan {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "诊断";

inline constexpr char kDefaultBaseUrl[] = "https://shindanmaker.com/";

struct Options {
  // The diagnoses; a request goes to this followed by the diagnosis id.
  std::string BaseUrl = kDefaultBaseUrl;
  // The site's form token and the cookie it was issued with. Secrets: never
  // logged or shown. Empty, the command answers that the setting is missing.
  std::string Token;
  std::string Cookie;
  // The local date appended to the name.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  // The limiter's clock.
  ttl::NowFunc Now = ttl::SteadyNow;
};

// Keyword to diagnosis id.
using Table = std::vector<std::pair<std::string, std::string>>;
// 异世界转生, 卖萌 and 今天是什么少女.
const Table& FortuneTable();

// Passes when the raw message begins with a keyword of table: sets "key" to
// it and "trim_key" to the raw text after it.
vantle::Rule HasTableKey(Table table);
// Passes once "trim_key" is set and sets "name": the nickname, card or title
// of the sender (nothing after the keyword) or of the member mentioned first,
// else the text after the keyword; at most 20 characters. One
// get_group_member_info call per message: a waiting rule, the walk of the
// event waits for the answer without holding a thread.
vantle::Rule GetName();

// The [shindan] section of the settings file.
vantle::settings::Section Settings();
// A missing final "/" of the base address is added.
Options OptionsFrom(const vantle::settings::Values& values);

void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace shindan
