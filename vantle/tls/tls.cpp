/*
 * Tries candidate paths in order until one yields a module table for this build's version,
 * gathering the reasons for each failure into one log line.
 */
#include "vantle/tls/tls.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vantle/log.h"

namespace vantle::tls {
namespace {

constexpr char kModuleFile[] = "vantle_tls.so";

std::vector<std::filesystem::path> modulePlaces() {
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back(self.parent_path() / kModuleFile);
    // Normalising folds ".." textually, so /opt/v/bin/../lib becomes /opt/v/lib and the comparison
    // below can spot the installed path as a duplicate.
    places.push_back(
        (self.parent_path() / VANTLE_TLS_MODULE_RELATIVE / kModuleFile).lexically_normal());
  }
  std::filesystem::path installed = std::filesystem::path(VANTLE_TLS_MODULE_DIR) / kModuleFile;
  if (std::find(places.begin(), places.end(), installed) == places.end()) {
    places.push_back(installed);
  }
  return places;
}

const Module* openModule() {
  std::string why;
  for (const auto& place : modulePlaces()) {
    // RTLD_NOW makes unresolved symbols fail here, where the next place can still be tried, not at
    // a later call.
    void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      why += std::string("; ") + (error != nullptr ? error : place.c_str());
      continue;
    }
    auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle, kModuleEntry));
    if (const Module* module = entry != nullptr ? entry(kModuleVersion) : nullptr) return module;
    // Left open: OpenSSL, started by it, stays loaded in any case.
    why += "; " + place.string() + " is not a TLS module of this build";
  }
  log::Error("tls: cannot load the TLS module{}", why);
  return nullptr;
}

}  // namespace

const Module* Load() {
  // Initialised once even with concurrent first callers; a null result is kept too, so a failed
  // load is never retried.
  static const Module* module = openModule();
  return module;
}

}  // namespace vantle::tls
