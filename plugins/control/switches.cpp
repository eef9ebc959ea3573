#include "plugins/control/switches.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "plugins/common/files.h"
#include "vantle/plugin.h"

namespace control {
namespace {

// Far beyond what a bot in a few hundred groups writes; a larger file is
// not ours.
constexpr int64_t kMaxFileBytes = 4 << 20;

}  // namespace

Switches::Switches(std::string path, std::vector<std::string> names,
                   std::vector<std::string> offByDefault, std::shared_ptr<utils::Clock> clock)
    : path_(std::move(path)),
      names_(std::move(names)),
      clock_(clock ? std::move(clock) : utils::SystemClock()) {
  // A name outside names_ adds no bit, so an unknown default is ignored. Until Load runs, the
  // defaults alone are in force.
  for (const auto& name : offByDefault) defaultOff_ |= bitOf(name);
  bits_ = bitsOf(data_);
  anyOff_.store(bits_.defaultOff != 0, std::memory_order_release);
}

std::vector<int64_t> Switches::Groups() const {
  std::lock_guard lock(writeMu_);
  std::vector<int64_t> out;
  for (const auto& [group, own] : data_.groups) out.push_back(group);
  return out;
}

bool Switches::Known(std::string_view name) const {
  for (const auto& n : names_) {
    if (n == name) return true;
  }
  return false;
}

std::uint64_t Switches::bitOf(std::string_view name) const {
  return Known(name) ? vantle::PartBit(name) : 0;
}

Switches::Bits Switches::bitsOf(const Data& d) const {
  Bits b;
  b.defaultOff = defaultOff_;
  for (const auto& name : d.globalOff) b.globalOff |= bitOf(name);
  for (const auto& [group, switches] : d.groups) {
    std::pair<std::uint64_t, std::uint64_t> offOn{0, 0};
    // First gathers the names switched off, second those switched on: with bits 1 and 2 for A and
    // B, {A: false, B: true} gives {1, 2}. Unknown names add nothing, and a group left with {0, 0}
    // gets no entry.
    for (const auto& [name, on] : switches) (on ? offOn.second : offOn.first) |= bitOf(name);
    if (offOn.first != 0 || offOn.second != 0) b.groups.emplace(group, offOn);
  }
  return b;
}

void Switches::Load() {
  std::lock_guard write(writeMu_);
  std::optional<std::string> error;
  Data loaded;
  utils::ClearInterruptedSaves(path_);
  if (utils::PathExists(path_)) {
    std::optional<std::string> content;
    if (utils::FileSize(path_) > kMaxFileBytes) {
      error = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else if (!(content = utils::ReadFile(path_))) {
      error = "cannot be read";
    } else {
      try {
        const nlohmann::json j = nlohmann::json::parse(*content);
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        if (auto it = j.find("global_off"); it != j.end()) {
          for (const auto& name : it->get<std::vector<std::string>>())
            loaded.globalOff.insert(name);
        }
        if (auto it = j.find("groups"); it != j.end()) {
          for (const auto& [key, switches] : it->items()) {
            auto group = vantle::text::ParseInt64(key);
            if (!group || *group == 0) throw std::runtime_error("group \"" + key + "\"");
            loaded.groups[*group] = switches.get<std::map<std::string, bool>>();
          }
        }
      } catch (const std::exception& ex) {
        error = ex.what();
        loaded = {};
      }
    }
  }
  if (error) {
    damaged_ = true;
    vantle::log::Error("switches {}: {}; it is kept aside before the next change", path_, *error);
  }
  data_ = std::move(loaded);
  Bits bits = bitsOf(data_);
  std::unique_lock lock(mu_);
  bits_ = std::move(bits);
  anyOff_.store(bits_.globalOff != 0 || bits_.defaultOff != 0 || !bits_.groups.empty(),
                std::memory_order_release);
}

// With global 1, defaults 6 and a group's {off 8, on 2}, the group gets 1 | 8 | (6 & ~2) = 13; a
// group without an entry gets 7 and a private chat 1.
std::uint64_t Switches::OffBits(int64_t group) const {
  if (!anyOff_.load(std::memory_order_acquire)) return 0;
  std::shared_lock lock(mu_);
  std::uint64_t off = bits_.globalOff;
  if (group != 0) {
    auto it = bits_.groups.find(group);
    if (it == bits_.groups.end()) {
      off |= bits_.defaultOff;
    } else {
      off |= it->second.first | (bits_.defaultOff & ~it->second.second);
    }
  }
  return off;
}

// Follows the same precedence as OffBits, so the two must change together. An unknown name has bit
// 0, fails each test and comes out as kOn.
State Switches::Of(int64_t group, std::string_view name) const {
  const std::uint64_t bit = bitOf(name);
  std::shared_lock lock(mu_);
  if ((bits_.globalOff & bit) != 0) return State::kOffEverywhere;
  if (group == 0) return State::kOn;
  auto it = bits_.groups.find(group);
  if (it != bits_.groups.end()) {
    if ((it->second.first & bit) != 0) return State::kOffHere;
    if ((it->second.second & bit) != 0) return State::kOn;
  }
  return (bits_.defaultOff & bit) != 0 ? State::kOffByDefault : State::kOn;
}

// group must not be 0, a key Load refuses. For a plugin off by default, off erases the group's
// switch and on stores true; for the others, on erases it and off stores false.
std::optional<std::string> Switches::SetGroup(int64_t group, const std::string& name, bool on) {
  std::lock_guard write(writeMu_);
  Data d = data_;
  auto& switches = d.groups[group];
  // A group's switch that says what the default says is not kept, so that
  // a later default holds there too.
  if (on == ((defaultOff_ & bitOf(name)) == 0)) {
    switches.erase(name);
  } else {
    switches[name] = on;
  }
  if (switches.empty()) d.groups.erase(group);
  return commit(std::move(d));
}

// The groups' own switches are left as they are, so they hold again once the global off is lifted.
std::optional<std::string> Switches::SetGlobal(const std::string& name, bool on) {
  std::lock_guard write(writeMu_);
  Data d = data_;
  if (on) {
    d.globalOff.erase(name);
  } else {
    d.globalOff.insert(name);
  }
  return commit(std::move(d));
}

std::optional<std::string> Switches::commit(Data d) {
  nlohmann::json groups = nlohmann::json::object();
  for (const auto& [group, switches] : d.groups) groups[std::to_string(group)] = switches;
  const nlohmann::json j = {{"global_off", d.globalOff}, {"groups", groups}};
  // A directory that cannot be made fails the write below, which says why.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  // Must come before the write, which would replace the unreadable file. If keeping it fails,
  // damaged_ stays set and the next change tries again.
  if (damaged_) {
    utils::KeptAside kept = utils::KeepAside(path_, clock_->Local());
    if (kept.Code != 0) {
      vantle::log::Error("switches {} could not be read nor kept aside ({}); it is not overwritten",
                         path_, kept.Failure);
      return utils::SaveFailure(kept.Code);
    }
    if (!kept.Name.empty()) {
      vantle::log::Error("switches {} could not be read; the file was kept as {}", path_,
                         kept.Name);
    }
    damaged_ = false;
  }
  int code = 0;
  if (auto error = utils::WriteFileAtomic(path_, j.dump(1) + "\n", &code)) {
    vantle::log::Error("switches {} not saved: {}", path_, *error);
    // data_ and the masks are still the old ones here, so a failed save leaves memory as it was.
    return utils::SaveFailure(code);
  }
  data_ = std::move(d);
  Bits bits = bitsOf(data_);
  std::unique_lock lock(mu_);
  bits_ = std::move(bits);
  anyOff_.store(bits_.globalOff != 0 || bits_.defaultOff != 0 || !bits_.groups.empty(),
                std::memory_order_release);
  return std::nullopt;
}

}  // namespace control
