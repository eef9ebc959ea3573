// What a settings section holds, declared by the part of the program that
// owns it (a plugin beside its Register, the network layer, the program), and
// the values read for it. The reader of the settings file checks the file
// against these declarations; owners only ever see checked values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantle::settings {

enum class Type { kText, kInteger, kBoolean, kFloating };

using Value = std::variant<std::string, std::int64_t, bool, double>;

struct Key {
  std::string Name;
  settings::Type Type = Type::kText;
  Value Default;
  // One line for config.example.toml and for readers of the declaration.
  std::string Description;
  // Its value is never logged, shown or quoted in an error.
  bool Secret = false;
  // Integers only: the allowed range, both ends included.
  std::int64_t Min = INT64_MIN;
  std::int64_t Max = INT64_MAX;
  // Texts only: false refuses the value, and the error line says "<section>.<key>
  // " + CheckMessage, a fixed text that never holds the value.
  std::function<bool(const std::string&)> Check;
  std::string CheckMessage;
};

Key Text(std::string name, std::string value, std::string description);
Key Secret(std::string name, std::string value, std::string description);
Key Integer(std::string name, std::int64_t value, std::int64_t min, std::int64_t max,
            std::string description);
Key Boolean(std::string name, bool value, std::string description);
Key Floating(std::string name, double value, std::string description);
// The key with a check of its text.
Key Checked(Key key, std::function<bool(const std::string&)> check, std::string message);
// A secret sent in a request header (a token, a cookie): one line of visible
// characters, since a line break would end the header and start another.
Key HeaderSecret(std::string name, std::string value, std::string description);
// The check of a HeaderSecret.
bool IsHeaderValue(const std::string& value);

struct Section {
  std::string Name;
  std::vector<Key> Keys;

  const Key* Find(std::string_view key) const;
};

// The values of one section: the file's where it has them, the defaults
// elsewhere. Asking for a key the section does not declare, or with another
// type, is a fault of the program and throws std::logic_error.
class Values {
 public:
  Values() = default;
  // Every key at its default.
  explicit Values(const Section& section);

  const std::string& Text(std::string_view key) const;
  std::int64_t Integer(std::string_view key) const;
  bool Boolean(std::string_view key) const;
  double Floating(std::string_view key) const;

  // Sets a declared key; the type must match its declaration.
  void Set(std::string_view key, Value value);

 private:
  const Value& at(std::string_view key) const;

  std::string section_;
  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace vantle::settings
