// The reverse websocket: the bot listens, and OneBot implementations dial it,
// one account each (or two connections of one account, its API and its
// events). Each account is an APICaller of its own, registered under its
// number while it can be called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantle/detail/driver.h"
#include "vantle/types.h"

namespace vantle::driver {

struct WSServerOptions {
  std::string Host = "127.0.0.1";  // a numeric address
  uint16_t Port = 0;               // 0 picks a free one
  std::string AccessToken;  // empty: any dialler is taken
  // From the accept to the upgrade's answer; a slower dialler is dropped.
  std::chrono::milliseconds Handshake{5'000};
  std::chrono::milliseconds Call{30'000};  // wait for one API response
  std::chrono::milliseconds Idle{60'000};  // as WSClientTimeouts::Idle; zero turns it off
  // Connections open and handshaking at once; a dial past them is closed.
  std::size_t MaxConnections = 64;
};

// Create with std::make_shared. Bind, Start and Stop from any thread; the
// connections run on the loop.
class WSServer final : public detail::Driver, public std::enable_shared_from_this<WSServer> {
 public:
  explicit WSServer(WSServerOptions options);
  ~WSServer() override;
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  // Opens the listening socket; the line saying why it cannot be opened.
  std::optional<std::string> Bind();
  uint16_t Port() const;  // once bound
  // Takes connections on the loop and hands every event to the stage, with
  // the account it came for as its caller.
  void Start(detail::FrameStage stage) override;
  // Stops listening and drops every connection at once.
  void Stop();
  // An orderly end as WSClient::Shutdown: events are no longer handed on,
  // those under way get up to grace, then each connection gets a close
  // frame. From a thread other than the loop's.
  void Shutdown(std::chrono::milliseconds grace);

  // The accounts that can be called now, in number order. Any thread.
  std::vector<int64_t> Accounts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::driver
