#include "vantle/settings.h"

#include <stdexcept>
#include <utility>

namespace vantle::settings {

namespace {

// The caller has to pair type with the matching alternative of value, such as kInteger with
// std::int64_t; nothing here compares the two.
Key makeKey(std::string name, Type type, Value value, std::string description) {
  Key key;
  key.Name = std::move(name);
  key.Type = type;
  key.Default = std::move(value);
  key.Description = std::move(description);
  return key;
}

}  // namespace

Key Text(std::string name, std::string value, std::string description) {
  return makeKey(std::move(name), Type::kText, std::move(value), std::move(description));
}

Key Secret(std::string name, std::string value, std::string description) {
  Key key = Text(std::move(name), std::move(value), std::move(description));
  key.Secret = true;
  return key;
}

// The range is only recorded; the default is not tested against it.
Key Integer(std::string name, std::int64_t value, std::int64_t min, std::int64_t max,
            std::string description) {
  Key key = makeKey(std::move(name), Type::kInteger, value, std::move(description));
  key.Min = min;
  key.Max = max;
  return key;
}

Key Boolean(std::string name, bool value, std::string description) {
  return makeKey(std::move(name), Type::kBoolean, value, std::move(description));
}

Key Floating(std::string name, double value, std::string description) {
  return makeKey(std::move(name), Type::kFloating, value, std::move(description));
}

Key Checked(Key key, std::function<bool(const std::string&)> check, std::string message) {
  // Replaces a check the key already has, so using this on a HeaderSecret drops IsHeaderValue.
  key.Check = std::move(check);
  key.CheckMessage = std::move(message);
  return key;
}

bool IsHeaderValue(const std::string& value) {
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and refused as below 0x20. Tab, CR and LF are refused; a space and an empty value pass.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Key HeaderSecret(std::string name, std::string value, std::string description) {
  return Checked(Secret(std::move(name), std::move(value), std::move(description)), IsHeaderValue,
                 "must be one line of visible characters");
}

// The pointer leads into Keys, so adding a key may leave it dangling.
const Key* Section::Find(std::string_view key) const {
  for (const Key& k : Keys) {
    if (k.Name == key) return &k;
  }
  return nullptr;
}

Values::Values(const Section& section) : section_(section.Name) {
  // emplace keeps the first of two keys with the same name, the one Find returns too.
  for (const Key& key : section.Keys) values_.emplace(key.Name, key.Default);
}

const Value& Values::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    throw std::logic_error("settings: [" + section_ + "] declares no key " + std::string(key));
  }
  return it->second;
}

template <class T>
static const T& as(const Value& value, const std::string& section, std::string_view key) {
  // The held type has to be exactly T: an integer key read as Floating throws. The message names
  // the key but not its value, which may be secret.
  if (const T* v = std::get_if<T>(&value)) return *v;
  throw std::logic_error("settings: " + section + "." + std::string(key) +
                         " is declared with another type");
}

const std::string& Values::Text(std::string_view key) const {
  return as<std::string>(at(key), section_, key);
}
std::int64_t Values::Integer(std::string_view key) const {
  return as<std::int64_t>(at(key), section_, key);
}
bool Values::Boolean(std::string_view key) const { return as<bool>(at(key), section_, key); }
double Values::Floating(std::string_view key) const { return as<double>(at(key), section_, key); }

void Values::Set(std::string_view key, Value value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    throw std::logic_error("settings: [" + section_ + "] declares no key " + std::string(key));
  }
  if (it->second.index() != value.index()) {
    throw std::logic_error("settings: " + section_ + "." + std::string(key) +
                           " is declared with another type");
  }
  it->second = std::move(value);
  given_.insert(it->first);
}

bool Values::Given(std::string_view key) const { return given_.find(key) != given_.end(); }

}  // namespace vantle::settings
