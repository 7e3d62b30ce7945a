/*
 * Checks the encoding of QUIC transport parameters, a run of entries that each hold an id, a
 * length and a value. Valid sets go through encode and decode and must come back equal, while
 * hand-written bytes reach the rejections that the encoder would not readily produce. The decoder
 * is also told which side sent the bytes, because some parameters are reserved for servers.
 */
#include "platform/quic/transport_parameters.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

// Several values sit on their upper limit: kMaxVarint, an ack delay exponent of 20 and a max ack
// delay of 16383, which is 2^14 - 1. Connection ids of 8, 4 and 0 bytes cover the lengths.
TEST(QuicTransportParameters, ServerParametersRoundTrip) {
  const Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  TransportParameters p;
  p.original_destination_connection_id = *ConnectionId::from(id);
  p.initial_source_connection_id = *ConnectionId::from(ByteSpan(id).first(4));
  p.retry_source_connection_id = ConnectionId{};
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token = StatelessResetToken{9, 9, 9};
  p.max_udp_payload_size = 1452;
  p.initial_max_data = kMaxVarint;
  p.initial_max_stream_data_bidi_local = 1250000;
  p.initial_max_stream_data_bidi_remote = 1250000;
  p.initial_max_stream_data_uni = 1250000;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  p.ack_delay_exponent = 20;
  p.max_ack_delay_ms = 16383;
  p.disable_active_migration = true;
  p.preferred_address = PreferredAddress{{127, 0, 0, 1}, 443, {}, 8443, *ConnectionId::from(id), {}};
  p.active_connection_id_limit = 8;
  p.max_datagram_frame_size = 65535;
  p.initial_max_path_id = 7;
  p.address_discovery = 1;
  p.nat_traversal = 32;
  // It must decode as a server's, since a client may not send the original destination id or the
  // reset token.
  auto back = decode_transport_parameters(encode_transport_parameters(p), Side::Server);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, p);

  // An empty extension is valid and leaves the defaults in place.
  auto defaults = decode_transport_parameters({}, Side::Client);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, TransportParameters{});
}

TEST(QuicTransportParameters, InvalidValuesAreTransportParameterErrors) {
  // Numbers in the bytes are varints whose top two bits give the length: 0x44 0xaf is 1199, one
  // below the minimum, and 0x80 0 0x40 0 is 16384, one above the maximum.
  struct Case {
    const char* name;
    Bytes bytes;
    Side sender;
  } cases[] = {
      {"client sends original dcid", {0x00, 1, 5}, Side::Client},
      {"client sends reset token", {0x02, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Side::Client},
      {"reset token short", {0x02, 2, 0, 0}, Side::Server},
      {"duplicate", {0x04, 1, 5, 0x04, 1, 6}, Side::Client},
      {"payload size below 1200", {0x03, 2, 0x44, 0xaf}, Side::Client},
      {"ack delay exponent 21", {0x0a, 1, 21}, Side::Client},
      {"max ack delay 2^14", {0x0b, 4, 0x80, 0, 0x40, 0}, Side::Client},
      {"streams beyond 2^60", {0x08, 8, 0xd0, 0, 0, 0, 0, 0, 0, 1}, Side::Client},
      {"cid limit 1", {0x0e, 1, 1}, Side::Client},
      {"value with trailing bytes", {0x04, 2, 5, 5}, Side::Client},
      {"length beyond extension", {0x04, 9, 5}, Side::Client},
      {"truncated id", {0x40}, Side::Client},
      {"cid longer than 20", {0x0f, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Side::Client},
      {"migration flag with value", {0x0c, 1, 0}, Side::Client},
      {"max path id beyond 2^32-1", {0x3e, 8, 0xc0, 0, 0, 1, 0, 0, 0, 0}, Side::Client},
      {"max path id twice", {0x3e, 1, 7, 0x3e, 1, 7}, Side::Client},
      {"nat traversal limit 0", {0xfd, 0x7e, 0x9f, 0x0b, 0xca, 0x12, 0xfe, 0xa6, 1, 0}, Side::Client},
      {"address discovery 3", {0xc0, 0, 0, 0, 0x9f, 0x81, 0xa1, 0x76, 1, 3}, Side::Client},
  };
  for (const Case& c : cases) {
    auto p = decode_transport_parameters(c.bytes, c.sender);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().code, TransportErrorCode::TransportParameterError) << c.name;
  }
  // Preferred address with a zero-length connection id.
  TransportParameters p;
  // Decoded as a server's, so the parameter itself is allowed and the empty connection id is what
  // fails.
  p.preferred_address = PreferredAddress{};
  EXPECT_FALSE(decode_transport_parameters(encode_transport_parameters(p), Side::Server));
}

TEST(QuicTransportParameters, UnknownAndReservedParametersAreSkipped) {
  // A grease id (31 * 3 + 27 = 120) and the multipath id, then a known one.
  const Bytes b = {0x40, 120, 2, 0xab, 0xcd, 0x3e, 1, 7, 0x04, 2, 0x40, 0x64};
  auto p = decode_transport_parameters(b, Side::Client);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->initial_max_data, 100u);
}

}  // namespace
}  // namespace platform::quic
