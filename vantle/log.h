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

namespace detail {
// Formats and writes one line; a format failure is swallowed. Not a template,
// so each call site costs one call, not a copy of the formatter.
void Emit(Level level, fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

template <class... A>
void Debug(fmt::format_string<A...> format, A&&... args) noexcept {
  detail::Emit(Level::kDebug, format, fmt::make_format_args(args...));
}
template <class... A>
void Info(fmt::format_string<A...> format, A&&... args) noexcept {
  detail::Emit(Level::kInfo, format, fmt::make_format_args(args...));
}
template <class... A>
void Warning(fmt::format_string<A...> format, A&&... args) noexcept {
  detail::Emit(Level::kWarning, format, fmt::make_format_args(args...));
}
template <class... A>
void Error(fmt::format_string<A...> format, A&&... args) noexcept {
  detail::Emit(Level::kError, format, fmt::make_format_args(args...));
}

}  // namespace vantle::log
