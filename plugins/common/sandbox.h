// Callers that answer the bot's calls inside the process, for chats that
// reach no real account (the console's sandbox).
#pragma once

#include "vantle/plugin.h"

namespace utils {

// What such a caller derives from, so that a plugin can tell its events
// apart: work that outlives the event and later reaches whichever bot is
// connected (a stored reminder) must not be set from there.
class SandboxCaller : public vantle::APICaller {};

// True when the event of ctx came through a sandbox caller.
bool FromSandbox(const vantle::Ctx& ctx);

// The one line a command that would change the real bot's state (a
// setting, a stored file) answers in the sandbox instead.
inline constexpr char kNoSandboxSwitches[] = "沙盒里不能开关功能";
inline constexpr char kNoSandboxImageUrl[] = "沙盒里不能改随机图片网址";
inline constexpr char kNoSandboxTeaching[] = "沙盒里不能教或删除问答";
inline constexpr char kNoSandboxCharacter[] = "沙盒里只能在群里切换角色";

}  // namespace utils
