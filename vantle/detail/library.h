// Opening a library by name and reading its symbols, for OpenLibrary
// (vantle/library.h).
#pragma once

#include <string_view>

namespace vantle::detail {

// The library's handle, kept open for the life of the process; null, logged
// under who, when it cannot be opened.
void* OpenLibraryFile(const char* file, std::string_view who);
// The symbol's address; null, logged under who, when the library has none.
void* LibrarySymbol(void* handle, const char* file, const char* name, std::string_view who);

}  // namespace vantle::detail
