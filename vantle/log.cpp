#include "vantle/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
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

// Debug and info lines are gathered and written together by a writer thread
// that wakes at most once per kGather, so a busy bot pays one write(2) for
// many lines, not one per line; warnings and errors go out at once, after
// the lines before them. What is gathered still reaches stderr on exit and
// on a crash (see onFatal).
constexpr std::chrono::milliseconds kGather{2};
// Past this, the thread that logs writes the gathered lines itself: memory
// stays bounded when stderr is slow.
constexpr std::size_t kGatherLimit = 64u << 10;

struct Outputs {
  std::atomic<bool> toStderr{true};
  std::atomic<bool> anySink{false};
  std::mutex mu;  // taken only when a sink is added and by lines while sinks exist
  std::shared_ptr<const SinkList> sinks = std::make_shared<SinkList>();

  std::mutex gatherMu;  // guards gathered and writerState
  std::string gathered;
  std::condition_variable wake;
  // kOff in a child made by fork, which writes every line at once.
  enum class Writer { kNone, kSleeping, kGathering, kOff } writer = Writer::kNone;
  std::mutex writeMu;  // held while a batch is written: batches leave in order

  // Writes what was gathered, then extra (a warning or error line).
  void flush(std::string_view extra = {}) {
    std::lock_guard order(writeMu);
    std::string batch;
    {
      std::lock_guard lock(gatherMu);
      batch.swap(gathered);
    }
    if (!extra.empty()) batch.append(extra);
    if (!batch.empty()) writeAll(STDERR_FILENO, batch);
  }

  void gather(std::string_view line) {
    bool writeNow = false;
    {
      std::lock_guard lock(gatherMu);
      gathered.append(line);
      if (writer == Writer::kNone) startWriterLocked();
      if (writer == Writer::kSleeping) {
        writer = Writer::kGathering;
        wake.notify_one();
      }
      // Without a writer thread every line goes out at once.
      writeNow =
          gathered.size() >= kGatherLimit || writer == Writer::kNone || writer == Writer::kOff;
    }
    if (writeNow) flush();
  }

  void startWriterLocked() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u << 10);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Fatal signals stay with the threads that cause them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t id;
    if (pthread_create(&id, &attr, &Outputs::writerMain, this) == 0) {
      writer = Writer::kGathering;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
  }

  static void* writerMain(void* self) {
    auto& o = *static_cast<Outputs*>(self);
    for (;;) {
      std::this_thread::sleep_for(kGather);
      o.flush();
      std::unique_lock lock(o.gatherMu);
      if (o.gathered.empty()) {
        o.writer = Writer::kSleeping;
        o.wake.wait(lock, [&] { return o.writer != Writer::kSleeping; });
      }
    }
    return nullptr;
  }
};

Outputs& outputs() {
  static Outputs* o = new Outputs;  // never destroyed: tasks may log while the process exits
  return *o;
}

// On a fatal signal the gathered lines are written, then the signal takes
// its course.
struct sigaction gPrevious[32];
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void onFatal(int sig, siginfo_t* info, void* context) {
  Outputs& o = outputs();
  // Taken when free, so that the writer thread's batch is not read half
  // swapped; the crashing thread may hold it itself, then it reads anyway.
  bool locked = o.gatherMu.try_lock();
  writeAll(STDERR_FILENO, o.gathered);
  if (locked) o.gatherMu.unlock();
  const struct sigaction& prev = gPrevious[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void flushAtExit() { outputs().flush(); }

// Installed once, before the first gathered line.
[[maybe_unused]] const bool kInstalled = [] {
  for (int sig : kFatal) {
    struct sigaction act {};
    act.sa_sigaction = onFatal;
    act.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, &gPrevious[sig]);
  }
  std::atexit(flushAtExit);
  // A child made by fork has no writer thread, and must not inherit a lock
  // held by one.
  pthread_atfork(
      [] {
        outputs().writeMu.lock();
        outputs().gatherMu.lock();
      },
      [] {
        outputs().gatherMu.unlock();
        outputs().writeMu.unlock();
      },
      [] {
        Outputs& o = outputs();
        o.writer = Outputs::Writer::kOff;
        o.gatherMu.unlock();
        o.writeMu.unlock();
      });
  return true;
}();

}  // namespace

// Appends the line for text to out.
void appendLine(std::string& out, Level level, std::string_view text, const struct timespec& when) {
  const Stamp& stamp = stampFor(static_cast<int64_t>(when.tv_sec));
  std::string_view name = levelName(level);
  out.reserve(out.size() + 9 + stamp.size + 2 + name.size() + 3 + text.size() + 2);
  out += "[vantle][";
  out.append(stamp.text, stamp.size);
  out += "][";
  out += name;
  out += "]: ";
  out += text;
  out += " \n";
}

std::string FormatLine(Level level, std::string_view text, const struct timespec& when) {
  std::string line;
  appendLine(line, level, text, when);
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

void Flush() noexcept {
  try {
    outputs().flush();
  } catch (...) {
  }
}

void SetStderr(bool on) { outputs().toStderr.store(on, std::memory_order_relaxed); }

namespace {
// Each thread's line and message buffers, reused from line to line.
thread_local std::string tLine;
thread_local fmt::memory_buffer tMessage;
}  // namespace

namespace {
std::atomic<int> gThreshold{static_cast<int>(Level::kDebug)};

bool below(Level level) {
  return static_cast<int>(level) < gThreshold.load(std::memory_order_relaxed);
}
}  // namespace

void SetThreshold(Level level) noexcept {
  gThreshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level Threshold() noexcept { return static_cast<Level>(gThreshold.load(std::memory_order_relaxed)); }

std::optional<Level> LevelNamed(std::string_view name) noexcept {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  return std::nullopt;
}

void Write(Level level, std::string_view message) noexcept {
  if (below(level)) return;
  try {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string& line = tLine;
    line.clear();
    if (message.size() > kMaxMessage) {
      // Cut where a character begins, and say how much there was.
      std::size_t cut = kMaxMessage;
      while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
      std::string shown(message.substr(0, cut));
      shown += "…(truncated, " + std::to_string(message.size()) + " bytes)";
      appendLine(line, level, shown, now);
    } else {
      appendLine(line, level, message, now);
    }
    Outputs& o = outputs();
    if (o.toStderr.load(std::memory_order_relaxed)) {
      if (level >= Level::kWarning) {
        o.flush(line);
      } else {
        o.gather(line);
      }
    }
    if (o.anySink.load(std::memory_order_acquire)) {
      std::shared_ptr<const SinkList> sinks;
      {
        std::lock_guard lock(o.mu);
        sinks = o.sinks;
      }
      for (const auto& sink : *sinks) sink->Line(line);
    }
    // A rare long line does not keep its memory in every thread.
    if (line.capacity() > 4096) std::string().swap(line);
  } catch (...) {
  }
}

namespace detail {
void Emit(Level level, fmt::string_view format, fmt::format_args args) noexcept {
  if (below(level)) return;
  try {
    fmt::memory_buffer& message = tMessage;
    message.clear();
    fmt::vformat_to(std::back_inserter(message), format, args);
    Write(level, std::string_view(message.data(), message.size()));
    if (message.capacity() > 4096) message = fmt::memory_buffer();
  } catch (...) {
  }
}
}  // namespace detail

}  // namespace vantle::log
