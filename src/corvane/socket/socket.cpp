/*
 * Builds two outputs from the shared socket record: the address data handed to the address-lookup
 * services and the debug text. Both methods are const and read the watchables and locked cells one
 * after another, so a result is a series of separate snapshots rather than one consistent instant.
 * Publishing uses whatever is stored at the moment of the call, so a caller has to store a change
 * first and publish afterwards.
 */
#include "corvane/socket/socket.h"

#include "corvane/socket/addr_conv.h"
#include "platform/text/debug_text.h"

namespace corvane::socket {

using platform::text::debug_option;
using platform::text::DebugList;
using platform::text::DebugStruct;

std::string ShutdownState::debug() const {
  // Prints just the cancelled flag, which is enough to tell how far closing has come.
  auto token = [](const platform::async::CancellationToken& t) {
    return DebugStruct("CancellationToken").field("is_cancelled", t.is_cancelled() ? "true" : "false").finish();
  };
  return DebugStruct("ShutdownState")
      .field("at_close_start", token(at_close_start))
      .field("at_endpoint_closed", token(at_endpoint_closed))
      .field("closed", is_closed() ? "true" : "false")
      .finish();
}

void Socket::publish_my_addr() const {
  std::optional<RelayUrl> home;
  for (const auto& a : local_addrs_snapshot()) {
    if (const auto* r = a.as_relay()) {
      home = r->url;
      break;
    }
  }
  std::vector<TransportAddr> addrs;
  for (const DirectAddr& d : direct_addrs.addrs.get()) addrs.emplace_back(d.addr);
  std::optional<address_lookup::UserData> user = address_lookup_user_data.get();
  if (home) {
    addrs.emplace_back(*home);
  } else if (!user && addrs.empty()) {
    // User data alone gets past this test: with it set and no address known, an empty address list
    // is still published.
    return;
  }
  // Runs after the home relay was added, so the whole list is covered.
  address_lookup::dedup_transport_addrs(addrs);
  address_lookup.publish(address_lookup::EndpointData{std::move(addrs), std::move(user)});
}

std::string Socket::debug() const {
  DebugList direct(false, '{', '}');
  for (const auto& a : direct_addrs.addrs.get()) direct.entry(a.debug());
  DebugList local;
  for (const auto& a : local_addrs_watch.get()) local.entry(a.debug());
  DebugList bind;
  for (const auto& a : ip_bind_addrs) bind.entry(addr_text(a));
  DebugList configured(false, '{', '}');
  for (const auto& a : configured_addrs.get()) configured.entry(a.text());
  // One copy of the slot serves both uses below, so the printed report and reason belong to the
  // same run.
  const NetReportSlot slot = net_report.get();
  std::optional<std::string> report;
  if (slot.report) report = slot.report->debug();
  std::optional<std::string> home;
  if (auto h = home_relay_watch.get()) home = h->debug();
  std::optional<std::string> user;
  if (auto u = address_lookup_user_data.get()) user = u->debug();
  return DebugStruct("Socket")
      .field("remote_actors", remote_actors.debug())
      .field("shutdown", shutdown.debug())
      .field("direct_addrs", direct.finish())
      .field("net_report", "(" + debug_option(report) + ", " + net_report::debug(slot.reason) + ")")
      .field("ipv6_reported", ipv6_reported->load() ? "true" : "false")
      .field("mapped_addrs", mapped_addrs.debug())
      .field("local_addrs_watch", local.finish())
      .field("home_relay_watch", debug_option(home))
      .field("ip_bind_addrs", bind.finish())
      .field("dns_resolver", dns_resolver.debug())
      .field("relay_map", relay_map.debug())
      .field("address_lookup", address_lookup.debug())
      .field("address_lookup_user_data", debug_option(user))
      .field("configured_addrs", configured.finish())
      .field("tls_config", "..")
      .field("metrics", metrics.socket->debug())
      .field("hooks", hooks.debug())
      .finish();
}

}  // namespace corvane::socket
