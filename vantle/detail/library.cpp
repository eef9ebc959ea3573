/*
 * Wraps dlopen and dlsym for OpenLibrary, logging a failure under the caller's name and returning
 * null.
 */
#include "vantle/detail/library.h"

#include <dlfcn.h>

#include "vantle/log.h"

namespace vantle::detail {

void* OpenLibraryFile(const char* file, std::string_view who) {
  // RTLD_NOW binds every function here, so an unresolved one fails this call, not a later use.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, since dlerror clears its message.
    const char* why = dlerror();
    log::Error("{}: cannot load {}: {}", who, file, why != nullptr ? why : "unknown");
  }
  return handle;
}

void* LibrarySymbol(void* handle, const char* file, const char* name, std::string_view who) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) log::Error("{}: {} has no {}", who, file, name);
  return symbol;
}

}  // namespace vantle::detail
