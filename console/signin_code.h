// The chat command that gives a super user a one-time code for the
// console's sign-in: what the owner has and a guesser on the same address
// lacks.
#pragma once

#include "vantle/engine.h"

namespace vantle::console {

// The text a super user sends the bot in a private chat.
inline constexpr char kSignInCodeCommand[] = "控制台登录码";

// Adds the command to engine; only while the console is on. Before the
// loop runs.
void AddSignInCodeCommand(Engine& engine);

}  // namespace vantle::console
