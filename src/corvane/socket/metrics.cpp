/*
 * Renders the two groups of counters as debug text. Both methods share one macro, which reads a
 * counter and appends it to the local builder `d`, so the fields appear in the order of the calls.
 */
#include "corvane/socket/metrics.h"

#include "platform/text/debug_text.h"

namespace corvane::socket {

std::string Metrics::debug() const {
  platform::text::DebugStruct d("Metrics");
// The argument serves twice: `#name` makes the label and `name.get()` reads the member, so
// `send_ipv4` at 7 becomes a field "send_ipv4" with the text 7. A local named `d` must be in scope
// wherever the macro is used.
#define KESTRUNE_COUNTER(name) d.field(#name, std::to_string(name.get()))
  // The list is kept by hand in declaration order; a counter added to the struct appears in the
  // text only once it has a line here.
  KESTRUNE_COUNTER(update_direct_addrs);
  KESTRUNE_COUNTER(send_ipv4);
  KESTRUNE_COUNTER(send_ipv6);
  KESTRUNE_COUNTER(send_relay);
  KESTRUNE_COUNTER(recv_data_relay);
  KESTRUNE_COUNTER(recv_data_custom);
  KESTRUNE_COUNTER(recv_data_ipv4);
  KESTRUNE_COUNTER(recv_data_ipv6);
  KESTRUNE_COUNTER(recv_datagrams);
  KESTRUNE_COUNTER(recv_gro_datagrams);
  KESTRUNE_COUNTER(relay_home_change);
  KESTRUNE_COUNTER(holepunch_attempts);
  KESTRUNE_COUNTER(paths_direct);
  KESTRUNE_COUNTER(paths_relay);
  KESTRUNE_COUNTER(paths_custom);
  KESTRUNE_COUNTER(num_conns_direct);
  KESTRUNE_COUNTER(num_conns_opened);
  KESTRUNE_COUNTER(num_conns_closed);
  KESTRUNE_COUNTER(transport_ip_paths_added);
  KESTRUNE_COUNTER(transport_ip_paths_removed);
  KESTRUNE_COUNTER(transport_relay_paths_added);
  KESTRUNE_COUNTER(transport_relay_paths_removed);
  KESTRUNE_COUNTER(transport_custom_paths_added);
  KESTRUNE_COUNTER(transport_custom_paths_removed);
  KESTRUNE_COUNTER(actor_tick_main);
  KESTRUNE_COUNTER(actor_tick_msg);
  KESTRUNE_COUNTER(actor_tick_re_stun);
  KESTRUNE_COUNTER(actor_tick_portmap_changed);
  KESTRUNE_COUNTER(actor_tick_direct_addr_heartbeat);
  KESTRUNE_COUNTER(actor_link_change);
  KESTRUNE_COUNTER(actor_tick_other);
  return d.finish();
}

std::string NetReportMetrics::debug() const {
  platform::text::DebugStruct d("Metrics");
  KESTRUNE_COUNTER(reports);
  KESTRUNE_COUNTER(reports_full);
  KESTRUNE_COUNTER(portmap_attempts);
  KESTRUNE_COUNTER(portmap_external_address_updated);
#undef KESTRUNE_COUNTER
  return d.finish();
}

}  // namespace corvane::socket
