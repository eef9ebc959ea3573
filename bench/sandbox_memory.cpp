// Load run: what the console sandbox's ring of entries holds in memory. The
// ring is filled by the bot's sends, first short answers, then long ones,
// and the heap in use (what the ring holds) and the resident size (which
// keeps the freed working memory of the fills too) are printed after each.
//
//   sandbox_memory
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "console/routes.h"
#include "console/sandbox.h"
#include "support/proc_status.h"
#include "vantle/async.h"

namespace {

void fillHere(vantle::console::Sandbox& box, const std::string& text, int count) {
  for (int i = 0; i < count; ++i) {
    box.CallApi(vantle::APIRequest{
        "send_group_msg",
        nlohmann::json{{"group_id", vantle::console::kSandboxGroupBase + 1},
                       {"message", "[CQ:at,qq=20003]" + text + "[CQ:face,id=1]"}},
        0});
  }
}

// On the loop, where the bot's calls are answered.
void fill(vantle::console::Sandbox& box, const std::string& text, int count) {
  std::promise<void> done;
  vantle::loop::Post([&] {
    fillHere(box, text, count);
    done.set_value();
  });
  done.get_future().get();
}

long heapKb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

std::size_t textBytes(const vantle::console::Sandbox& box) {
  return box.Since(0)["entries"].dump().size();
}

}  // namespace

int main() {
  vantle::loop::EnsureRunning();
  const long start = vantle::testing::StatusField(::getpid(), "VmRSS");
  const long heap = heapKb();
  auto box = std::make_shared<vantle::console::Sandbox>();
  std::printf("empty sandbox: heap +%ld KB, rss +%ld KB\n", heapKb() - heap, vantle::testing::StatusField(::getpid(), "VmRSS") - start);
  fill(*box, std::string(200, 'a'), 1000);
  std::printf("200-byte answers x1000: %zu entries, %zu bytes of JSON, heap +%ld KB, rss +%ld KB\n",
              box->Since(0)["entries"].size(), textBytes(*box), heapKb() - heap, vantle::testing::StatusField(::getpid(), "VmRSS") - start);
  fill(*box, std::string(4000, 'b'), 1000);
  std::printf(
      "4000-byte answers x1000: %zu entries, %zu bytes of JSON, heap +%ld KB, rss +%ld KB\n",
      box->Since(0)["entries"].size(), textBytes(*box), heapKb() - heap, vantle::testing::StatusField(::getpid(), "VmRSS") - start);
  return 0;
}
