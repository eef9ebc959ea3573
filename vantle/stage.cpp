#include "vantle/stage.h"

namespace vantle {
namespace {
thread_local bool tInline = false;
}  // namespace

void MayBlock() {
  if (tInline) throw MustRunOnWorker{};
}

InlineMatching::InlineMatching() : outer_(tInline) { tInline = true; }

InlineMatching::~InlineMatching() { tInline = outer_; }

}  // namespace vantle
