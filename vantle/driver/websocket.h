// The forward websocket client: dials a OneBot implementation, keeps the
// connection for ever and carries both its events and the bot's API calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vantle/detail/driver.h"
#include "vantle/types.h"

namespace vantle::driver {

struct WSClientTimeouts {
  std::chrono::milliseconds Handshake{45'000};  // whole opening: resolve, proxy, TLS, upgrade
  std::chrono::milliseconds Redial{2'000};      // pause after a failed dial
  // A refused access token (the upgrade declined with 401 or 403, a failed
  // answer with retcode 1401 or 1403 that no call asked for, or a close
  // within Refusal of the opening) doubles the pause, from Redial up to
  // this; back to Redial once a connection has carried events or answers.
  std::chrono::milliseconds RedialLimit{60'000};
  std::chrono::milliseconds Refusal{1'000};
  std::chrono::milliseconds Call{30'000};       // wait for one API response
  std::chrono::milliseconds Reconnect{3};       // pause after a connection broke
  // Receiving nothing for half of this sends a ping; nothing for the whole
  // of it closes the connection, which is then dialled again. Notices a peer
  // that went away without a word (a half-open TCP connection, a hung
  // implementation). Zero turns it off.
  std::chrono::milliseconds Idle{60'000};
};

// Create with std::make_shared: events are handed on with the client as
// their caller. The connection runs on the loop (Start); PostApi and Call
// may be used from any thread, CallApi (which waits) from any thread but the
// loop's.
class WSClient final : public detail::Driver,
                       public APICaller,
                       public std::enable_shared_from_this<WSClient> {
 public:
  WSClient(std::string url, std::string accessToken, WSClientTimeouts timeouts = {});
  ~WSClient() override;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Dials on the loop, and hands every event frame to the stage there.
  void Start(detail::FrameStage stage) override;
  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) override;
  void PostApi(APIRequest request, Answered answered) override;
  // That of the connection opened last; false before the first.
  bool PeerOnLoopback() const override;

  const std::string& Url() const;
  // The account behind the connection, once the lookup after connecting has
  // finished; 0 before.
  int64_t SelfID() const;
  // Closes the connection and ends the listening; the client stays usable
  // for nothing else. For tests and an orderly exit.
  void Stop();
  // An orderly end: event frames are no longer handed on, the events under
  // way get up to grace to finish (their API calls are still answered), then
  // the connection is closed with a close frame (normal closure). Call from
  // a thread other than the loop's; the client is then stopped.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::driver
