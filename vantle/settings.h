// What a settings section holds, declared by the part of the program that
// owns it (a plugin beside its Register, the network layer, the program), and
// the values read for it. The reader of the settings file checks the file
// against these declarations; owners only ever see checked values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
  // Texts only: an array of texts is taken too, its items joined by "\n"
  // (which no single value of such a key holds).
  bool List = false;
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
  // Whether the key was set (from the file) rather than left at its default.
  bool Given(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;

  std::string section_;
  std::map<std::string, Value, std::less<>> values_;
  std::set<std::string, std::less<>> given_;
};

// The values of every declared section, by the section's name, as a plugin
// is given them when it registers. A section that is not declared is a
// fault of the program and throws std::logic_error.
class Sections {
 public:
  virtual ~Sections() = default;
  virtual const Values& Of(std::string_view section) const = 0;
};

// One declaration per key of an owner's options: the key, the field it fills
// and its default, which is the field's in a default-made Options, so the
// section, the values given to the owner and config.example.toml's check
// all come from one place. Fields derived from others (a final "/" added, a
// value from another section) are set by Then, after the keys are read.
template <class Options>
class Schema {
 public:
  explicit Schema(std::string section) { section_.Name = std::move(section); }

  Schema& Text(std::string name, std::string Options::*field, std::string description) {
    return bind(settings::Text(std::move(name), defaults_.*field, std::move(description)), field);
  }
  Schema& Secret(std::string name, std::string Options::*field, std::string description) {
    return bind(settings::Secret(std::move(name), defaults_.*field, std::move(description)), field);
  }
  Schema& HeaderSecret(std::string name, std::string Options::*field, std::string description) {
    return bind(settings::HeaderSecret(std::move(name), defaults_.*field, std::move(description)),
                field);
  }
  // One text or an array of them, joined by "\n".
  Schema& Texts(std::string name, std::string Options::*field, std::string description) {
    Key key = settings::Text(std::move(name), defaults_.*field, std::move(description));
    key.List = true;
    return bind(std::move(key), field);
  }
  // F is an integer type or a std::chrono::duration, counted in its own unit.
  template <class F>
  Schema& Integer(std::string name, F Options::*field, std::int64_t min, std::int64_t max,
                  std::string description) {
    return bind(settings::Integer(std::move(name), count(defaults_.*field), min, max,
                                  std::move(description)),
                field);
  }
  Schema& Boolean(std::string name, bool Options::*field, std::string description) {
    return bind(settings::Boolean(std::move(name), defaults_.*field, std::move(description)),
                field);
  }
  Schema& Floating(std::string name, double Options::*field, std::string description) {
    return bind(settings::Floating(std::move(name), defaults_.*field, std::move(description)),
                field);
  }
  // A check of the text of the key declared last.
  Schema& Check(std::function<bool(const std::string&)> check, std::string message) {
    Key& last = section_.Keys.back();
    last = Checked(std::move(last), std::move(check), std::move(message));
    return *this;
  }
  // Runs on the options once every key has filled its field.
  Schema& Then(std::function<void(Options&)> step) {
    steps_.push_back(std::move(step));
    return *this;
  }

  const settings::Section& Section() const { return section_; }

  // Options with the section's values in their fields; the fields no key
  // fills keep their defaults.
  Options From(const Values& values) const {
    Options out;
    for (const auto& fill : fills_) fill(values, out);
    for (const auto& step : steps_) step(out);
    return out;
  }

 private:
  template <class F>
  static std::int64_t count(const F& value) {
    if constexpr (std::is_integral_v<F>) {
      return static_cast<std::int64_t>(value);
    } else {
      return static_cast<std::int64_t>(value.count());
    }
  }

  template <class F>
  Schema& bind(Key key, F Options::*field) {
    const std::string name = key.Name;
    section_.Keys.push_back(std::move(key));
    fills_.push_back([name, field](const Values& values, Options& out) {
      if constexpr (std::is_same_v<F, std::string>) {
        out.*field = values.Text(name);
      } else if constexpr (std::is_same_v<F, bool>) {
        out.*field = values.Boolean(name);
      } else if constexpr (std::is_floating_point_v<F>) {
        out.*field = values.Floating(name);
      } else if constexpr (std::is_integral_v<F>) {
        out.*field = static_cast<F>(values.Integer(name));
      } else {
        out.*field = F(static_cast<typename F::rep>(values.Integer(name)));
      }
    });
    return *this;
  }

  const Options defaults_{};
  settings::Section section_;
  std::vector<std::function<void(const Values&, Options&)>> fills_;
  std::vector<std::function<void(Options&)>> steps_;
};

}  // namespace vantle::settings
