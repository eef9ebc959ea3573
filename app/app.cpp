#include "app/app.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/module.h"
#include "console/options.h"
#include "plugins/control/control.h"
#include "vantle/async.h"
#include "vantle/bot.h"
#include "vantle/detail/limits.h"
#include "vantle/driver/websocket.h"
#include "vantle/engine.h"
#include "vantle/log.h"
#include "vantle/media.h"
#include "vantle/metrics.h"
#include "vantle/net/http.h"
#include "vantle/rules.h"

namespace vantle::app {
namespace {

constexpr char kVersion[] = "* Version 1.0.3 - 2021-05-02 18:50:40.5489203 +0800 CST";
constexpr char kNotice[] = "* 说明: 通过 OneBot v11 实现收发消息的QQ机器人";
constexpr char kProject[] = "* Project: Vantle (README.md)";
// How long a stop waits for the events under way (a handler's save or its
// last reply).
constexpr std::chrono::seconds kStopGrace{5};

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts
// later, so that only the stop thread receives them, by sigwait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// An orderly stop on SIGTERM or SIGINT: no new events, the running ones
// finish (within the grace), a close frame to the OneBot side, status 0.
void startStopThread(sigset_t signals, std::shared_ptr<driver::WSClient> client) {
  std::thread([signals, client = std::move(client)] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    log::Info("stopping on {}", strsignal(sig));
    client->Shutdown(kStopGrace);
    log::Flush();
    std::fflush(nullptr);
    // Other tasks (reminders, waits) may still run: leaving without static
    // destructors keeps them from meeting destroyed objects. Files are
    // replaced atomically, so nothing needs flushing.
    std::_Exit(0);
  }).detach();
}

// Where the console's module may be: beside the program, where the package
// installs it relative to the program, and where it was installed.
std::vector<std::filesystem::path> consoleModulePlaces() {
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back(self.parent_path() / console::kModuleFile);
    places.push_back((self.parent_path() / VANTLE_CONSOLE_MODULE_RELATIVE / console::kModuleFile)
                         .lexically_normal());
  }
  std::filesystem::path installed =
      std::filesystem::path(VANTLE_CONSOLE_MODULE_DIR) / console::kModuleFile;
  if (std::find(places.begin(), places.end(), installed) == places.end()) {
    places.push_back(installed);
  }
  return places;
}

// Opens the console's module (the first place that has one) and starts the
// console through it; the line saying why when it cannot.
std::optional<std::string> startConsole(const console::Options& options) {
  std::vector<std::filesystem::path> places = consoleModulePlaces();
  std::filesystem::path place = places.back();
  for (const auto& p : places) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      place = p;
      break;
    }
  }
  // Left open for the life of the process. Its names stay its own; what it
  // uses of the program binds to the program's one copy.
  // dlerror's text mostly starts with the path, which the line names once.
  auto failed = [&](const char* error, std::string_view otherwise) {
    std::string_view why = error != nullptr ? error : otherwise;
    if (const std::string prefix = place.string() + ": "; why.starts_with(prefix)) {
      why.remove_prefix(prefix.size());
    }
    return "console: cannot load " + place.string() + ": " + std::string(why);
  };
  void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(dlerror(), "unknown error");
  dlerror();
  auto entry = reinterpret_cast<console::ModuleEntry>(dlsym(handle, console::kModuleEntry));
  if (entry == nullptr) return failed(dlerror(), "it has no console entry");
  std::string error;
  if (!entry(console::kModuleVersion, options, error)) return error;
  return std::nullopt;
}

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
      ->Handle([](Ctx& ctx) -> Task<void> {
        std::string text = HelpText();
        if (std::string off = control::OffNote(*ctx.Event); !off.empty()) text += "\n" + off;
        co_await ctx.SendChain(message::Text(text));
      });
}

void RegisterPlugins(const Settings& settings) {
  // Start-up order; each plugin registers its matchers and owns its state.
  Engine& engine = DefaultEngine();
  for (const Plugin& plugin : Plugins()) plugin.Register(engine, settings);
}

int Main(int argc, char** argv) {
  // Past a file-size limit (a quota, a container's limit) a write then fails
  // with EFBIG and the save is refused as on a full disk, where the signal's
  // default would end the process and leave its temporary file behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
  sigset_t stopSignals = blockStopSignals();
  Settings settings;
  if (auto error = LoadSettings(SettingsPath(), settings)) {
    log::Error("{}", *error);
    return 2;
  }
  SetEngineLimits(EngineLimitsFrom(settings.Of("engine")));
  net::Configure(net::OptionsFrom(settings.Of("http")));
  // Before anything connects: a console that cannot start is a settings
  // error.
  if (auto options = console::OptionsFrom(settings.Of("console")); !options.Listen.empty()) {
    if (auto error = startConsole(options)) {
      log::Error("{}", *error);
      return 2;
    }
  }
  RegisterPlugins(settings);

  std::fputs(Banner().c_str(), stdout);
  std::fflush(stdout);
  // The status shows the number and date, not the banner's decoration.
  metrics::SetVersion(std::string_view(kVersion).substr(std::string_view("* Version ").size()));

  Config config;
  config.NickName = {"棠棠", "MEPO", "mepo", "梅波", "メポ"};
  config.CommandPrefix = "/";
  for (int i = 1; i < argc; ++i) config.SuperUsers.emplace_back(argv[i]);
  const OneBotOptions oneBot = OneBotOptionsFrom(settings.Of("onebot"));
  SetMediaOptions(MediaOptions{MediaModeNamed(oneBot.Media).value_or(MediaMode::kAuto),
                               oneBot.MediaLimit});
  driver::WSClientTimeouts timeouts;
  timeouts.Idle = oneBot.IdleTimeout;
  auto client = std::make_shared<driver::WSClient>(oneBot.Url, oneBot.AccessToken, timeouts);
  config.Driver.push_back(client);
  startStopThread(stopSignals, client);
  Run(std::move(config));
  RegisterHelp();
  // The loop runs the connections, the dispatch and the handlers for good.
  loop::Run();
  return 0;
}

}  // namespace vantle::app
