// The repository card: ">github" followed by search words answers with a
// short text card about the best hit of the repository search, or with "-p"
// with the repository's social preview picture. Keeps no state.
#pragma once

#include <string>

#include "vantle/plugin.h"

namespace github {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "GitHub";

inline constexpr char kDefaultApiUrl[] = "https://api.github.com";
inline constexpr char kDefaultPreviewUrl[] = "https://opengraph.githubassets.com";

struct Options {
  // The REST API; the search is this followed by "/search/repositories".
  std::string ApiBase = kDefaultApiUrl;
  // The preview pictures; a repository's is this, "/0/" and its full name.
  std::string PreviewBase = kDefaultPreviewUrl;
};

// The [github] section of the settings file.
vantle::settings::Section Settings();
// A final "/" of either address is dropped: the paths bring their own.
Options OptionsFrom(const vantle::settings::Values& values);

void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace github
