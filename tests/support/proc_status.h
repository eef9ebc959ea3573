// Figures of a process as the kernel gives them in /proc/<pid>/status, for
// tests and load runs that look at its memory and threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vantle::testing {

// A field of /proc/<pid>/status as a number ("VmRSS" and "VmHWM" in kB,
// "Threads" a count); -1 when it cannot be read.
inline long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The threads of this process.
inline int ThreadsNow() { return static_cast<int>(StatusField(::getpid(), "Threads")); }

// Sets the peak (VmHWM) back to the present size, so that the next reading
// of it shows the peak from here on.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace vantle::testing
