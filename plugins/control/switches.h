// Which plugins are off in which chat, kept in one file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/clock.h"

namespace control {

// A plugin's state in one chat, and why.
enum class State {
  kOn,
  kOffHere,        // its group turned it off
  kOffByDefault,   // off in every group unless the group turns it on
  kOffEverywhere,  // a super user turned it off in every chat
};

// The switches of every chat. A global off wins over a group's on; the
// defaults hold for groups without a switch of their own; private chats
// follow the global switches alone. Safe for concurrent use: readers (one
// per event) never wait for a save.
class Switches {
 public:
  // names: the plugins that can be switched; offByDefault: those off in
  // every group until the group turns them on; clock: names a file kept
  // aside.
  Switches(std::string path, std::vector<std::string> names, std::vector<std::string> offByDefault,
           std::shared_ptr<utils::Clock> clock = nullptr);

  // Reads the file; a missing one means nothing is switched. A file that
  // cannot be read or decoded is logged and kept aside before the first
  // save, which would replace it.
  void Load();

  const std::vector<std::string>& Names() const { return names_; }
  // The groups with a switch of their own, ascending. Waits for a save
  // under way.
  std::vector<int64_t> Groups() const;
  bool Known(std::string_view name) const;

  // group 0 is a private chat.
  State Of(int64_t group, std::string_view name) const;
  // The Engine::PartBit bits of the plugins off in the chat; 0 at the cost
  // of one atomic read while nothing is off anywhere.
  std::uint64_t OffBits(int64_t group) const;

  // Turns a known plugin on or off in one group, or in every chat. On a
  // save failure nothing changes and the user's text of the failure is
  // returned.
  std::optional<std::string> SetGroup(int64_t group, const std::string& name, bool on);
  std::optional<std::string> SetGlobal(const std::string& name, bool on);

 private:
  // What is stored: every group's own switches (by name, true for on) and
  // the plugins off everywhere. Names no longer known are kept as they are.
  struct Data {
    std::map<int64_t, std::map<std::string, bool>> groups;
    std::set<std::string> globalOff;
  };
  // Data as the dispatcher reads it.
  struct Bits {
    std::uint64_t globalOff = 0;
    std::uint64_t defaultOff = 0;
    std::map<int64_t, std::pair<std::uint64_t, std::uint64_t>> groups;  // off, on
  };

  std::uint64_t bitOf(std::string_view name) const;
  Bits bitsOf(const Data& d) const;
  // Saves d and, once saved, makes it the state. Called under writeMu_.
  std::optional<std::string> commit(Data d);

  const std::string path_;
  const std::vector<std::string> names_;
  const std::shared_ptr<utils::Clock> clock_;
  std::uint64_t defaultOff_ = 0;

  mutable std::mutex writeMu_;  // one change at a time, held while it is saved
  bool damaged_ = false;
  Data data_;  // under writeMu_

  mutable std::shared_mutex mu_;
  Bits bits_;
  std::atomic<bool> anyOff_{false};
};

}  // namespace control
