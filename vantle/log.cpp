#include "vantle/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace vantle::log {
namespace {

// spdlog names its levels in lower case ("warning"); our lines carry them in
// capitals.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "TRACE";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::shared_ptr<spdlog::logger> makeLogger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vantle", sink);
  logger->set_formatter(LineFormatter());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

spdlog::level::level_enum toSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kError:
      break;
  }
  return spdlog::level::err;
}

}  // namespace

std::unique_ptr<spdlog::formatter> LineFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("[vantle][%Y-%m-%d %H:%M:%S][%*]: %v ");
  return formatter;
}

std::shared_ptr<spdlog::logger> Logger() {
  // Never destroyed: tasks may still log while the process exits.
  static auto* logger = new std::shared_ptr<spdlog::logger>(makeLogger());
  return *logger;
}

namespace detail {
void Emit(Level level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    Write(level, fmt::vformat(format, args));
  } catch (...) {
  }
}
}  // namespace detail

void Write(Level level, std::string_view message) noexcept {
  try {
    Logger()->log(toSpd(level), spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
  }
}

}  // namespace vantle::log
