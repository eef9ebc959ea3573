// Sets the times of a file or directory, for dates a test cannot wait for.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace vantle::testing {

// 2040-03-01 00:00:00 UTC: past the last second a 32-bit time_t holds.
inline constexpr int64_t kAfter2038 = 2214172800;

// Sets the access and modification times of path to unixSeconds.
inline void StampFile(const std::filesystem::path& path, int64_t unixSeconds) {
  timespec times[2]{};
  times[0].tv_sec = static_cast<decltype(times[0].tv_sec)>(unixSeconds);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
      << path << ": " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), unixSeconds) << path;
}

}  // namespace vantle::testing
