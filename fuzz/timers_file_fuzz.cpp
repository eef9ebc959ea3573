// The reminder file as it is found on disk: decoding never fails, and what
// decoded is written and read back the same.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/timer/timer.h"

namespace {

void fail(const char* what, const std::string& key) {
  std::fprintf(stderr, "%s: %s\n", what, key.c_str());
  std::abort();
}

}  // namespace

// The runtime logs a key that is not UTF-8 on every encoding; the module
// never writes one (its keys are made from numbers), so the line is noise.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  timer::TimersMap decoded = timer::DecodeTimersMap(bytes, &error);
  std::string written;
  if (!decoded.SerializeToString(&written)) fail("cannot encode", "");
  std::string again;
  timer::TimersMap reread = timer::DecodeTimersMap(written, &again);
  if (!again.empty()) fail("what was written does not decode", again);
  // The map's order is not fixed: compare entry by entry.
  if (reread.timers_size() != decoded.timers_size()) fail("entries lost or gained", "");
  for (const auto& [key, value] : decoded.timers()) {
    auto it = reread.timers().find(key);
    if (it == reread.timers().end()) fail("entry lost", key);
    if (it->second.SerializeAsString() != value.SerializeAsString()) fail("entry changed", key);
    (void)timer::GetTimerInfo(value);
  }
  // Without its entries a map encodes as the fields the schema does not know.
  reread.clear_timers();
  decoded.clear_timers();
  if (reread.SerializeAsString() != decoded.SerializeAsString()) fail("unknown fields changed", "");
  return 0;
}
