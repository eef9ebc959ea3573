/*
 * Keeps one mark per thread, which InlineStage sets and restores and the two queries read.
 */
#include "vantle/stage.h"

namespace vantle {
namespace {
thread_local Inline tInline = Inline::kNo;
}  // namespace

void MayBlock() {
  if (tInline != Inline::kNo) throw MustRunOnWorker{};
}

bool InQuickHandler() { return tInline == Inline::kQuickHandler; }

// Remembers the outer mark, so nested stages have to end in reverse order.
InlineStage::InlineStage(Inline what) : outer_(tInline) { tInline = what; }

InlineStage::~InlineStage() { tInline = outer_; }

}  // namespace vantle
