#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vantle/bot.h"
#include "vantle/driver/websocket.h"
#include "vantle/engine.h"
#include "vantle/log.h"
#include "vantle/net/http.h"
#include "vantle/rules.h"
#include "vantle/task.h"

namespace vantle::app {
namespace {

constexpr char kVersion[] = "* Version 1.0.3 - 2021-05-02 18:50:40.5489203 +0800 CST";
constexpr char kNotice[] = "* 说明: 通过 OneBot v11 实现收发消息的QQ机器人";
constexpr char kProject[] = "* Project: Vantle (README.md)";

}  // namespace

std::string Banner() {
  std::string out = "\n";
  out += std::string(20, '=') + "[Vantle-Plugin]" + std::string(20, '=') + "\n";
  out += "* OneBot + Vantle\n";
  out += std::string(kVersion) + "\n";
  out += std::string(kNotice) + "\n";
  out += std::string(kProject) + "\n";
  out += std::string(56, '=') + "\n";
  return out;
}

std::string HelpText() {
  return "* OneBot + Vantle \n" + std::string(kVersion) + "\n" + kNotice + " \n" + kProject;
}

void RegisterHelp() {
  OnFullMatchGroup({"help", "/help", ".help", "菜单", "帮助"}, {OnlyToMe})
      ->SetBlock(true)
      ->SetPriority(999)
      ->Handle([](Ctx& ctx) { ctx.SendChain({message::Text(HelpText())}); });
}

void RegisterPlugins(const Settings& settings) {
  // Start-up order; each plugin registers its matchers and owns its state.
  Engine& engine = DefaultEngine();
  const settings::Values none;
  for (const Plugin& plugin : Plugins()) {
    if (plugin.RegisterWith) {
      plugin.RegisterWith(engine, settings);
      continue;
    }
    const std::string section = plugin.Settings ? plugin.Settings().Name : "";
    plugin.Register(engine, section.empty() ? none : settings.Of(section));
  }
}

int Main(int argc, char** argv) {
  Settings settings;
  if (auto error = LoadSettings(SettingsPath(), settings)) {
    log::Error("{}", *error);
    return 2;
  }
  SetTaskLimits(TaskLimitsFrom(settings.Of("engine")));
  net::Configure(net::OptionsFrom(settings.Of("http")));
  RegisterPlugins(settings);

  std::fputs(Banner().c_str(), stdout);
  std::fflush(stdout);

  Config config;
  config.NickName = {"棠棠", "MEPO", "mepo", "梅波", "メポ"};
  config.CommandPrefix = "/";
  for (int i = 1; i < argc; ++i) config.SuperUsers.emplace_back(argv[i]);
  const settings::Values& oneBot = settings.Of("onebot");
  config.Driver.push_back(
      std::make_shared<driver::WSClient>(oneBot.Text("url"), oneBot.Text("access_token")));
  Run(std::move(config));
  RegisterHelp();
  for (;;) pause();
}

}  // namespace vantle::app
