#include "plugins/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vantle/plugin.h"

namespace utils {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno == EEXIST;
}

void CreatePath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos)
    throw std::runtime_error("create path " + path + ": no directory");
  std::string dir = path.substr(0, slash);
  if (dir.empty() || PathExists(dir)) return;
  // Parents are created one by one so each gets 0755 (before the umask).
  std::string part;
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error(errnoText("mkdir", part));
    }
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> WriteFileAtomic(const std::string& path, std::string_view data,
                                           int* errorCode, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // The text is made at once, before a close or unlink can change errno.
  auto failed = [&](const char* what, const std::string& on) {
    if (errorCode != nullptr) *errorCode = errno;
    return errnoText(what, on);
  };
  // Unique per process and per call, so concurrent saves never share a file.
  std::string temp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", temp);
  auto fail = [&](const char* what) {
    std::string error = failed(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // The umask may have narrowed the bits of a new file.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    std::string error = failed("close", temp);
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = failed("rename", temp);
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself lives in the directory; flush that too (best effort).
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

namespace {

// "<pid>-<n>", both decimal: the tail of a temporary's name.
bool temporaryTail(std::string_view tail) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t dash = tail.find('-');
  return dash != std::string_view::npos && digits(tail.substr(0, dash)) &&
         digits(tail.substr(dash + 1));
}

// The temporaries in dir of the file named name, or of any file when name
// is empty.
std::vector<std::string> clearTemporaries(const std::string& dir, const std::string& name) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const std::size_t mark = name.empty() ? entry.rfind(".tmp-") : name.size();
    if (mark == std::string::npos || mark == 0 ||
        (!name.empty() && entry.compare(0, mark, name) != 0) ||
        entry.compare(mark, 5, ".tmp-") != 0 ||
        !temporaryTail(std::string_view(entry).substr(mark + 5))) {
      continue;
    }
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const std::string file = it->path().string();
    if (::unlink(file.c_str()) != 0) {
      vantle::log::Warning("{}, left by an interrupted save, could not be removed: {}", file,
                           std::strerror(errno));
      continue;
    }
    vantle::log::Warning("removed {}, left by an interrupted save", file);
    removed.push_back(file);
  }
  return removed;
}

}  // namespace

std::vector<std::string> ClearInterruptedSaves(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return clearTemporaries(".", path);
  if (slash + 1 == path.size()) return {};
  return clearTemporaries(path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1));
}

std::vector<std::string> ClearInterruptedSavesIn(const std::string& directory) {
  return clearTemporaries(directory, {});
}

std::string SaveFailure(int errorCode) {
  return "保存失败: " + std::generic_category().message(errorCode);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

KeptAside KeepAside(const std::string& path, const LocalTime& t) {
  KeptAside out;
  if (!PathExists(path)) return out;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  const std::string base = path + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string keep = n == 0 ? base : base + "-" + std::to_string(n);
    // A second name for the same bytes: the store's own name is then
    // replaced atomically as always, and never goes missing.
    if (::link(path.c_str(), keep.c_str()) != 0) {
      if (errno == EEXIST) continue;
      // File systems without hard links get a copy.
      if (PathExists(keep)) continue;
      errno = 0;
      std::optional<std::string> content = ReadFile(path);
      if (!content) {
        out.Code = errno != 0 ? errno : EIO;
        out.Failure = "cannot be read";
        return out;
      }
      if (auto error = WriteFileAtomic(keep, *content, &out.Code)) {
        out.Failure = *error;
        return out;
      }
    }
    out.Name = std::move(keep);
    return out;
  }
  out.Code = EEXIST;
  out.Failure = "no free name";
  return out;
}

}  // namespace utils
