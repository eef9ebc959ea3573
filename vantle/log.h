// The process log: one levelled log on standard error, every line in the form
// "[vantle][2021-05-02 18:50:40][INFO]: message \n".
//
// Logging never throws into the caller; a line that cannot be formatted is
// reported by the logger itself.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace spdlog {
class formatter;
class logger;
}  // namespace spdlog

namespace vantle::log {

enum class Level { kDebug, kInfo, kWarning, kError };

// Writes one line at the level; the message is written as it is.
void Write(Level level, std::string_view message) noexcept;

// The logger behind Write, for tests and benchmarks that add or swap sinks.
// Sinks are replaced only while nothing else logs.
std::shared_ptr<spdlog::logger> Logger();
// A new formatter of our line format, for a sink added to Logger().
std::unique_ptr<spdlog::formatter> LineFormatter();

template <class... A>
void Debug(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    Write(Level::kDebug, fmt::format(format, std::forward<A>(args)...));
  } catch (...) {
  }
}
template <class... A>
void Info(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    Write(Level::kInfo, fmt::format(format, std::forward<A>(args)...));
  } catch (...) {
  }
}
template <class... A>
void Warning(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    Write(Level::kWarning, fmt::format(format, std::forward<A>(args)...));
  } catch (...) {
  }
}
template <class... A>
void Error(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    Write(Level::kError, fmt::format(format, std::forward<A>(args)...));
  } catch (...) {
  }
}

}  // namespace vantle::log
