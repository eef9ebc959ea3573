// A store that cannot be written, also for root (who ignores directory
// permissions, and tests here run as root): while a FileSizeLimit lives, no
// regular file of this process can grow past its limit, so a write beyond it
// fails with EFBIG as a write to a full disk fails with ENOSPC. SIGXFSZ is
// ignored meanwhile, so the write fails instead of the process ending.
// Process-wide: for tests in which nothing else writes files meanwhile.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vantle::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit = 0) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) fail("getrlimit");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &savedAction_) != 0) fail("sigaction");
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) fail("setrlimit");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // What the saves are told: the system's text for EFBIG.
  static std::string Reason() { return std::strerror(EFBIG); }

 private:
  static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  rlimit saved_{};
  struct sigaction savedAction_ {};
};

}  // namespace vantle::testing
