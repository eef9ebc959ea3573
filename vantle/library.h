// Libraries opened by name at their first use rather than linked, for those
// that most of the bot's life does without. A library is a table of the
// functions (or variables) used, whose Each(f) calls f(entry, "symbol") for
// every entry.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include "vantle/detail/library.h"

namespace vantle {

// The table of file with every entry filled; null when the library or one of
// its names is missing, which is logged under who.
template <class Table>
std::unique_ptr<Table> OpenLibrary(const char* file, std::string_view who) {
  void* handle = detail::OpenLibraryFile(file, who);
  if (handle == nullptr) return nullptr;
  auto table = std::make_unique<Table>();
  bool found = true;
  table->Each([&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        detail::LibrarySymbol(handle, file, name, who));
    if (entry == nullptr) found = false;
  });
  if (!found) return nullptr;
  return table;
}

}  // namespace vantle
