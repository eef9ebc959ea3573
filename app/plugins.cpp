// The plugin list. A plugin with settings declares its section beside its
// Register, in one declaration per key that also gives its options from the
// section's values; adding one here (and to plugins/CMakeLists.txt) is all
// the program needs.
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
namespace {

// A plugin whose options are its own section's values.
template <class Options>
Plugin withSection(std::string name, settings::Section (*declare)(),
                   Options (*from)(const settings::Values&),
                   void (*registerWith)(Engine&, const Options&)) {
  settings::Section section = declare();
  std::string key = section.Name;
  return {std::move(name),
          {std::move(section)},
          [key = std::move(key), from, registerWith](Engine& e, const Settings& s) {
            registerWith(e, from(s.Of(key)));
          }};
}

}  // namespace

const std::vector<Plugin>& Plugins() {
  static const std::vector<Plugin> list = {
      // The switches of the others: no part itself, so never off.
      {"switches",
       {control::Settings()},
       [](Engine& e, const Settings& s) {
         control::Register(e, control::OptionsFrom(s.Of("switches")));
       }},
      withSection("mepo", mepo::Settings, mepo::OptionsFrom, mepo::Register),
      {"chat", {}, [](Engine& e, const Settings&) { chat::Register(e); }},
      {"tangtang", {}, [](Engine& e, const Settings&) { tangtang::Register(e); }},
      withSection("github", github::Settings, github::OptionsFrom, github::Register),
      // The group manager sets reminders in chat: the timer module starts
      // first and is handed to it.
      {"manager",
       {},
       [](Engine& e, const Settings&) {
         auto timers = timer::Module::Make();
         timers->Start();
         manager::Register(e, timers);
       }},
      withSection("music", music::Settings, music::OptionsFrom, music::Register),
      // The picture search also reads [pixiv]: it registers the pixiv lookup,
      // and checks its own hits through the same endpoint.
      {"picsearcher",
       {picsearcher::Settings(), pixiv::Settings()},
       [](Engine& e, const Settings& s) {
         picsearcher::Register(e, picsearcher::OptionsFrom(s.Of("image_search"), s.Of("pixiv")));
       }},
      withSection("random_image", randimg::Settings, randimg::OptionsFrom, randimg::Register),
      withSection("shindan", shindan::Settings, shindan::OptionsFrom, shindan::Register),
  };
  return list;
}

}  // namespace vantle::app
