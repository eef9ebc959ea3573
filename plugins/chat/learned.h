// The taught replies as the console reaches them: the same stores and the
// same preparation of a question and an answer as the chat commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugins/chat/qa.h"
#include "vantle/plugin.h"

namespace chat {

struct Learned {
  std::shared_ptr<QA> Chars;   // owner: the character (0 棠棠, 1 MEPO)
  std::shared_ptr<QA> Groups;  // owner: the group
  std::shared_ptr<QA> Users;   // owner: the user
  std::string BotPath;
  std::chrono::milliseconds DownTimeout{0};
};

// The stores of the last RegisterLearn; null before it. Any thread.
std::shared_ptr<const Learned> LearnedStores();

// A pair as the teach command stores it: the question's key (the bot's ats
// as BOT_QQ, CQ brackets literal), the answer (its pictures downloaded, its
// codes taken as typed only from a super user). Error: what the command
// answers after "ERROR: ", and nothing is to be stored.
struct Taught {
  std::string Key;
  std::string Answer;
  std::optional<std::string> Error;
};
vantle::Task<Taught> PrepareTaught(std::string question, std::string answer, int64_t self,
                                   bool superUser, std::string botPath,
                                   std::chrono::milliseconds downTimeout);

// The key the delete command removes for the question as typed.
std::string ForgetKey(std::string question, int64_t self, bool admin);

}  // namespace chat
