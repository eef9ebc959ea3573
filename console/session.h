// Who is signed in to the console, and the slowing of failed sign-ins. Used
// on the loop only; every call is handed the time, so tests move it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::console {

using Clock = std::chrono::steady_clock;

// A hex text of n random bytes from the kernel's source.
std::string RandomToken(std::size_t n = 16);

// Equal texts, in a time that does not tell where they first differ.
bool SameSecret(std::string_view a, std::string_view b);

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
  void Close(std::string_view id) { sessions_.erase(std::string(id)); }
  std::size_t Size() const { return sessions_.size(); }

 private:
  std::size_t most_;
  Clock::duration idle_;
  std::map<std::string, Session, std::less<>> sessions_;
};

// Failed sign-ins per client address: past kFree failures each next attempt
// must wait a delay that doubles with every failure (up to kLongest), and an
// attempt before it is refused unheard. The table is bounded: when full the
// entry idle longest goes.
class Throttle {
 public:
  static constexpr int kFree = 3;
  static constexpr Clock::duration kFirst = std::chrono::seconds(1);
  static constexpr Clock::duration kLongest = std::chrono::minutes(15);

  explicit Throttle(std::size_t most = 256) : most_(most) {}

  // How long the address must still wait; zero when it may try now.
  Clock::duration Wait(const std::string& address, Clock::time_point now) const;
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address) { entries_.erase(address); }
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point allowed;
  };
  std::size_t most_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vantle::console
