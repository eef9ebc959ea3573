// Random pictures: "随机图片" posts an image whose file is the address of a
// service that answers every request with a new picture, with caching off, so
// the OneBot implementation fetches a fresh one for each post. Super users
// change the address until the program stops. One post at a time.
#pragma once

#include <string>

#include "vantle/plugin.h"

namespace randimg {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "随机图片";

inline constexpr char kDefaultUrl[] = "https://picsum.photos/800/600";

struct Options {
  // The address at start.
  std::string Url = kDefaultUrl;
};

// What the address command accepts: at least 4 bytes, beginning with "http".
bool AcceptableUrl(const std::string& url);

// The [random_image] section of the settings file.
vantle::settings::Section Settings();
Options OptionsFrom(const vantle::settings::Values& values);

// Each call has its own address and busy flag.
void Register(vantle::Engine& engine, const Options& options = {});

}  // namespace randimg
