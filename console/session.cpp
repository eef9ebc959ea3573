#include "console/session.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "vantle/text/text.h"

namespace vantle::console {
namespace {

void fillRandom(unsigned char* bytes, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A guessable session id would be worse than no console.
      throw std::runtime_error("console: no random source");
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string RandomToken(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  fillRandom(bytes.data(), n);
  return text::HexEncode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string RandomDigits(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b = 0;
    fillRandom(&b, 1);
    // 250 is a multiple of 10: the bytes above it would favour the low
    // digits.
    if (b < 250) out += static_cast<char>('0' + b % 10);
  }
  return out;
}

std::string Sessions::Open(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.LastUsed >= idle_ ? sessions_.erase(it) : std::next(it);
  }
  while (sessions_.size() >= most_) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.LastUsed < b.second.LastUsed;
    });
    sessions_.erase(oldest);
  }
  std::string id = RandomToken();
  sessions_[id] = Session{RandomToken(), now};
  return id;
}

const Session* Sessions::Find(std::string_view id, Clock::time_point now) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (now - it->second.LastUsed >= idle_) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.LastUsed = now;
  // Points into the map, so it holds only until a later Open, Find or Close erases that session.
  return &it->second;
}

bool Sessions::Live(std::string_view id, Clock::time_point now) const {
  auto it = sessions_.find(id);
  return it != sessions_.end() && now - it->second.LastUsed < idle_;
}

Clock::duration Throttle::globalWait(Clock::time_point now) const {
  // Entries older than a minute are dropped by Failed; one left here that
  // has aged out no longer counts.
  std::size_t live = 0;
  for (auto t : recent_) live += now - t < std::chrono::minutes(1) ? 1 : 0;
  if (live < kPerMinute) return Clock::duration::zero();
  return recent_[recent_.size() - kPerMinute] + std::chrono::minutes(1) - now;
}

std::string Throttle::DeviceHash(std::string_view device) {
  // A name-based identifier of the token (SHA-1 of a namespace of ours and
  // the token, 122 bits kept): one-way, from a header-only digest, where a
  // digest from libcrypto would map that library, some 3.4 MB resident, at
  // the first sign-in. The token is 128 random bits, so nothing is gained by
  // guessing from the hash.
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()("6f1b2c3e-5a47-4e0d-9b8a-2d6c7e1f0a93");
  const boost::uuids::uuid id =
      boost::uuids::name_generator_sha1(kNamespace)(device.data(), device.size());
  return text::HexEncode({reinterpret_cast<const char*>(id.data), id.size()}, /*upper=*/true);
}

bool Throttle::KnownDevice(std::string_view device) const {
  if (device.empty() || devices_.empty()) return false;
  std::string hash = DeviceHash(device);
  return !hash.empty() && devices_.contains(hash);
}

std::vector<Throttle::KeptDevice> Throttle::KeptDevices() const {
  std::vector<KeptDevice> out;
  out.reserve(devices_.size());
  for (const auto& [hash, d] : devices_) out.push_back({hash, d.last});
  return out;
}

void Throttle::Keep(std::string hash, Clock::time_point lastUsed) {
  if (hash.empty() || devices_.contains(hash)) return;
  makeDeviceRoom();
  devices_.emplace(std::move(hash), Device{0, lastUsed});
}

void Throttle::makeDeviceRoom() {
  while (!devices_.empty() && devices_.size() >= mostDevices_) {
    auto oldest = std::min_element(devices_.begin(), devices_.end(),
                                   [](auto& a, auto& b) { return a.second.last < b.second.last; });
    devices_.erase(oldest);
  }
}

Clock::duration Throttle::Wait(const std::string& address, std::string_view device,
                               Clock::time_point now) const {
  if (KnownDevice(device)) return Clock::duration::zero();
  Clock::duration wait = globalWait(now);
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.allowed > now) {
    wait = std::max(wait, it->second.allowed - now);
  }
  return wait;
}

void Throttle::Failed(const std::string& address, std::string_view device, Clock::time_point now) {
  if (KnownDevice(device)) {
    // A stolen token buys a few guesses, then the address's slowing again.
    auto d = devices_.find(DeviceHash(device));
    if (++d->second.failures >= kDeviceFree) {
      devices_.erase(d);
      ++deviceChanges_;
    }
    return;
  }
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) {
    recent_.pop_front();
  }
  recent_.push_back(now);
  while (recent_.size() > kPerMinute) recent_.pop_front();

  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= most_) {
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.failures < kFree &&
            (oldest == entries_.end() || e->second.last < oldest->second.last)) {
          oldest = e;
        }
      }
      // Every entry slowed: this address goes uncounted here, and the bound
      // over every address still holds it.
      if (oldest == entries_.end()) return;
      entries_.erase(oldest);
    }
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  e.last = now;
  if (e.failures >= kFree) {
    Clock::duration delay = kFirst;
    for (int i = kFree; i < e.failures && delay < kLongest; ++i) delay *= 2;
    e.allowed = now + std::min(delay, kLongest);
  }
}

std::string Throttle::Succeeded(const std::string& address, std::string_view device,
                                Clock::time_point now) {
  entries_.erase(address);
  ++deviceChanges_;
  if (KnownDevice(device)) {
    devices_.find(DeviceHash(device))->second = Device{0, now};
    return std::string(device);
  }
  std::string token = RandomToken();
  std::string hash = DeviceHash(token);
  // Without a digest no token can be known again: none is handed out.
  if (hash.empty()) return {};
  makeDeviceRoom();
  devices_.emplace(std::move(hash), Device{0, now});
  return token;
}

void SignInCodes::dropExpired(Clock::time_point now) {
  std::erase_if(codes_, [&](const Code& c) { return now - c.issued >= kLife; });
}

std::string SignInCodes::Issue(Clock::time_point now) {
  dropExpired(now);
  while (codes_.size() >= kMost) codes_.pop_front();
  codes_.push_back({RandomDigits(kDigits), now});
  return codes_.back().text;
}

bool SignInCodes::Take(std::string_view code, Clock::time_point now) {
  if (code.empty()) return false;
  // Every outstanding code is compared whole: the time tells nothing of
  // which one, or how much of it, matched.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (text::SameSecret(code, it->text)) found = it;
  }
  if (found == codes_.end()) {
    dropExpired(now);
    return false;
  }
  const bool live = now - found->issued < kLife;
  codes_.erase(found);
  dropExpired(now);
  return live;
}

}  // namespace vantle::console
