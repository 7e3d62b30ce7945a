#include "platform/quic/connection_ids.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

ConnectionId id(std::uint8_t b) {
  const std::uint8_t bytes[8] = {b, b, b, b, b, b, b, b};
  return *ConnectionId::from(bytes);
}
StatelessResetToken token(std::uint8_t b) {
  StatelessResetToken t{};
  t.fill(b);
  return t;
}

TEST(QuicConnectionIds, LocalIdsRouteByPathAndRetireOnlyWhatWasIssued) {
  LocalConnectionIds local;
  EXPECT_EQ(local.issue(0, id(1), token(1)).sequence, 0u);
  EXPECT_EQ(local.issue(0, id(2), token(2)).sequence, 1u);
  EXPECT_EQ(local.issue(1, id(3), token(3)).sequence, 0u);  // each path numbers its own ids
  EXPECT_EQ(local.path_of(id(3)), PathId{1});
  EXPECT_FALSE(local.path_of(id(9)));

  auto never = local.retire(0, 2, id(1));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, TransportErrorCode::ProtocolViolation);
  auto self = local.retire(0, 0, id(1));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().code, TransportErrorCode::ProtocolViolation);
  auto ok = local.retire(0, 0, id(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, id(1));
  EXPECT_EQ(local.retire(0, 0, id(2)).value(), std::nullopt);  // again: nothing more to do
  EXPECT_EQ(local.active(0), 1u);
}

TEST(QuicConnectionIds, RemoteIdsHonourRetirePriorToAndTheLimit) {
  RemoteConnectionIds remote(3);
  remote.set_initial(id(10));
  ASSERT_TRUE(remote.on_new(0, 1, 0, id(11), token(11)));
  ASSERT_TRUE(remote.on_new(0, 1, 0, id(11), token(11)));  // retransmission
  auto reused = remote.on_new(0, 1, 0, id(12), token(12));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, TransportErrorCode::ProtocolViolation);

  // Sequence 3 retires everything below 2: ids 0 and 1 go, the path switches to 3.
  ASSERT_TRUE(remote.on_new(0, 3, 2, id(13), token(13)));
  EXPECT_EQ(remote.current(0), id(13));
  auto owed = remote.take_retirements();
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0].second, 0u);
  EXPECT_EQ(owed[1].second, 1u);
  ASSERT_TRUE(remote.on_new(0, 1, 0, id(11), token(11)));  // late copy of a retired one
  EXPECT_EQ(remote.take_retirements().size(), 1u);
  EXPECT_TRUE(remote.is_reset_token(token(13)));
  EXPECT_FALSE(remote.is_reset_token(token(11)));

  ASSERT_TRUE(remote.on_new(0, 4, 2, id(14), token(14)));
  ASSERT_TRUE(remote.on_new(0, 5, 2, id(15), token(15)));
  auto over = remote.on_new(0, 6, 2, id(16), token(16));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, TransportErrorCode::ConnectionIdLimitError);
}

TEST(QuicConnectionIds, RotationRetiresTheOldId) {
  RemoteConnectionIds remote(4);
  remote.set_initial(id(1));
  EXPECT_FALSE(remote.rotate(0));
  ASSERT_TRUE(remote.on_new(0, 1, 0, id(2), token(2)));
  EXPECT_TRUE(remote.rotate(0));
  EXPECT_EQ(remote.current(0), id(2));
  EXPECT_EQ(remote.take_retirements(), (std::vector<std::pair<PathId, std::uint64_t>>{{0, 0}}));
  EXPECT_FALSE(remote.current(7));
}

TEST(QuicConnectionIds, UnacknowledgedRetirementsAreBoundedPerPath) {
  RemoteConnectionIds remote(2);  // up to 4 retirements may wait for acknowledgement
  remote.set_initial(id(1));
  // Each new id retires the one before; nothing is acknowledged.
  for (std::uint8_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(remote.on_new(0, seq, seq, id(seq + 1), token(seq + 1)));
  EXPECT_EQ(remote.unacked_retirements(0), 4u);
  EXPECT_EQ(remote.take_retirements().size(), 4u);  // taken to be sent, still unacknowledged
  // Another path has its own count.
  ASSERT_TRUE(remote.on_new(1, 0, 0, id(40), token(40)));
  ASSERT_TRUE(remote.on_new(1, 1, 1, id(41), token(41)));
  EXPECT_EQ(remote.unacked_retirements(1), 1u);

  // Acknowledged ones make room again (an acknowledgement repeated, or of an unknown one, is harmless).
  remote.on_retirement_acked(0, 0);
  remote.on_retirement_acked(0, 0);
  remote.on_retirement_acked(0, 99);
  EXPECT_EQ(remote.unacked_retirements(0), 3u);
  ASSERT_TRUE(remote.on_new(0, 5, 5, id(6), token(6)));
  // A late copy of the id whose retirement was acknowledged is retired again and counts again: the
  // fifth is one too many.
  auto over = remote.on_new(0, 0, 0, id(1), token(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, TransportErrorCode::ConnectionIdLimitError);

  // A dropped path takes its count with it.
  remote.drop_path(1);
  EXPECT_EQ(remote.unacked_retirements(1), 0u);
}

}  // namespace
}  // namespace platform::quic
