// The [console] settings: where the console listens, its password and its
// certificate. Kept apart from the server so that what only reads the
// settings does not build it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vantle/settings.h"

namespace vantle::console {

struct Options {
  // "address:port" ("127.0.0.1:8080", "[::1]:8080", "192.168.1.5:8080");
  // empty keeps the console off.
  std::string Listen;
  std::string Password;
  std::string CertFile;
  std::string KeyFile;
  // The address of a reverse proxy in front of the console, whose
  // X-Forwarded-For names the client; empty believes that header from no one.
  std::string TrustedProxy;
  // Given by the program: stops the bot in order and starts it again with
  // the same arguments, so that saved settings take effect. Empty: the
  // settings page offers no restart.
  std::function<void()> Restart;
  // Where the hashes of the browsers' device tokens are kept across
  // restarts; empty keeps them in memory only. Not a setting: OptionsFrom
  // gives the bot's own place under data/.
  std::string DevicesFile;
};

inline constexpr char kDevicesFile[] = "data/console/devices.json";

settings::Section Settings();
Options OptionsFrom(const settings::Values& values);

// The address and port of a listen text; nullopt when it does not parse.
struct Endpoint {
  std::string Address;
  unsigned short Port = 0;
  bool Loopback = false;
};
std::optional<Endpoint> ParseListen(const std::string& listen);

// One line saying why the options cannot be used (an address that does not
// parse, a password missing for an address other than loopback, half a
// certificate); nullopt when they can. Never holds the password.
std::optional<std::string> Check(const Options& options);

}  // namespace vantle::console
