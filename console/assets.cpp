/*
 * Serves lookups over the pages compiled into the program: an asset by its exact name, and a
 * Content-Type from a file name's ending.
 */
#include "console/assets.h"

#include <algorithm>

namespace vantle::console {

const Asset* FindAsset(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (auto [ext, type] : kTypes) {
    // The size check keeps the subtraction from wrapping on names shorter than the extension. Case
    // counts, so "A.PNG" gets the fallback type.
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vantle::console
