#include "vantle/stage.h"

namespace vantle {
namespace {
thread_local bool tInline = false;
thread_local bool tQuick = false;
}  // namespace

void MayBlock() {
  if (tInline) throw MustRunOnWorker{};
}

bool InQuickHandler() { return tQuick; }

InlineMatching::InlineMatching() : outer_(tInline) { tInline = true; }

InlineMatching::~InlineMatching() { tInline = outer_; }

QuickHandling::QuickHandling() : outer_(tQuick) { tQuick = true; }

QuickHandling::~QuickHandling() { tQuick = outer_; }

}  // namespace vantle
