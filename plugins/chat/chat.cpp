/*
 * Both halves get the same options, reactions before learned replies.
 */
#include "plugins/chat/chat.h"

namespace chat {

void Register(vantle::Engine& engine, const Options& options) {
  RegisterReactions(engine, options);
  RegisterLearn(engine, options);
}

}  // namespace chat
