#include "vantle/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vantle::log {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      break;
  }
  return "ERROR";
}

// "YYYY-MM-DD hh:mm:ss" of a second, local time. Each thread keeps the last
// second it formatted, so localtime_r (which takes the C library's time-zone
// lock) runs at most once a second per thread.
struct Stamp {
  int64_t second = INT64_MIN;
  char text[32] = {};
  std::size_t size = 0;
};

void putDigits(char*& p, long long v, int width) {
  char buf[24];
  int n = 0;
  bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : v;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *p++ = '-';
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = buf[--n];
}

const Stamp& stampFor(int64_t second) {
  thread_local Stamp stamp;
  if (stamp.second == second) return stamp;
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  char* p = stamp.text;
  if (static_cast<int64_t>(t) != second || localtime_r(&t, &tm) == nullptr) {
    putDigits(p, second, 1);  // beyond what the C library can show
  } else {
    putDigits(p, static_cast<long long>(tm.tm_year) + 1900, 4);
    *p++ = '-';
    putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    putDigits(p, tm.tm_mday, 2);
    *p++ = ' ';
    putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    putDigits(p, tm.tm_sec, 2);
  }
  stamp.size = static_cast<std::size_t>(p - stamp.text);
  stamp.second = second;
  return stamp;
}

using SinkList = std::vector<std::shared_ptr<Sink>>;

struct Outputs {
  std::atomic<bool> toStderr{true};
  std::atomic<bool> anySink{false};
  std::mutex mu;  // taken only when a sink is added and by lines while sinks exist
  std::shared_ptr<const SinkList> sinks = std::make_shared<SinkList>();
};

Outputs& outputs() {
  static Outputs* o = new Outputs;  // never destroyed: tasks may log while the process exits
  return *o;
}

void writeAll(int fd, std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string FormatLine(Level level, std::string_view text, const struct timespec& when) {
  const Stamp& stamp = stampFor(static_cast<int64_t>(when.tv_sec));
  std::string_view name = levelName(level);
  std::string line;
  line.reserve(9 + stamp.size + 2 + name.size() + 3 + text.size() + 2);
  line += "[vantle][";
  line.append(stamp.text, stamp.size);
  line += "][";
  line += name;
  line += "]: ";
  line += text;
  line += " \n";
  return line;
}

void AddSink(std::shared_ptr<Sink> sink) {
  Outputs& o = outputs();
  std::lock_guard lock(o.mu);
  auto next = std::make_shared<SinkList>(*o.sinks);
  next->push_back(std::move(sink));
  o.sinks = std::move(next);
  o.anySink.store(true, std::memory_order_release);
}

void SetStderr(bool on) { outputs().toStderr.store(on, std::memory_order_relaxed); }

void Write(Level level, std::string_view message) noexcept {
  try {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string line = FormatLine(level, message, now);
    Outputs& o = outputs();
    if (o.toStderr.load(std::memory_order_relaxed)) writeAll(STDERR_FILENO, line);
    if (o.anySink.load(std::memory_order_acquire)) {
      std::shared_ptr<const SinkList> sinks;
      {
        std::lock_guard lock(o.mu);
        sinks = o.sinks;
      }
      for (const auto& sink : *sinks) sink->Line(line);
    }
  } catch (...) {
  }
}

namespace detail {
void Emit(Level level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    Write(level, fmt::vformat(format, args));
  } catch (...) {
  }
}
}  // namespace detail

}  // namespace vantle::log
