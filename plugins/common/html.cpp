#include "plugins/common/html.h"

#include <dlfcn.h>

#include <type_traits>

#include "vantle/log.h"

namespace html {
namespace {

const Lib* open() {
  void* handle = dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    vantle::log::Error("html: cannot load libxml2: {}", why != nullptr ? why : "unknown");
    return nullptr;
  }
  auto lib = std::make_unique<Lib>();
  bool found = true;
  auto load = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (fn == nullptr) {
      vantle::log::Error("html: libxml2 has no {}", name);
      found = false;
    }
  };
  decltype(&::xmlInitParser) init = nullptr;
  load(init, "xmlInitParser");
  load(lib->ReadMemory, "htmlReadMemory");
  load(lib->FreeDoc, "xmlFreeDoc");
  load(lib->NewContext, "xmlXPathNewContext");
  load(lib->FreeContext, "xmlXPathFreeContext");
  load(lib->Eval, "xmlXPathEvalExpression");
  load(lib->FreeObject, "xmlXPathFreeObject");
  load(lib->NodeContent, "xmlNodeGetContent");
  load(lib->GetProp, "xmlGetProp");
  load(lib->Root, "xmlDocGetRootElement");
  load(lib->FreeFunc, "xmlFree");
  if (!found) return nullptr;
  init();                // the parser's global tables, once, before threads use it
  return lib.release();  // kept for the life of the process
}

}  // namespace

const Lib* Load() {
  static const Lib* lib = open();  // whichever thread gets here first
  return lib;
}

}  // namespace html
