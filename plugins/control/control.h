// Group control: each group's admins switch the plugins on and off in their
// own group, super users in any group and in every chat at once.
//
//   功能列表              the plugins and their state in this chat
//   关闭功能 点歌 [群号]   off in this group (or the named one: super users)
//   开启功能 点歌 [群号]   on again there
//   全局关闭功能 点歌      off in every group and private chat (super users)
//   全局开启功能 点歌      lifts the global off; each group's switch stays
//
// A plugin off in a chat takes no event there: the dispatcher passes over
// the matchers of its part as if their rules failed. These commands and the
// help menu are no part, so they are never off.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/common/clock.h"
#include "plugins/control/switches.h"
#include "vantle/plugin.h"

namespace control {

inline constexpr char kDefaultPath[] = "data/switches.json";

struct Options {
  std::string Path = kDefaultPath;
  // The setting's text: names separated by spaces, as written.
  std::string Off;
  // Off in every group until its admins turn them on: the names of Off, as
  // the plugins spell them.
  std::vector<std::string> OffByDefault;
  // Names the copy of a file that could not be read.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
};

// The [switches] section of the settings file.
vantle::settings::Section Settings();
Options OptionsFrom(const vantle::settings::Values& values);

// Loads the switches, has the dispatcher ask them for every event and
// registers the commands on engine. The switches of the last call are the
// ones the dispatcher and OffNote read.
std::shared_ptr<Switches> Register(vantle::Engine& engine, const Options& options = {});

// The switches of the last Register, which the dispatcher reads; null
// before it. Never freed.
Switches* Current();

// The help menu's line on the plugins off in the event's chat ("本聊天已关闭:
// 点歌 随机图片"); empty when none is, or before Register.
std::string OffNote(const vantle::Event& event);

}  // namespace control
