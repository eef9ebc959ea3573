// File helpers shared by the plugins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/clock.h"

namespace utils {

// True when a status query of path succeeds (or reports that it exists).
bool PathExists(const std::string& path);

// Creates the directory part of path (everything before its last "/") with
// its missing parents, permission bits 0755, unless it exists already.
// Throws std::runtime_error when it cannot be created; in a start-up task
// that ends the program.
void CreatePath(const std::string& path);

// The size of the file in bytes, or 0 when a status query fails.
int64_t FileSize(const std::string& path);

// Replaces path with data atomically: the bytes go to a temporary file in the
// same directory, which is flushed to disk and renamed over path, so a crash
// or a full disk leaves either the old file or the new one, never a torn one.
// The file gets permission bits mode (0644 unless told). Returns the error
// text on failure (the call, the path and the reason), and the errno of the
// failing call in *errorCode when it is given.
std::optional<std::string> WriteFileAtomic(const std::string& path, std::string_view data,
                                           int* errorCode = nullptr, unsigned mode = 0644);

// Removes what saves of path interrupted by a crash or a power cut left
// beside it: files named as WriteFileAtomic names its temporaries,
// "<name of path>.tmp-<pid>-<n>", and nothing else. For a store while it
// loads, before it writes anything. Logs one line for each file removed and
// returns their paths.
std::vector<std::string> ClearInterruptedSaves(const std::string& path);
// The same for every file of directory (a folder of pictures, each saved
// on its own): "<name>.tmp-<pid>-<n>" of any name.
std::vector<std::string> ClearInterruptedSavesIn(const std::string& directory);

// What a user is told when a store could not be written: "保存失败: " and the
// system's text for errorCode, without the path.
std::string SaveFailure(int errorCode);

// A file that could not be read is kept beside itself, as
// "<path>.damaged-<local time>" (with "-<n>" when that name is taken), before
// the store writes a new one: a second name for the same bytes where the file
// system allows it, else a copy. Code is 0 when it was kept (Name says where)
// or when path is gone; otherwise the errno, and Failure says what failed.
struct KeptAside {
  int Code = 0;
  std::string Name;
  std::string Failure;
};
KeptAside KeepAside(const std::string& path, const LocalTime& now);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace utils
