#include "vantle/detail/dispatch.h"
#include "vantle/detail/waits.h"
#include "vantle/driver/websocket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include "vantle/detail/callermap.h"
#include "vantle/detail/decode.h"
#include "vantle/loop_io.h"
#include "vantle/driver/beast.h"
#include "vantle/driver/connection.h"
#include "vantle/driver/dial.h"
#include "vantle/driver/dialer.h"
#include "vantle/driver/pending.h"
#include "vantle/engine.h"
#include "vantle/event_channel.h"
#include "vantle/json.h"
#include "vantle/detail/limits.h"
#include "vantle/log.h"
#include "vantle/metrics.h"
#include "vantle/text/text.h"

namespace vantle::driver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::awaitable;

// After a frame this large its buffers are given back to the system.
constexpr std::size_t kLargeFrame = 256u << 10;
// How long an orderly end waits for the server's answer to its close frame.
constexpr std::chrono::milliseconds kCloseLimit{1000};
// The longest pause between two looks for posted calls past their time
// limit; shorter for a shorter limit, a quarter of it.
constexpr std::chrono::milliseconds kExpiryLook{1000};
// Dropped events are told in one warning line per this much time.
constexpr std::chrono::milliseconds kDropReport{1000};
// This many events under way are a flood (as are many calls waiting for
// their answers, PendingCalls::Store, and a burst of events one after the
// other): once it has drained, the memory it freed goes back to the system.
constexpr std::size_t kFloodEvents = 64;
// This many events since the memory was last given back are a burst, though
// each may have ended at once.
constexpr std::size_t kBurstEvents = 256;
// No event for this long and none under way: a flood has drained.
constexpr std::chrono::milliseconds kQuiet{250};
// Fewer calls than this waiting: a flood of them has drained.
constexpr std::size_t kFewCalls = 64;

// Events under way that do not wait for a later event: these fill the
// event bound; a wait needs an event to end, so it must not.
std::size_t eventsBusy() { return detail::EventsInFlight() - detail::EventsWaiting(); }

// A pause as a log line tells it.
std::string shownPause(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + " s";
  return std::to_string(pause.count()) + " ms";
}

// The read ended because the implementation closed the connection.
bool closedByPeer(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == net::error::eof ||
         ec == net::error::connection_reset;
}

}  // namespace

struct WSClient::Impl {
  Impl(WSClient* owner, std::string url, std::string token, WSClientTimeouts timeouts)
      : owner(owner),
        url(std::move(url)),
        shownUrl(ShownUrl(this->url)),
        timeouts(timeouts),
        dialer(this->url, std::move(token), timeouts.Handshake) {}

  WSClient* owner;
  const std::string url;
  const std::string shownUrl;  // what the log shows of it
  const WSClientTimeouts timeouts;

  // Everything below is used on the loop only, but for these flags, which
  // Stop and Shutdown set from other threads.
  std::atomic<bool> stopping{false};
  // Set by Shutdown: event frames are no longer handed on, answers still are.
  std::atomic<bool> draining{false};
  std::atomic<int64_t> selfID{0};
  std::atomic<bool> peerLoopback{false};

  uint64_t seq = 0;
  // Bumped when a connection opens and when it breaks, so a lookup that
  // outlived its connection does not register the client.
  uint64_t generation = 0;
  // Events seen, and those since the memory was last given back.
  uint64_t eventsSeen = 0;
  std::size_t eventsSinceGiveBack = 0;
  // The look for the quiet after a flood, while one is due.
  bool quietLookDue = false;
  net::steady_timer quietLook{loop::Context()};
  // Events dropped since the last warning line, and the timer of the next
  // one.
  uint64_t droppedEvents = 0;
  std::size_t underWayAtDrop = 0;  // the most under way when one was dropped
  bool dropReportDue = false;
  net::steady_timer dropReport{loop::Context()};

  PendingCalls pending;
  Dialer dialer;
  std::shared_ptr<Connection> conn;

  // Refused dials and connections since a connection last carried events
  // or answers: each doubles the pause before the next dial.
  int refusals = 0;
  // Of the current connection: when it opened, whether it carried an event
  // or an answer, whether it was refused (told once, whatever tells it).
  std::chrono::steady_clock::time_point openedAt;
  bool carried = false;
  bool refused = false;

  // The pause after the refusals so far: Redial, doubled for each after the
  // first, at most RedialLimit.
  std::chrono::milliseconds refusalPause() const {
    std::chrono::milliseconds pause = timeouts.Redial;
    for (int i = 1; i < refusals && pause < timeouts.RedialLimit; ++i) pause *= 2;
    return std::max(timeouts.Redial, std::min(pause, timeouts.RedialLimit));
  }

  // The implementation took the connection and then refused it: one line,
  // whichever sign came first.
  void refuse(const std::string& sign) {
    if (refused) return;
    refused = true;
    ++refusals;
    log::Error("the implementation refused the access token ({}); dialling again in {}", sign,
               shownPause(refusalPause()));
  }

  // Events or answers came: the token was taken.
  void carriedSomething() {
    carried = true;
    refusals = 0;
  }

  // Dials until a connection is open, as often as it takes.
  awaitable<void> dial() {
    log::Info("开始尝试连接到Websocket服务器: {}", shownUrl);
    metrics::SetConnection(metrics::Connection::kConnecting);
    net::steady_timer pause(co_await net::this_coro::executor);
    while (!stopping) {
      DialResult result = co_await dialer.Once();
      // A stop that came as the dial finished had nothing left to end: the
      // connection it made is closed here rather than kept open.
      if (stopping) {
        if (result.connection) result.connection->Close();
        break;
      }
      if (result.connection) {
        conn = std::move(result.connection);
        peerLoopback = conn->peerLoopback;
        openedAt = std::chrono::steady_clock::now();
        carried = false;
        refused = false;
        uint64_t gen = ++generation;
        if (timeouts.Idle.count() > 0) {
          // Ends with the connection, or when the client stops.
          // Holds the connection weakly: one that broke is freed at once.
          auto current = [this, c = std::weak_ptr<Connection>(conn)] {
            return !stopping && conn != nullptr && conn == c.lock();
          };
          net::co_spawn(pause.get_executor(), KeepAlive(conn, timeouts.Idle, current),
                        [self = owner->shared_from_this()](std::exception_ptr) {});
        }
        net::co_spawn(pause.get_executor(), tidy(conn),
                      [self = owner->shared_from_this()](std::exception_ptr) {});
        startLookup(gen);
        metrics::SetConnection(metrics::Connection::kConnected);
        log::Info("连接Websocket服务器: {} 成功", shownUrl);
        co_return;
      }
      if (stopping) break;
      log::Warning("连接到Websocket服务器 {} 时出现错误: {}", shownUrl, result.error);
      std::chrono::milliseconds wait = timeouts.Redial;
      if (result.declined == 401 || result.declined == 403) {
        ++refusals;
        wait = refusalPause();
      }
      pause.expires_after(wait);
      metrics::CountReconnect();
      error_code ignored;
      co_await pause.async_wait(withError(ignored));
    }
  }

  // For the life of a connection, whatever its keep-alive: ends the calls
  // past their time limit. Every call then ends within a quarter of its
  // limit past it.
  awaitable<void> tidy(std::shared_ptr<Connection> connection) {
    using std::chrono::milliseconds;
    // Held weakly, so a connection that broke is freed at once rather than
    // at this look's next turn.
    const std::weak_ptr<Connection> weak = connection;
    const auto live = [&] {
      std::shared_ptr<Connection> c = weak.lock();
      return !stopping && c != nullptr && !c->broken && conn == c;
    };
    connection.reset();
    net::steady_timer tick(co_await net::this_coro::executor);
    const milliseconds every = std::clamp(
        std::chrono::duration_cast<milliseconds>(timeouts.Call / 4), milliseconds(1), kExpiryLook);
    while (live()) {
      tick.expires_after(every);
      error_code ignored;
      co_await tick.async_wait(withError(ignored));
      if (!live()) break;
      pending.Expire();
    }
  }

  // Marks a flood and looks, every kQuiet until it has drained (no new
  // event, none under way, few calls waiting for answers), to hand the free
  // pages back then: while it goes on they would be in use again at once.
  void flood() {
    if (quietLookDue) return;
    quietLookDue = true;
    quietLook.expires_after(kQuiet);
    quietLook.async_wait([this, self = owner->shared_from_this(), seen = eventsSeen](error_code ec) {
      quietLookDue = false;
      if (ec || stopping) return;
      if (eventsSeen != seen || eventsBusy() > 0 || pending.Size() >= kFewCalls) {
        flood();
        return;
      }
      pending.Shrink();  // the buckets of the flood's calls
      eventsSinceGiveBack = 0;
      ReleaseFreedMemory();
    });
  }

  // Events beyond the bound are dropped, and told in one warning line a
  // second.
  void dropEvent(std::size_t underWay) {
    ++droppedEvents;
    underWayAtDrop = std::max(underWayAtDrop, underWay);
    metrics::CountDroppedEvent();
    if (dropReportDue) return;
    dropReportDue = true;
    dropReport.expires_after(kDropReport);
    dropReport.async_wait([this, self = owner->shared_from_this()](error_code ec) {
      dropReportDue = false;
      if (ec) return;
      log::Warning("event queue full ({} events under way): {} events dropped",
                   std::exchange(underWayAtDrop, 0), std::exchange(droppedEvents, 0));
    });
  }

  void startLookup(uint64_t gen) {
    Spawn([](std::shared_ptr<WSClient> self, uint64_t gen) -> Task<void> {
      APIRequest login{"get_login_info", nullptr, 0};
      auto [response, error] = co_await self->Call(std::move(login));
      Impl& impl = *self->impl_;
      // The connection it asked on is gone: the next lookup registers.
      if (impl.stopping || impl.generation != gen) co_return;
      int64_t id = error ? 0 : json::GetInt(response.Data, "user_id");
      impl.selfID = id;
      metrics::SetAccount(id, error ? "" : json::GetText(response.Data, "nickname"));
      detail::Callers().Store(id, self);
      metrics::SetAccountUp(id, true);
    }(owner->shared_from_this(), gen));
  }

  awaitable<void> listen(detail::FrameStage stage) {
    if (!conn) co_await dial();
    net::steady_timer pause(co_await net::this_coro::executor);
    beast::flat_buffer buffer;
    while (!stopping) {
      buffer.clear();
      bool text = false;
      std::shared_ptr<Connection> current = conn;
      error_code ec = co_await current->Read(buffer, text);
      if (stopping) break;
      if (ec && current->idle) ec = beast::error::timeout;
      // Closed at once, with nothing carried: the upgrade went through and
      // the implementation then refused the connection.
      if (ec && !carried && closedByPeer(ec) &&
          std::chrono::steady_clock::now() - openedAt < timeouts.Refusal) {
        std::string sign = "closed right after the opening";
        if (current->closeCode != 0) {
          sign =
              "closed with code " + std::to_string(current->closeCode) + " right after the opening";
        }
        refuse(sign);
      }
      if (ec) {
        // A lookup still finishing for this connection must not register
        // the client after this removal.
        ++generation;
        detail::Callers().DeleteIf(selfID, owner);
        metrics::SetAccountUp(selfID, false);
        log::Warning("Websocket服务器连接断开...");
        metrics::SetConnection(metrics::Connection::kDisconnected);
        metrics::CountReconnect();
        current->broken = true;
        current->Close();
        conn.reset();
        pending.FailAll(ec.message());
        pause.expires_after(refused ? refusalPause() : timeouts.Reconnect);
        error_code ignored;
        co_await pause.async_wait(withError(ignored));
        co_await dial();
        continue;
      }
      if (!text) {
        // OneBot speaks in text frames only.
        log::Warning("a binary frame of {} bytes was dropped", buffer.size());
        continue;
      }
      bool large = buffer.size() > kLargeFrame;
      try {
        std::string frame = beast::buffers_to_string(buffer.data());
        if (large) {
          buffer.clear();
          buffer.shrink_to_fit();
        }
        onFrame(detail::ReadFrame(std::move(frame)), stage);
      } catch (const std::exception& e) {
        // Out of memory: this frame is lost, the connection is not.
        // Escaping, it would end the listening for good.
        log::Error("a frame was dropped: {}", e.what());
      }
      if (large) ReleaseFreedMemory();
    }
    // A stop that came while a dial was under way found no connection to
    // close: the one the dial opened is closed here.
    if (conn) conn->Close();
    metrics::SetConnection(metrics::Connection::kDisconnected);
  }

  // The frame was parsed once, here; the event processor gets the parsed
  // value. Responses go to their call, which goes on here; events to the
  // stage, where they are matched and handled.
  void onFrame(detail::Frame frame, const detail::FrameStage& stage) {
    const Json& parsed = frame.Value;
    if (!frame.Decoded && parsed.is_object() && parsed.contains("echo")) {
      log::Debug("接收到API调用返回: {}", text::TrimSpace(frame.Text));
      APIResponse response = DecodeResponse(parsed);
      const bool refusal =
          response.Status == "failed" && (response.RetCode == 1401 || response.RetCode == 1403);
      if (auto p = pending.Take(response.Echo)) {
        if (!refusal) carriedSomething();
        metrics::CallEnded(p->mark, response.Status == "failed" ? metrics::CallResult::kFailed
                                                                : metrics::CallResult::kOk);
        PendingCalls::Tell(p->then, std::move(response), std::nullopt);
      } else if (refusal && (response.Echo == 0 || response.Echo > seq)) {
        // An answer to no call of the bot's: the implementation's word on
        // the connection itself. Nothing more comes of it.
        refuse("retcode " + std::to_string(response.RetCode));
        if (conn) conn->Close();
      }
      return;
    }
    if (draining) return;
    std::size_t underWay = eventsBusy();
    if (underWay >= detail::GetEngineLimits().MaxQueuedEvents) {
      // Kept from the matchers, but not from a wait that may be waiting
      // for it.
      if (detail::WaitsUnderWay() > 0) detail::DispatchToWaits(std::move(frame), owner->shared_from_this());
      dropEvent(underWay);
      return;
    }
    ++eventsSeen;
    if (!carried) carriedSomething();
    if (underWay >= kFloodEvents || ++eventsSinceGiveBack >= kBurstEvents) flood();
    bool heartbeat = !frame.Decoded && parsed.is_object() &&
                     json::GetText(parsed, "meta_event_type") == "heartbeat";
    if (!heartbeat) log::Debug("接收到事件: {}", frame.Text);
    stage(std::move(frame), owner->shared_from_this());
  }

  void post(std::uint64_t echo, APIRequest request, Answered answered);
};

WSClient::WSClient(std::string url, std::string accessToken, WSClientTimeouts timeouts)
    : impl_(std::make_unique<Impl>(this, std::move(url), std::move(accessToken), timeouts)) {}

WSClient::~WSClient() = default;

const std::string& WSClient::Url() const { return impl_->url; }

int64_t WSClient::SelfID() const { return impl_->selfID; }

bool WSClient::PeerOnLoopback() const { return impl_->peerLoopback; }

void WSClient::Start(detail::FrameStage stage) {
  if (impl_->stopping) return;
  // The listening holds the client until it ends, after Stop.
  net::co_spawn(loop::Context(), impl_->listen(std::move(stage)),
                [self = shared_from_this()](std::exception_ptr e) {
                  if (!e) return;
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    log::Error("websocket listening failed: {}", ex.what());
                  }
                });
}

void WSClient::Shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  if (impl.stopping) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  impl.draining = true;
  // No event comes any more: every wait for one ends now, as unanswered,
  // and so does any a handler starts meanwhile, so their handlers finish
  // within the grace rather than wait through it.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> waitsEnded = ended->get_future();
  loop::Post([ended] {
    detail::EndWaits();
    ended->set_value();
  });
  waitsEnded.wait_until(deadline);
  // The events under way go on on the loop; their calls are still answered.
  while (detail::EventsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The read that the close ends finds stopping set, so nothing redials.
  auto closed = std::make_shared<std::promise<error_code>>();
  std::future<error_code> result = closed->get_future();
  std::shared_ptr<WSClient> self = shared_from_this();
  loop::Post([self, closed] {
    Impl& impl = *self->impl_;
    if (impl.stopping.exchange(true)) {
      closed->set_value(net::error::not_connected);
      return;
    }
    detail::Callers().DeleteIf(impl.selfID, self.get());
    impl.dialer.End();
    EnqueueClose(impl.conn, closed);
  });
  result.wait_until(std::max(deadline, std::chrono::steady_clock::now() + kCloseLimit));
  loop::Post([self] {
    if (self->impl_->conn) self->impl_->conn->Close();
    detail::AllowWaits();
  });
}

void WSClient::Stop() {
  std::shared_ptr<WSClient> self = shared_from_this();
  auto stop = [self] {
    Impl& impl = *self->impl_;
    if (impl.stopping.exchange(true)) return;
    detail::Callers().DeleteIf(impl.selfID, self.get());
    impl.dialer.End();
    if (impl.conn) impl.conn->Close();
  };
  if (loop::InLoop()) {
    stop();
  } else {
    loop::Post(stop);
  }
}

void WSClient::Impl::post(std::uint64_t echo, APIRequest request, Answered answered) {
  if (stopping) {
    answered(APIResponse{}, Error{"client stopped"});
    return;
  }
  request.Echo = echo;
  auto [frame, error] = SerializeRequest(request);
  if (error) {
    answered(APIResponse{}, std::move(error));
    return;
  }
  metrics::CountAccountReply(selfID, request.Action);
  if (pending.Store(echo, {std::move(answered), std::chrono::steady_clock::now() + timeouts.Call,
                           metrics::CallStarted(request.Action)})) {
    flood();
  }
  // Dropped unwritten while the client is being destroyed, there is nobody
  // left to tell.
  std::weak_ptr<WSClient> weak = owner->weak_from_this();
  auto outcome = std::make_shared<Connection::WriteOutcome>([weak, echo](error_code ec) {
    if (auto self = weak.lock()) self->impl_->pending.FailPosted(echo, ec.message());
  });
  if (request.Quiet) outcome->Hide(request.Action + " (内容不记录)");
  EnqueueWrite(conn, std::move(frame), std::move(outcome));
}

void WSClient::PostApi(APIRequest request, Answered answered) {
  if (loop::InLoop()) {
    impl_->post(++impl_->seq, std::move(request), std::move(answered));
    return;
  }
  // From another thread (a test's): the call is made on the loop.
  std::shared_ptr<WSClient> self = shared_from_this();
  loop::Post([self, request = std::move(request), answered = std::move(answered)]() mutable {
    self->impl_->post(++self->impl_->seq, std::move(request), std::move(answered));
  });
}

std::pair<APIResponse, MaybeError> WSClient::CallApi(APIRequest request) {
  // Waits here: for threads other than the loop's only (tests, tools).
  if (loop::InLoop()) return {APIResponse{}, Error{"a waiting call on the loop"}};
  auto result = std::make_shared<std::promise<std::pair<APIResponse, MaybeError>>>();
  auto future = result->get_future();
  PostApi(std::move(request), [result](APIResponse r, MaybeError e) {
    result->set_value({std::move(r), std::move(e)});
  });
  return future.get();
}

}  // namespace vantle::driver
