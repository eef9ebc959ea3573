// A Q&A store file as it is found on disk: reading never fails, and what was
// read (all of it, or what could be read of a damaged file) is written and
// read back the same and undamaged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/chat/qa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [loaded, error] = chat::decodeStore(text);
  (void)error;
  const std::string written = chat::encodeStore(loaded);
  auto [reread, again] = chat::decodeStore(written);
  if (again || reread != loaded) {
    std::fprintf(stderr, "written store reads back %s\n%s\n", again ? again->c_str() : "different",
                 written.c_str());
    std::abort();
  }
  return 0;
}
