// Opens one websocket connection: lookup, TCP, an HTTP proxy's tunnel, TLS
// and the upgrade, all within the handshake's time limit. Used on the loop
// only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vantle/driver/connection.h"
#include "vantle/driver/dial.h"

namespace vantle::driver {

struct DialResult {
  std::shared_ptr<Connection> connection;
  std::string error;
  // The HTTP status of an upgrade the server declined (401, 403, ...); 0
  // for any other failure.
  int declined = 0;
};

struct DialState;

class Dialer {
 public:
  // url as configured (credentials and all); handshake bounds a whole dial.
  Dialer(std::string url, std::string accessToken, std::chrono::milliseconds handshake);
  ~Dialer();

  // One dial: a connection, or why there is none.
  boost::asio::awaitable<DialResult> Once();
  // Ends the dial under way: its lookup is cancelled and its socket closed.
  void End();

 private:
  tls::Context* tlsContext(std::string& error);

  const std::string url_;
  const std::string accessToken_;
  const std::chrono::milliseconds handshake_;
  std::unique_ptr<tls::Context> tlsClient_;  // made by the first TLS dial
  // The dial under way, which a stop ends at once.
  std::weak_ptr<DialState> dialing_;
};

}  // namespace vantle::driver
