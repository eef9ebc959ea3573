#include "vantle/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
// Boost 1.74 under C++20 needs <utility> before its headers.
// clang-format off
#include <utility>
// clang-format on
#include <boost/beast/core/detail/base64.hpp>

namespace vantle {
namespace {

std::atomic<MediaMode> mode{MediaMode::kAuto};
std::atomic<std::size_t> limit{MediaOptions{}.Limit};

// Read and encoded a piece at a time (a multiple of 3 bytes, so the pieces'
// encodings join): the file's bytes are never held whole beside their text.
constexpr std::size_t kPiece = 3 * 16 * 1024;

std::string nameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::pair<std::string, MaybeError> readInline(const std::string& path, std::size_t most) {
  using Result = std::pair<std::string, MaybeError>;
  auto failed = [&](std::string why) {
    return Result{"", Error{"cannot read " + nameOf(path) + ": " + why}};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size > most) {
    return Result{"", Error{nameOf(path) + " is " + std::to_string(size) + " bytes, over the " +
                            std::to_string(most) +
                            " bytes a file may have to be sent inline ([onebot] media_limit)"}};
  }
  namespace base64 = boost::beast::detail::base64;
  constexpr std::string_view kScheme = "base64://";
  std::string out;
  out.reserve(kScheme.size() + base64::encoded_size(static_cast<std::size_t>(size)));
  out += kScheme;
  std::string piece(kPiece, '\0');
  std::size_t total = 0;
  for (;;) {
    // A piece is filled whole before it is encoded, however the reads come.
    std::size_t got = 0;
    while (got < piece.size()) {
      ssize_t n = ::read(fd, piece.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    total += got;
    // A file that grew while it was read is held to the same bound.
    if (total > most) return failed("it grew past the limit while it was read");
    const std::size_t at = out.size();
    out.resize(at + base64::encoded_size(got));
    out.resize(at + base64::encode(out.data() + at, piece.data(), got));
    if (got < piece.size()) break;
  }
  return Result{std::move(out), std::nullopt};
}

}  // namespace

void SetMediaOptions(MediaOptions options) {
  mode = options.Mode;
  limit = options.Limit;
}

MediaOptions GetMediaOptions() { return MediaOptions{mode.load(), limit.load()}; }

std::optional<MediaMode> MediaModeNamed(std::string_view name) {
  if (name == "auto") return MediaMode::kAuto;
  if (name == "file") return MediaMode::kFile;
  if (name == "base64") return MediaMode::kBase64;
  return std::nullopt;
}

bool SendsFilesByPath(const APICaller* caller) {
  switch (mode.load()) {
    case MediaMode::kFile:
      return true;
    case MediaMode::kBase64:
      return false;
    case MediaMode::kAuto:
      break;
  }
  return caller != nullptr && caller->PeerOnLoopback();
}

Task<std::pair<std::string, MaybeError>> InlineFile(std::string path) {
  auto job = [path = std::move(path), most = limit.load()] { return readInline(path, most); };
  std::pair<std::string, MaybeError> result = co_await Blocking(job);
  co_return result;
}

}  // namespace vantle
