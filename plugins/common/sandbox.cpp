/*
 * Recognises sandbox events by the dynamic type of their caller.
 */
#include "plugins/common/sandbox.h"

namespace utils {

bool FromSandbox(const vantle::Ctx& ctx) {
  return dynamic_cast<const SandboxCaller*>(ctx.Caller().get()) != nullptr;
}

}  // namespace utils
