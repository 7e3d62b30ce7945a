/*
 * Pins the default QUIC transport settings at two levels: the values in the configuration record,
 * and the parameters that peers receive in a real handshake. The first test compares a table of
 * fields with literal numbers, so changing a default means changing its row too. The second shows
 * that callers get separate records. The last connects two endpoints built from the same defaults
 * and inspects what both sides learned.
 */
#include "corvane/quic_transport_config.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/quic/connection_test_access.h"
#include "support/quic/endpoint_pair.h"

namespace corvane {
namespace {

namespace quic = platform::quic;

std::uint64_t ms(std::optional<quic::Duration> d) {
  // An unset duration reads as 0, so it fails against the nonzero values expected in the table
  // instead of throwing. Fractions of a millisecond are dropped by the cast.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d.value_or(quic::Duration::zero())).count());
}

TEST(QuicTransportConfig, DefaultsHoldEveryValue) {
  const auto config = default_quic_transport_config();
  ASSERT_NE(config, nullptr);
  const quic::ConnectionConfig& c = config->connection;
  struct Case {
    const char* setting;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  // Durations, enums, flags and sizes are all widened to 64-bit integers so that one loop can
  // compare them. The connection receive window is 2^62 - 1, the largest value a QUIC
  // variable-length integer can hold.
  const Case cases[] = {
      {"idle timeout (ms)", ms(c.idle_timeout), 30000},
      {"keep-alive (ms)", ms(c.keep_alive), 5000},
      {"path idle timeout (ms)", ms(c.path_idle_timeout), 15000},
      {"path keep-alive (ms)", ms(c.path_keep_alive), 5000},
      {"concurrent paths", c.max_concurrent_paths, 8},
      {"NAT-traversal limit", c.nat_traversal_limit, 32},
      {"address-discovery role", static_cast<std::uint64_t>(c.address_discovery),
       static_cast<std::uint64_t>(quic::AddressDiscoveryRole::None)},
      {"bidirectional streams", c.max_concurrent_bidi_streams, 100},
      {"unidirectional streams", c.max_concurrent_uni_streams, 100},
      {"stream receive window", c.stream_receive_window, 1'250'000},
      {"connection receive window", c.connection_receive_window, 4'611'686'018'427'387'903},
      {"send window", config->send_window, 10'000'000},
      {"crypto buffer", c.crypto_buffer, 16384},
      {"datagram receive buffer", c.datagram_receive_buffer, 1'250'000},
      {"announced datagram frame size", c.max_datagram_frame_size, 65535},
      {"datagram send buffer", c.datagram_send_buffer, 1'048'576},
      {"initial RTT (ms)", ms(c.initial_rtt), 333},
      {"initial and minimum MTU", c.max_datagram_size, 1200},
      {"MTU discovery", c.mtu_discovery, 1},
      {"MTU discovery interval (ms)", ms(c.mtu_interval), 600'000},
      {"MTU upper bound", c.mtu_upper_bound, 1452},
      {"MTU black-hole cooldown (ms)", ms(c.mtu_black_hole_cooldown), 60'000},
      {"MTU minimum change", c.mtu_minimum_change, 20},
      {"initial congestion window", c.initial_window, 12000},
  };
  for (const Case& k : cases) EXPECT_EQ(k.actual, k.expected) << k.setting;
  // Settings it does not choose keep the core's defaults.
  EXPECT_EQ(c.active_connection_id_limit, quic::ConnectionConfig{}.active_connection_id_limit);
  EXPECT_EQ(c.ecn, quic::ConnectionConfig{}.ecn);
}

TEST(QuicTransportConfig, EachCallBuildsANewEqualRecord) {
  const auto a = default_quic_transport_config();
  const auto b = default_quic_transport_config();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(*a, *b);
  // A count of 1 shows that the function keeps no shared copy of what it returned.
  EXPECT_EQ(a.use_count(), 1);
  QuicTransportConfig changed = *a;
  // Raises the copy's value from 15 to 30 seconds, which shows that equality reaches into the
  // nested connection settings.
  changed.connection.path_idle_timeout = std::chrono::seconds(30);
  EXPECT_FALSE(changed == *a);
}

// Two connections made with the defaults announce them in the handshake and agree on multipath and
// NAT traversal.
TEST(QuicTransportConfig, ConnectionsAnnounceTheDefaults) {
  const auto config = default_quic_transport_config();
  quic::testing::EndpointPair pair(7, config->connection, config->connection);
  ASSERT_TRUE(pair.connect());
  for (quic::Connection* conn : {&pair.client_conn(), &pair.server_conn()}) {
    // These are the parameters received from the other side, so looping over both connections
    // checks what the client and the server each sent.
    const auto& seen = quic::ConnectionTestAccess::peer_params(*conn);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->max_idle_timeout_ms, 30000u);
    EXPECT_EQ(seen->initial_max_data, quic::kMaxVarint);
    // The single stream receive window supplies all three per-stream limits.
    EXPECT_EQ(seen->initial_max_stream_data_bidi_local, 1'250'000u);
    EXPECT_EQ(seen->initial_max_stream_data_bidi_remote, 1'250'000u);
    EXPECT_EQ(seen->initial_max_stream_data_uni, 1'250'000u);
    EXPECT_EQ(seen->initial_max_streams_bidi, 100u);
    EXPECT_EQ(seen->initial_max_streams_uni, 100u);
    EXPECT_EQ(seen->max_datagram_frame_size, 65535u);
    // Path IDs start at 0, so 8 concurrent paths are announced as a highest ID of 7.
    EXPECT_EQ(seen->initial_max_path_id, std::optional<std::uint32_t>(7));
    EXPECT_EQ(seen->nat_traversal, std::optional<std::uint64_t>(32));
    // The None role is expressed by leaving the parameter out, not by sending a value.
    EXPECT_EQ(seen->address_discovery, std::nullopt);
    EXPECT_TRUE(conn->multipath());
    EXPECT_TRUE(conn->nat_traversal());
  }
}

}  // namespace
}  // namespace corvane
