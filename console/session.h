// Who is signed in to the console, and the slowing of failed sign-ins. Used
// on the loop only; every call is handed the time, so tests move it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::console {

using Clock = std::chrono::steady_clock;

// A hex text of n random bytes from the kernel's source.
std::string RandomToken(std::size_t n = 16);
// n decimal digits from the same source, each of the ten equally likely.
std::string RandomDigits(std::size_t n);

struct Session {
  std::string Csrf;
  Clock::time_point LastUsed;
};

class Sessions {
 public:
  Sessions(std::size_t most = 32, Clock::duration idle = std::chrono::hours(12))
      : most_(most), idle_(idle) {}

  // A new session; the least recently used goes when there are too many.
  // Returns its id (the cookie's value).
  std::string Open(Clock::time_point now);
  // The live session of id, its use noted; nullptr when there is none or it
  // expired.
  const Session* Find(std::string_view id, Clock::time_point now);
  // Whether id names a live session; its use is not noted.
  bool Live(std::string_view id, Clock::time_point now) const;
  void Close(std::string_view id) { sessions_.erase(std::string(id)); }
  std::size_t Size() const { return sessions_.size(); }

 private:
  std::size_t most_;
  Clock::duration idle_;
  std::map<std::string, Session, std::less<>> sessions_;
};

// The slowing of failed sign-ins (the reasoning is in
// docs/console-security.md). Three parts:
// - per client address: past kFree failures each next attempt must wait a
//   delay that doubles with every failure (up to kLongest), and an attempt
//   before it is refused unheard. Only a successful sign-in from the address
//   clears its count. The table is bounded: when full, the entry idle
//   longest among those not slowed goes; a slowed one is never pushed out.
// - every address together: at most kPerMinute wrong passwords are heard in
//   any minute, so many addresses do not multiply the rate; past that,
//   attempts are refused unheard until the minute frees one.
// - devices: a successful sign-in hands the browser a device token. An
//   attempt that carries a live one is heard at once whatever its address or
//   the others' failures did; after kDeviceFree wrong passwords with it the
//   token is forgotten and its attempts are slowed as any other. Only the
//   SHA-256 of each token is kept, so the list can be saved as it is.
class Throttle {
 public:
  static constexpr int kFree = 3;
  static constexpr Clock::duration kFirst = std::chrono::seconds(1);
  static constexpr Clock::duration kLongest = std::chrono::minutes(15);
  static constexpr std::size_t kPerMinute = 30;
  static constexpr int kDeviceFree = 3;

  explicit Throttle(std::size_t most = 256, std::size_t devices = 64)
      : most_(most), mostDevices_(devices) {}

  // How long an attempt from address, with device (the browser's token;
  // empty for none), must still wait; zero when it may be heard now.
  Clock::duration Wait(const std::string& address, std::string_view device,
                       Clock::time_point now) const;
  void Failed(const std::string& address, std::string_view device, Clock::time_point now);
  // A right password: clears the address's count and returns the device
  // token for the browser (its own again when it had a live one).
  std::string Succeeded(const std::string& address, std::string_view device, Clock::time_point now);

  std::size_t Size() const { return entries_.size(); }
  std::size_t Devices() const { return devices_.size(); }
  bool KnownDevice(std::string_view device) const;

  // The hash a device token is known by (upper-case hex of its SHA-256);
  // empty when it cannot be made.
  static std::string DeviceHash(std::string_view device);
  // The known devices, for a save, and one read back from it (beyond the
  // bound, the one used longest ago goes).
  struct KeptDevice {
    std::string Hash;
    Clock::time_point LastUsed;
  };
  std::vector<KeptDevice> KeptDevices() const;
  void Keep(std::string hash, Clock::time_point lastUsed);
  // Bumped whenever a device is added, used again or forgotten: what a save
  // follows.
  std::uint64_t DeviceChanges() const { return deviceChanges_; }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point allowed;
  };
  struct Device {
    int failures = 0;
    Clock::time_point last;
  };
  Clock::duration globalWait(Clock::time_point now) const;

  void makeDeviceRoom();

  std::size_t most_;
  std::size_t mostDevices_;
  std::map<std::string, Entry, std::less<>> entries_;
  // By the hash of the token.
  std::map<std::string, Device, std::less<>> devices_;
  std::uint64_t deviceChanges_ = 0;
  // The times of the wrong passwords heard in the last minute, oldest first.
  std::deque<Clock::time_point> recent_;
};

// The one-time sign-in codes a super user asks for in a private chat. A
// sign-in that carries one the server holds is heard at once, like one with
// a device token. Each is used up by the one attempt that carries it,
// right password or wrong; at most kMost are outstanding (the newest pushes
// the oldest out), each for kLife.
class SignInCodes {
 public:
  static constexpr std::size_t kMost = 3;
  static constexpr Clock::duration kLife = std::chrono::minutes(10);
  static constexpr std::size_t kDigits = 8;

  std::string Issue(Clock::time_point now);
  // Whether code is one outstanding and live; it is used up either way.
  bool Take(std::string_view code, Clock::time_point now);
  std::size_t Size() const { return codes_.size(); }

 private:
  void dropExpired(Clock::time_point now);
  struct Code {
    std::string text;
    Clock::time_point issued;
  };
  // Oldest first.
  std::deque<Code> codes_;
};

}  // namespace vantle::console
