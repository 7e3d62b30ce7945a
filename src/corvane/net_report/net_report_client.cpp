#include "corvane/net_report/net_report_client.h"

#include "corvane/socket/socket.h"

namespace corvane::net_report {

namespace async = platform::async;

namespace {

class StandInClient final : public NetReportClient {
 public:
  explicit StandInClient(NetReportOptions options) : options_(std::move(options)) {}
  async::asio::awaitable<std::optional<Report>> run(UpdateReason, IfStateDetails) override {
    const auto urls = options_.relay_map.urls();
    if (urls.empty()) co_return std::nullopt;
    Report report;
    report.preferred_relay = urls.front();
    co_return report;
  }

 private:
  NetReportOptions options_;
};

}  // namespace

std::unique_ptr<NetReportClient> make_net_report_client(NetReportOptions options) {
  return std::make_unique<StandInClient>(std::move(options));
}

// The guard and the shared socket pointer are taken by value, so the lock stays held and the
// socket stays alive across both awaits.
async::asio::awaitable<void> run_net_report(std::shared_ptr<socket::Socket> sock, NetReportClientLock::Guard client,
                                            async::Sender<std::monostate> report_done, async::CancellationToken token,
                                            UpdateReason reason, IfStateDetails if_state) {
  // Two levels of optional come back: the outer is empty when the token cancelled the run, the
  // inner when the run gave no report. Either way the stored report stays untouched, yet the done
  // message is still sent.
  auto ran = co_await async::run_until_cancelled(token, (*client)->run(reason, if_state));
  if (ran && *ran) sock->net_report.set(socket::NetReportSlot{std::move(**ran), reason});
  // Told before the lock goes (the socket actor may then find it still held: the reason waits).
  co_await report_done.send(std::monostate{});
  client.unlock();
}

}  // namespace corvane::net_report
