#include "app/app.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/module.h"
#include "console/options.h"
#include "plugins/control/control.h"
#include "plugins/list.h"
#include "vantle/async.h"
#include "vantle/bot.h"
#include "vantle/detail/limits.h"
#include "vantle/driver/server.h"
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

// Set by the console's restart before it sends the process SIGTERM: the
// stop then ends in the program started again instead of status 0.
std::atomic<bool> restartAsked{false};
// The program's file and arguments as it was started, for the restart. The
// file by its path: after an upgrade that replaced it, the new program runs
// with the console module it was built with.
std::string startFile;
std::vector<char*> startArguments;

void askRestart() {
  restartAsked = true;
  ::kill(::getpid(), SIGTERM);
}

// The descriptors the program holds (its listening sockets among them)
// would stay open in the program started again, which then could not
// listen on its ports: each is closed at the exec.
void closeOnExec() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
    return;
  }
  for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The same program with the same arguments and environment, in this
// process (its id stays, so a service manager sees it still running).
[[noreturn]] void restartProgram() {
  closeOnExec();
  ::execv(startFile.empty() ? "/proc/self/exe" : startFile.c_str(), startArguments.data());
  log::Error("cannot restart: {}", std::strerror(errno));
  log::Flush();
  std::_Exit(1);
}

// An orderly stop on SIGTERM or SIGINT: no new events, the running ones
// finish (within the grace), a close frame to the OneBot side, status 0.
// Each connection's orderly end, given the time left of the grace.
using Shutdowns = std::vector<std::function<void(std::chrono::milliseconds)>>;

void startStopThread(sigset_t signals, Shutdowns shutdowns) {
  std::thread([signals, shutdowns = std::move(shutdowns)] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    // The console said why already.
    const bool restart = restartAsked.load();
    if (!restart) log::Info("stopping on {}", strsignal(sig));
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (const auto& shutdown : shutdowns) {
      shutdown(std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())));
    }
    log::Flush();
    std::fflush(nullptr);
    if (restart) restartProgram();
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
  for (const PluginInfo& plugin : plugins::All()) plugin.Register(engine, settings);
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
  if (auto error = CheckStart(settings)) {
    log::Error("{}", *error);
    return 2;
  }
  const LogOptions logging = LogOptionsFrom(settings.Of("log"));
  log::SetThreshold(log::LevelNamed(logging.Level).value_or(log::Level::kDebug));
  // A listener that cannot be opened, or that anyone could reach without a
  // token, is a settings error: found before anything starts.
  const OneBotOptions oneBot = OneBotOptionsFrom(settings.Of("onebot"));
  std::shared_ptr<driver::WSServer> server;
  if (!oneBot.Listen.empty()) {
    auto endpoint = console::ParseListen(oneBot.Listen);  // checked with the settings
    driver::WSServerOptions options;
    options.Host = endpoint->Address;
    options.Port = endpoint->Port;
    options.AccessToken = oneBot.AccessToken;
    options.Idle = oneBot.IdleTimeout;
    server = std::make_shared<driver::WSServer>(std::move(options));
    if (auto error = server->Bind()) {
      log::Error("{}", *error);
      return 2;
    }
  }
  detail::SetEngineLimits(detail::EngineLimitsFrom(settings.Of("engine")));
  net::Configure(net::OptionsFrom(settings.Of("http")));
  // Before anything connects: a console that cannot start is a settings
  // error.
  std::error_code noFile;
  startFile = std::filesystem::read_symlink("/proc/self/exe", noFile).string();
  startArguments.assign(argv, argv + argc);
  startArguments.push_back(nullptr);
  if (auto options = console::OptionsFrom(settings.Of("console")); !options.Listen.empty()) {
    options.Restart = askRestart;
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
  SetMediaOptions(
      MediaOptions{MediaModeNamed(oneBot.Media).value_or(MediaMode::kAuto), oneBot.MediaLimit});
  driver::WSClientTimeouts timeouts;
  timeouts.Idle = oneBot.IdleTimeout;
  Shutdowns shutdowns;
  if (server) {
    log::Info("反向Websocket: 在 {} 等待连接", oneBot.Listen);
    config.Driver.push_back(server);
    shutdowns.push_back([server](std::chrono::milliseconds grace) { server->Shutdown(grace); });
  }
  for (const std::string& url : oneBot.Urls) {
    auto client = std::make_shared<driver::WSClient>(url, oneBot.AccessToken, timeouts);
    config.Driver.push_back(client);
    shutdowns.push_back([client](std::chrono::milliseconds grace) { client->Shutdown(grace); });
  }
  startStopThread(stopSignals, std::move(shutdowns));
  Run(std::move(config));
  RegisterHelp();
  // The loop runs the connections, the dispatch and the handlers for good.
  loop::Run();
  return 0;
}

}  // namespace vantle::app
