// The real websocket client, connected to a simulator on loopback, with
// shortened time limits. Its listening loop runs on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tools/onebot-sim/sim.h"
#include "vantle/callermap.h"
#include "vantle/driver/websocket.h"
#include "vantle/task.h"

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
  // Starts connecting at once; handler receives every event frame.
  BotClient(std::string url, std::string token, FrameHandler handler,
            driver::WSClientTimeouts timeouts = ShortTimeouts())
      : client_(std::make_shared<driver::WSClient>(std::move(url), std::move(token), timeouts)) {
    thread_ = std::thread([client = client_, handler = std::move(handler)] {
      client->Connect();
      client->Listen(handler);
    });
  }
  ~BotClient() {
    client_->Stop();
    thread_.join();
  }

  const std::shared_ptr<driver::WSClient>& Ptr() const { return client_; }
  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) const {
    return client_->CallApi(std::move(request));
  }
  int64_t SelfID() const { return client_->SelfID(); }

  // Whether the registry holds this client under id within limit.
  bool WaitRegistered(int64_t id, std::chrono::milliseconds limit) const {
    return waitFor(limit, [&] { return Callers().Load(id).get() == client_.get(); });
  }
  bool WaitUnregistered(int64_t id, std::chrono::milliseconds limit) const {
    return waitFor(limit, [&] { return Callers().Load(id).get() != client_.get(); });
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
  std::thread thread_;
};

}  // namespace vantle::testing
