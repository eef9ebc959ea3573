// The real websocket client, connected to a simulator on loopback, with
// shortened time limits. It runs on the loop, which runs on a thread of its
// own in tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tools/onebot-sim/sim.h"
#include "vantle/detail/callermap.h"
#include "vantle/detail/driver.h"
#include "vantle/driver/websocket.h"
#include "support/on_loop.h"

namespace vantle::testing {

inline driver::WSClientTimeouts ShortTimeouts() {
  driver::WSClientTimeouts t;
  t.Handshake = std::chrono::milliseconds(2000);
  t.Redial = std::chrono::milliseconds(50);
  t.Call = std::chrono::milliseconds(2000);
  return t;
}

class BotClient {
 public:
  // Starts connecting at once; stage receives every event frame, on the
  // loop.
  BotClient(std::string url, std::string token, vantle::detail::FrameStage stage,
            driver::WSClientTimeouts timeouts = ShortTimeouts())
      : client_(std::make_shared<driver::WSClient>(std::move(url), std::move(token), timeouts)) {
    OnLoop([&] { client_->Start(std::move(stage)); });
  }
  ~BotClient() { client_->Stop(); }

  const std::shared_ptr<driver::WSClient>& Ptr() const { return client_; }
  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) const {
    return client_->CallApi(std::move(request));
  }
  int64_t SelfID() const { return client_->SelfID(); }

  // Whether the registry holds this client under id within limit.
  bool WaitRegistered(int64_t id, std::chrono::milliseconds limit) const {
    return waitFor(limit, [&] { return vantle::detail::Callers().Load(id).get() == client_.get(); });
  }
  bool WaitUnregistered(int64_t id, std::chrono::milliseconds limit) const {
    return waitFor(limit, [&] { return vantle::detail::Callers().Load(id).get() != client_.get(); });
  }

 private:
  template <class F>
  static bool waitFor(std::chrono::milliseconds limit, F done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<driver::WSClient> client_;
};

}  // namespace vantle::testing
