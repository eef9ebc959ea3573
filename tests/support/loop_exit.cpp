// Linked into every test program: the loop's thread and the blocking pool
// stop before main returns, so no handler runs while static objects are
// destroyed (on a slow emulator that window is wide enough to crash in).
#include <gtest/gtest.h>

#include "vantle/async.h"

namespace {

class LoopExit : public ::testing::Environment {
 public:
  void TearDown() override { vantle::loop::Finish(); }
};

[[maybe_unused]] ::testing::Environment* const loopExit =
    ::testing::AddGlobalTestEnvironment(new LoopExit);

}  // namespace
