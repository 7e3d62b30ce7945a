#pragma once
// The protocol router: one endpoint serving several application protocols, one `ProtocolHandler`
// (protocol_handler.h) per ALPN.
//
//   ProtocolRouterBuilder builder(endpoint);
//   builder.add_handler("kestrune/pair/1", std::make_unique<PairHandler>(...));
//   builder.add_handler("kestrune/offer/1", std::make_unique<OfferHandler>(...));
//   ProtocolRouter router = std::move(builder).spawn();   // serves until released or shut down
//
// `spawn` sets the table's ALPNs (in table order) on the endpoint and starts the router task inside
// the caller's log span. The task's accept loop watches, in this fixed order each turn: the router
// token (shutdown asked), the connection tasks that ended, then `Endpoint::accept`. Every attempt that
// passes the filter gets a connection task of its own at once, placed next to the endpoint's QUIC
// driver: a slow or stalled peer holds only its own task. The task completes the QUIC accept, reads
// the ALPN, finds the handler (exact bytes) and awaits its `on_accepting`, then its `accept`, inside
// the span `router.accept` {me, alpn, remote}. Every failure of one connection is logged at WARN
// (target "corvane::protocol") and ends only that task. The router has no limit, queue or time-out
// of its own; the QUIC layer bounds incoming attempts (see protocol_handler.h).
//
// The router ends in one of two ways:
//   Shutdown sequence: when the router token is cancelled (`shutdown()`), `Endpoint::accept` reports
//     the endpoint closed (another holder closed it), or a connection task panicked (an exception
//     escaped it: ERROR "Task panicked: "). In order: every handler's `shutdown`, all driven at once,
//     awaited without a time limit; the handler token is cancelled (connection tasks end at their next
//     wake); `Endpoint::close` is awaited; DEBUG "Shutting down remaining tasks"; the remaining
//     connection tasks are aborted and collected (panics logged).
//   Abort: releasing the last `ProtocolRouter` handle while the task runs stops it where it waits,
//     aborts every connection task, runs no handler `shutdown` and leaves the endpoint open.
// Once the task has run, the router token is cancelled whenever its state goes (end or abort).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_handler.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/join_handle.h"

namespace corvane::protocol {

// ALPN bytes to handler, at most one per ALPN. std::string orders bytewise (as unsigned bytes) over
// the common length and puts the shorter key first on a tie, which is the table order.
using ProtocolTable = std::map<std::string, std::unique_ptr<ProtocolHandler>>;

enum class IncomingFilterOutcome : std::uint8_t { Accept = 0, Retry = 1, Reject = 2, Ignore = 3 };

// Sees each attempt before the router decides it. Accept: go on; Retry: ask the client to prove its
// address (DEBUG "filter returned Retry for an already validated connection" when it already did;
// a declined retry is refused); Reject: refuse; Ignore: drop without a word. Called from the router
// task only, and must not block.
using IncomingFilter = std::function<IncomingFilterOutcome(const Incoming&)>;

class ProtocolRouter;

class ProtocolRouterBuilder {
 public:
  explicit ProtocolRouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Registers `handler` for `alpn`; a handler already registered for it is destroyed at once.
  ProtocolRouterBuilder& add_handler(std::string alpn, std::unique_ptr<ProtocolHandler> handler);
  // Not used by the program's routers; for tests and callers that vet attempts.
  ProtocolRouterBuilder& incoming_filter(IncomingFilter filter);

  // The table's ALPNs, in table order (what spawn sets on the endpoint).
  std::vector<std::string> alpns() const;

  // Sets the ALPNs on the endpoint (a closed endpoint logs WARN, target corvane::endpoint, "Attempting
  // to set ALPNs for a closed endpoint. Ignoring." and the router then shuts down at once) and starts
  // the router task. Precondition: called on a runtime (a task, a blocking job, block_on's routine).
  ProtocolRouter spawn() &&;

 private:
  Endpoint endpoint_;
  ProtocolTable table_;
  IncomingFilter filter_;
};

// The handle of a running router. Copies share the router; the last one released aborts it (see the
// top of this file). Any thread.
class ProtocolRouter {
 public:
  const Endpoint& endpoint() const noexcept { return endpoint_; }

  // Asks for the shutdown sequence and waits until the router task has ended. Resumes on the caller's
  // executor. Cancelling the wait leaves the shutdown running. A second caller (or one after the end)
  // returns once the token is cancelled, without waiting for the task.
  asio::awaitable<void> shutdown() const;
  // Whether the router has stopped or was asked to.
  bool is_shut_down() const { return token_.is_cancelled(); }

 private:
  friend class ProtocolRouterBuilder;
  // The router task's handle; released by its last holder, it aborts the task.
  struct TaskSlot {
    std::mutex mu;
    std::optional<platform::async::JoinHandle<void>> task;
    ~TaskSlot();
  };
  ProtocolRouter(Endpoint endpoint, std::shared_ptr<TaskSlot> slot, platform::async::CancellationToken token)
      : endpoint_(std::move(endpoint)), slot_(std::move(slot)), token_(std::move(token)) {}

  Endpoint endpoint_;
  std::shared_ptr<TaskSlot> slot_;
  platform::async::CancellationToken token_;
};

}  // namespace corvane::protocol
