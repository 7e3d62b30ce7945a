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

}  // namespace
}  // namespace platform::quic
