// The console's pages, compiled into the program (embed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace vantle::console {

struct Asset {
  std::string_view Name;  // its path under console/pages, "index.html"
  std::string_view Data;
  std::string_view ETag;  // quoted, from a hash of Data
};

const std::vector<Asset>& Assets();

// The asset of that name; nullptr when there is none.
const Asset* FindAsset(std::string_view name);

// The Content-Type for a file name, by its extension.
std::string_view ContentType(std::string_view name);

}  // namespace vantle::console
