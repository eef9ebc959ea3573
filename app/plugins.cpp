// The plugin list. A plugin with settings declares its section beside its
// Register and builds its options from the section's values; adding one here
// (and to plugins/CMakeLists.txt) is all the program needs.
#include "app/settings.h"
#include "plugins/chat/chat.h"
#include "plugins/control/control.h"
#include "plugins/github/github.h"
#include "plugins/manager/manager.h"
#include "plugins/mepo/mepo.h"
#include "plugins/music/music.h"
#include "plugins/picsearcher/picsearcher.h"
#include "plugins/pixiv/pixiv.h"
#include "plugins/randimg/randimg.h"
#include "plugins/shindan/shindan.h"
#include "plugins/tangtang/tangtang.h"
#include "plugins/timer/timer.h"

namespace vantle::app {

const std::vector<Plugin>& Plugins() {
  static const std::vector<Plugin> list = {
      // The switches of the others: no part itself, so never off.
      {"switches", control::Settings,
       [](Engine& e, const settings::Values& v) { control::Register(e, control::OptionsFrom(v)); }},
      {"mepo", mepo::Settings,
       [](Engine& e, const settings::Values& v) { mepo::Register(e, mepo::OptionsFrom(v)); }},
      {"chat", nullptr, [](Engine& e, const settings::Values&) { chat::Register(e); }},
      {"tangtang", nullptr, [](Engine& e, const settings::Values&) { tangtang::Register(e); }},
      {"github", github::Settings,
       [](Engine& e, const settings::Values& v) { github::Register(e, github::OptionsFrom(v)); }},
      // The group manager sets reminders in chat: the timer module starts
      // first and is handed to it.
      {"manager", nullptr,
       [](Engine& e, const settings::Values&) {
         auto timers = timer::Module::Make();
         timers->Start();
         manager::Register(e, timers);
       }},
      {"music", music::Settings,
       [](Engine& e, const settings::Values& v) { music::Register(e, music::OptionsFrom(v)); }},
      // The picture search also reads [pixiv]: it registers the pixiv lookup,
      // and checks its own hits through the same endpoint.
      {"picsearcher", nullptr, nullptr,
       [] {
         return std::vector{picsearcher::Settings(), pixiv::Settings()};
       },
       [](Engine& e, const Settings& s) {
         picsearcher::Register(e, picsearcher::OptionsFrom(s.Of("image_search"), s.Of("pixiv")));
       }},
      {"random_image", randimg::Settings,
       [](Engine& e, const settings::Values& v) { randimg::Register(e, randimg::OptionsFrom(v)); }},
      {"shindan", shindan::Settings,
       [](Engine& e, const settings::Values& v) { shindan::Register(e, shindan::OptionsFrom(v)); }},
  };
  return list;
}

}  // namespace vantle::app
