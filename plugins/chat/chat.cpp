#include "plugins/chat/chat.h"

#include "vantle/plugin.h"

namespace chat {

void Register(vantle::Engine& engine, const Options& options) {
  RegisterReactions(engine, options);
  RegisterLearn(engine, options);
}

}  // namespace chat

VANTLE_PLUGIN(chat) {
  return {
      .Name = "chat",
      .Parts = {{.Name = chat::kPart, .Help = "学习的问答, 叫名字, 戳一戳和空调", .Listed = 200}},
      .Register = [](vantle::Engine& e, const vantle::settings::Sections&) { chat::Register(e); }};
}
