#include "plugins/common/html.h"

#include "vantle/plugin.h"

namespace html {
namespace {

const Lib* open() {
  std::unique_ptr<Lib> lib = vantle::OpenLibrary<Lib>("libxml2.so.2", "html");
  if (!lib) return nullptr;
  lib->Init();           // the parser's global tables, once, before threads use it
  return lib.release();  // kept for the life of the process
}

}  // namespace

const Lib* Load() {
  static const Lib* lib = open();  // whichever thread gets here first
  return lib;
}

}  // namespace html
