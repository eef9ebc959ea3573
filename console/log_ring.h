// The console's copy of the last lines of the process log.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vantle/log.h"

namespace vantle::console {

// The last lines, bounded in count and in bytes; the oldest go first. Safe
// for concurrent use: the log calls Line on its own thread.
class LogRing : public log::Sink {
 public:
  static constexpr std::size_t kLines = 200;
  static constexpr std::size_t kBytes = 64u << 10;

  explicit LogRing(std::size_t lines = kLines, std::size_t bytes = kBytes);

  void Line(std::string_view line) noexcept override;

  // The last limit lines, oldest first, at least at level min (all when
  // none) and holding text (all when empty), as {"level", "line"} objects.
  nlohmann::json Query(std::optional<log::Level> min, std::string_view text,
                       std::size_t limit) const;

  // The level named in a line ("[vantle][...][WARNING]: ..."); info when it
  // names none.
  static log::Level LevelOf(std::string_view line);
  static const char* LevelName(log::Level level);
  // "DEBUG", "INFO", "WARNING", "ERROR", letter case aside.
  static std::optional<log::Level> ParseLevel(std::string_view name);

  // Each new line, as {"level", "line"}, is handed to push on the logging
  // thread once it is kept; push must not log.
  void OnLine(std::function<void(nlohmann::json)> push);

 private:
  struct Entry {
    log::Level level;
    std::string line;
  };
  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<Entry> lines_;
  std::size_t bytes_ = 0;
  std::function<void(nlohmann::json)> push_;  // under mu_
};

}  // namespace vantle::console
