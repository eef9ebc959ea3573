/*
 * Keeps the latest log lines in memory, bounded by both a line count and a byte total. Each
 * incoming line is trimmed, given a level read from its own text, stored, and then handed as JSON
 * to the registered callback, if there is one. Queries filter the stored lines under the same
 * mutex that guards the ring and the callback.
 */
#include "console/log_ring.h"

#include <utility>

#include "vantle/text/text.h"

namespace vantle::console {

LogRing::LogRing(std::size_t lines, std::size_t bytes) : maxLines_(lines), maxBytes_(bytes) {}

log::Level LogRing::LevelOf(std::string_view line) {
  // The level is the third bracket: "[vantle][<time>][LEVEL]: ".
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    // For "[vantle][t][WARNING]: x" the two passes leave start at 9, then at 12, the "W". A line
    // without this shape counts as INFO.
    start = line.find("][", start);
    if (start == std::string_view::npos) return log::Level::kInfo;
    start += 2;
  }
  std::size_t end = line.find(']', start);
  if (end == std::string_view::npos) return log::Level::kInfo;
  return ParseLevel(line.substr(start, end - start)).value_or(log::Level::kInfo);
}

const char* LogRing::LevelName(log::Level level) {
  switch (level) {
    case log::Level::kDebug:
      return "DEBUG";
    case log::Level::kInfo:
      return "INFO";
    case log::Level::kWarning:
      return "WARNING";
    case log::Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::optional<log::Level> LogRing::ParseLevel(std::string_view name) {
  for (auto level :
       {log::Level::kDebug, log::Level::kInfo, log::Level::kWarning, log::Level::kError}) {
    if (text::EqualFold(name, LevelName(level))) return level;
  }
  return std::nullopt;
}

void LogRing::OnLine(std::function<void(nlohmann::json)> push) {
  std::lock_guard lock(mu_);
  push_ = std::move(push);
}

void LogRing::Line(std::string_view line) noexcept {
  try {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A line longer than the whole ring keeps its start only.
    if (line.size() > maxBytes_) line = line.substr(0, maxBytes_);
    Entry entry{LevelOf(line), std::string(line)};
    nlohmann::json pushed{{"level", LevelName(entry.level)}, {"line", entry.line}};
    std::function<void(nlohmann::json)> push;
    {
      std::lock_guard lock(mu_);
      bytes_ += entry.line.size();
      lines_.push_back(std::move(entry));
      // Oldest lines go first. The new line was cut to maxBytes_, so the byte limit alone never
      // evicts it.
      while (lines_.size() > maxLines_ || bytes_ > maxBytes_) {
        bytes_ -= lines_.front().line.size();
        lines_.pop_front();
      }
      // Copied under the lock but called after its release, so a callback that queries the ring
      // does not deadlock.
      push = push_;
    }
    if (push) push(std::move(pushed));
  } catch (...) {
    // Out of memory: the line is lost to the console, not to stderr.
  }
}

nlohmann::json LogRing::Query(std::optional<log::Level> min, std::string_view text,
                              std::size_t limit) const {
  std::vector<const Entry*> picked;
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(mu_);
  // Walks from the newest, so the limit keeps the latest matches; the second loop restores
  // oldest-first order. The pointers stay valid because the lock is held until the return.
  for (auto it = lines_.rbegin(); it != lines_.rend() && picked.size() < limit; ++it) {
    if (min && it->level < *min) continue;
    if (!text.empty() && it->line.find(text) == std::string::npos) continue;
    picked.push_back(&*it);
  }
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    out.push_back({{"level", LevelName((*it)->level)}, {"line", (*it)->line}});
  }
  return out;
}

}  // namespace vantle::console
