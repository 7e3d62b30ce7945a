#pragma once
// The network-report client as the socket uses it: one run at a time yields a `Report` or none, and
// `run_net_report`, the body of the report task the socket spawns for one run.
//
// Least form: the client's probes (address discovery over QUIC, HTTPS latency, captive portal) come
// with the network report. The socket's stand-in client measures nothing: with relays configured its
// report holds only `preferred_relay`, the first relay in URL order (what a measured report picks
// with one relay), so that a home relay is chosen; without relays it yields no report. The relay map
// moves into the real client's constructor. What a real client keeps between runs to finish each
// report and choose the preferred relay is built (report_history.h).

#include <memory>
#include <optional>

#include "corvane/net_report/report.h"
#include "corvane/relay_map.h"
#include "platform/async/async_mutex.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"

namespace corvane::socket {
class Socket;
}

namespace corvane::net_report {

class NetReportClient {
 public:
  virtual ~NetReportClient() = default;
  // One report run for `reason` from the interfaces `if_state`; none when it produced no report.
  // Runs on the caller's executor; cancelled with the task that awaits it.
  virtual platform::async::asio::awaitable<std::optional<Report>> run(UpdateReason reason, IfStateDetails if_state) = 0;
};

// What a client is made with (probes: HTTPS when `https`, QUIC address discovery over IPv4 and IPv6
// when `quic` is present and asks for them).
struct NetReportOptions {
  struct Quic {
    bool ipv4 = true;
    bool ipv6 = false;
  };
  std::optional<Quic> quic;
  bool https = true;
  bool captive_portal_enabled = true;
  // The socket's relays (shared: the stand-in reads them at every run).
  RelayMap relay_map;
};

// The stand-in client: each run yields a report holding only `preferred_relay`, the first URL of
// `relay_map` in URL order, or no report when the map is empty (the socket's `net_report` keeps
// its value and the report timer its schedule). The probes come with the network report.
std::unique_ptr<NetReportClient> make_net_report_client(NetReportOptions options);

// Holding the lock is the only way to run a report.
using NetReportClientLock = platform::async::AsyncMutex<std::unique_ptr<NetReportClient>>;

// One report run with the held client, ended early by `token`. A report that results is stored with
// `reason` in the socket's `net_report` (only a different pair wakes its watchers). Then one message
// goes on `report_done` (waiting for room; skipped when the receiver is gone), and only after that
// is the lock released.
platform::async::asio::awaitable<void> run_net_report(std::shared_ptr<socket::Socket> sock,
                                                      NetReportClientLock::Guard client,
                                                      platform::async::Sender<std::monostate> report_done,
                                                      platform::async::CancellationToken token, UpdateReason reason,
                                                      IfStateDetails if_state);

}  // namespace corvane::net_report
