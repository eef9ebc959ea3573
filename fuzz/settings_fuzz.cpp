// The settings file as a user may write it: reading never fails, and a
// refused file is told in one line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings.h"

namespace {

// The reader takes a path: each input is written to one scratch file.
std::filesystem::path scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/vantle-fuzz-settings-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  ::close(fd);
  scratch = name;
  std::atexit([] { std::filesystem::remove(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(scratch.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  vantle::app::Settings settings;
  if (auto error = vantle::app::LoadSettings(scratch, settings)) {
    if (error->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
