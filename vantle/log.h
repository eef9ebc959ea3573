// The process log: one levelled log on standard error, every line in the form
// "[vantle][2021-05-02 18:50:40][INFO]: message \n".
//
// Each line is formatted by the logging thread, with no lock shared between
// threads, and written whole, so lines of different threads never
// interleave. Warnings and errors are out when the call returns; debug and
// info lines are gathered for at most a few milliseconds and written many at
// once, and still reach stderr at exit and on a crash. Logging never throws
// into the caller.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantle::log {

enum class Level { kDebug, kInfo, kWarning, kError };

// A message longer than this many bytes is cut there, at a character's
// start, and ends in "…(truncated, N bytes)": a frame or an answer from
// outside can be of any size, one line of the log is not.
inline constexpr std::size_t kMaxMessage = 16u << 10;

// Lines below the threshold are neither formatted nor written anywhere. The
// threshold is debug unless the settings raise it (a board's card or journal
// has no room for every frame); set once at start, read from any thread.
void SetThreshold(Level level) noexcept;
Level Threshold() noexcept;
// The level's name as the settings file spells it ("debug", "info",
// "warning", "error"); nothing for any other text.
std::optional<Level> LevelNamed(std::string_view name) noexcept;

// Writes one line at the level; the message is written as it is, up to
// kMaxMessage.
void Write(Level level, std::string_view message) noexcept;

// The line for text at the given wall-clock time, the time shown in local
// time. Reads the time as a 64-bit time_t, so times after 2038 are right on
// a 32-bit target built with 64-bit time.
std::string FormatLine(Level level, std::string_view text, const struct timespec& when);

// Receives every whole line, as written, besides standard error. For tests
// and benchmarks; called from the logging thread, possibly many at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Line(std::string_view line) noexcept = 0;
};
// Adds a sink for the rest of the process's life; any thread, any time.
void AddSink(std::shared_ptr<Sink> sink);
// Writes the gathered lines now: before the process leaves without running
// its exit handlers (_Exit), or before stderr is redirected.
void Flush() noexcept;
// Whether lines go to standard error (they do unless turned off). Lines are
// formatted either way.
void SetStderr(bool on);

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
