#include "console/module.h"

#include <memory>
#include <type_traits>

#include "console/page_routes.h"
#include "console/sandbox.h"
#include "console/server.h"
#include "console/signin_code.h"

extern "C" __attribute__((visibility("default"))) bool vantle_console_module(
    int version, const vantle::console::Options& options, std::string& error) {
  using namespace vantle::console;
  if (version != kModuleVersion) {
    error = "console: the module is not of this build";
    return false;
  }
  AddPageRoutes();
  SetRestart(options.Restart);
  AddSandboxRoutes(std::make_shared<Sandbox>());
  if (auto why = Start(options)) {
    error = *why;
    return false;
  }
  AddSignInCodeCommand(vantle::DefaultEngine());
  return true;
}

// The program calls it through this type.
static_assert(std::is_same_v<decltype(&vantle_console_module), vantle::console::ModuleEntry>);
