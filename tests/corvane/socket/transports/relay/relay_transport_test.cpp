#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "support/log/captured_log.h"
#include "relay_rig.h"

namespace corvane::socket::transports::relay::rig {
namespace {

using platform::log::Level;
using test_support::CapturedLog;

std::size_t count_events(const CapturedLog& log, Level level, std::string_view target, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : log.events()) n += e.level == level && e.target == target && e.message == message;
  return n;
}

constexpr std::string_view kTransportTarget = "corvane::socket::transports::relay";

// Starts one stand-in (through a first datagram) and returns the sending end of the receive queue it
// was given.
async::Sender<RelayRecvDatagram> receive_queue_of_first_relay(RelayRig& rig) {
  EXPECT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
  EXPECT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  return rig.standins->setup(0)->relay_datagram_recv_queue;
}

// `len` bytes counting up from `first`, so a delivery shows which part of the item it is.
Datagrams counted(std::size_t len, std::optional<std::uint16_t> segment, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(len);
  std::iota(bytes.begin(), bytes.end(), first);
  Datagrams d;
  d.segment_size = segment;
  d.contents = platform::codec::SharedBytes(std::move(bytes));
  return d;
}

struct Delivery {
  std::size_t len = 0;     // 0: ready with nothing
  std::size_t stride = 0;
  std::size_t offset = 0;  // where in the item's contents the delivered bytes start
};

struct SplitRow {
  std::string name;
  std::vector<std::pair<std::size_t, std::optional<std::uint16_t>>> items;  // length, segment size
  std::size_t buffer;
  std::vector<Delivery> deliveries;  // then pending
  bool warns = false;
};

TEST(RelayTransportRecv, SplitsBatchesIntoWholeSegmentsAndDropsWhatDoesNotFit) {
  const std::vector<SplitRow> rows = {
      {"three segments into 3000", {{3600, 1200}}, 3000, {{2400, 1200, 0}, {1200, 1200, 2400}}},
      {"three segments into 1500", {{3600, 1200}}, 1500, {{1200, 1200, 0}, {1200, 1200, 1200}, {1200, 1200, 2400}}},
      {"three segments into 65535", {{3600, 1200}}, 65535, {{3600, 1200, 0}}},
      {"one short segment", {{1000, 1200}}, 65535, {{1000, 1000, 0}}},
      {"a last short segment", {{2500, 1200}}, 1500, {{1200, 1200, 0}, {1200, 1200, 1200}, {100, 100, 2400}}},
      {"unsegmented too large, then the next", {{2000, std::nullopt}, {1000, std::nullopt}}, 1500,
       {{0, 0, 0}, {1000, 1000, 0}}, true},
      {"a segment larger than the buffer", {{4000, 2000}}, 1500, {{0, 0, 0}}, true},
      {"an empty item", {{0, std::nullopt}, {10, std::nullopt}}, 1500, {{0, 0, 0}, {10, 10, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLog log("corvane::socket::transports::relay=warn");
    RelayRig rig;
    auto queue = receive_queue_of_first_relay(rig);
    const RelayUrl from = relay_url("https://relay-a.test/");
    for (const auto& [len, segment] : row.items)
      ASSERT_TRUE(queue.try_send(RelayRecvDatagram{from, device(2), counted(len, segment, 7)}));
    std::vector<std::uint8_t> buffer(row.buffer);
    for (const auto& want : row.deliveries) {
      RecvMeta meta;
      RecvInfo info;
      auto r = rig.transport->try_recv(buffer, meta, info);
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->has_value()) << "pending too early";
      if (want.len == 0) {
        EXPECT_EQ(**r, 0u);
        continue;
      }
      ASSERT_EQ(**r, 1u);
      EXPECT_EQ(meta.len, want.len);
      EXPECT_EQ(meta.stride, want.stride);
      EXPECT_FALSE(meta.ecn);
      EXPECT_FALSE(meta.destination_ip);
      EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(7 + want.offset));
      EXPECT_EQ(buffer[want.len - 1], static_cast<std::uint8_t>(7 + want.offset + want.len - 1));
      EXPECT_EQ(info.remote, PathAddr::relay(from, device(2)));
      EXPECT_FALSE(info.local);
    }
    RecvMeta meta;
    RecvInfo info;
    auto last = rig.transport->try_recv(buffer, meta, info);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->has_value());  // pending: the item is used up
    const bool warned = log.contains(Level::Warn, kTransportTarget, "dropping received datagram");
    EXPECT_EQ(warned, row.warns);
    if (row.warns) {
      const auto events = log.events();
      bool fields = false;
      for (const auto& e : events)
        fields = fields || (e.field("buffer_len") == std::to_string(row.buffer) && e.field("datagram_len") &&
                            e.field("segment_size"));
      EXPECT_TRUE(fields);
    }
  }
}

TEST(RelayTransportRecv, WakesOnceAnItemIsQueuedAndFailsForGoodOnceEverySenderIsGone) {
  CapturedLog log("corvane::socket::transports::relay=error");
  RelayRig rig;
  std::optional<async::Sender<RelayRecvDatagram>> queue = receive_queue_of_first_relay(rig);
  std::atomic<int> woken{0};
  rig.transport->notify_readable(Waker{rig.rt->executor(), [&] { ++woken; }});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken.load(), 0);
  ASSERT_TRUE(queue->try_send(RelayRecvDatagram{relay_url("https://relay-a.test/"), device(2), counted(10, std::nullopt)}));
  EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));

  // Every sender gone: the relay actor and its stand-in end with the token, the test drops its own.
  rig.token.cancel();
  queue.reset();
  EXPECT_TRUE(eventually([&] { return rig.standins->setup(0) == nullptr; }));
  std::vector<std::uint8_t> buffer(1500);
  RecvMeta meta;
  RecvInfo info;
  auto first = rig.transport->try_recv(buffer, meta, info);  // what was queued still comes
  ASSERT_TRUE(first && first->has_value());
  std::atomic<int> closed_wake{0};
  rig.transport->notify_readable(Waker{rig.rt->executor(), [&] { ++closed_wake; }});
  EXPECT_TRUE(eventually([&] { return closed_wake.load() == 1; }));
  for (int i = 0; i < 2; ++i) {
    auto r = rig.transport->try_recv(buffer, meta, info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), platform::error::IoKind::NotConnected);
    EXPECT_EQ(r.error().message(), "connection closed");
  }
  EXPECT_EQ(count_events(log, Level::Error, kTransportTarget, "relay_recv_channel closed"), 2u);
}

// A relay actor held in a route search (relay b's first datagram waits on relay a's stand-in, which
// holds the query unanswered), so it reads nothing more from the datagram channel. With
// `fill_first_queue`, relay a's datagram queue is full before.
struct HeldActor {
  RelayRig rig;
  std::shared_ptr<actor::ActiveRelaySetup> first;
  explicit HeldActor(bool fill_first_queue = false) {
    EXPECT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
    EXPECT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
    first = rig.standins->setup(0);
    if (fill_first_queue) {
      for (std::size_t i = 1; i < actor::kDatagramQueueCapacity; ++i)
        EXPECT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
      EXPECT_TRUE(eventually([&] { return first->datagram_queue.len() == actor::kDatagramQueueCapacity; }));
    }
    EXPECT_TRUE(rig.send(relay_url("https://relay-b.test/"), device(2)));
    EXPECT_TRUE(eventually([&] { return first->priority_inbox.len() == 1; }));
  }
};

TEST(RelaySenderSend, TheSendAfterAFullChannelIsPendingUntilOneIsTakenThenItsWakerRuns) {
  HeldActor held;
  auto sender = held.rig.transport->create_sender();
  std::vector<std::uint8_t> bytes(50, 1);
  platform::udp::Transmit t;
  t.contents = bytes;
  t.ecn = 2;
  t.segment_size = 25;
  for (int i = 0; i < 256; ++i) {
    auto r = sender->poll_send(nullptr, relay_url("https://relay-a.test/"), device(3), t);
    ASSERT_TRUE(r && *r) << i;
  }
  std::atomic<int> woken{0};
  const Waker waker{held.rig.rt->executor(), [&] { ++woken; }};
  EXPECT_FALSE(sender->poll_send(&waker, relay_url("https://relay-a.test/"), device(3), t));
  // A second sender finds the channel full too.
  auto other = sender->clone();
  EXPECT_FALSE(other->poll_send(nullptr, relay_url("https://relay-a.test/"), device(3), t));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken.load(), 0);

  // The query answered no: the relay actor starts relay b's stand-in and reads the channel again.
  auto query = held.first->priority_inbox.try_recv();
  ASSERT_TRUE(query);
  (void)std::move(query->reply).send(false);
  EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return held.first->datagram_queue.len() >= 2; }));
  auto item = held.first->datagram_queue.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->url, relay_url("https://relay-a.test/"));
  EXPECT_EQ(item->remote_endpoint_id, device(1));
  item = held.first->datagram_queue.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->remote_endpoint_id, device(3));
  EXPECT_EQ(item->datagrams.ecn, 2);
  EXPECT_EQ(item->datagrams.segment_size, std::optional<std::uint16_t>(25));
  EXPECT_EQ(item->datagrams.contents.size(), 50u);
  EXPECT_NE(item->datagrams.contents.data(), bytes.data());  // a copy of its own
}

TEST(RelaySenderSend, OfTwoSendersTheOneThatTriesFirstTakesTheFreedSlot) {
  HeldActor held(/*fill_first_queue=*/true);
  auto a = held.rig.transport->create_sender();
  auto b = a->clone();
  std::vector<std::uint8_t> bytes(10, 1);
  platform::udp::Transmit t;
  t.contents = bytes;
  const RelayUrl relay_a = relay_url("https://relay-a.test/");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(a->poll_send(nullptr, relay_a, device(3), t));
  std::atomic<int> a_woken{0};
  const Waker wake_a{held.rig.rt->executor(), [&] { ++a_woken; }};
  EXPECT_FALSE(a->poll_send(&wake_a, relay_a, device(3), t));  // both full: pending
  EXPECT_FALSE(b->poll_send(nullptr, relay_a, device(4), t));

  // Answered no: relay b's stand-in takes its item, and of the channel the relay actor takes exactly one
  // more (relay a's queue is full, so that one waits for room and the actor reads no further).
  auto query = held.first->priority_inbox.try_recv();
  ASSERT_TRUE(query);
  (void)std::move(query->reply).send(false);
  EXPECT_TRUE(eventually([&] { return a_woken.load() == 1; }));
  auto by_b = b->poll_send(nullptr, relay_a, device(4), t);
  ASSERT_TRUE(by_b && *by_b);
  EXPECT_FALSE(a->poll_send(nullptr, relay_a, device(3), t));  // a is pending again
}

TEST(RelaySenderSend, AClosedChannelResetsEverySendForGood) {
  RelayRig rig;
  auto sender = rig.transport->create_sender();
  auto actor_inbox = rig.transport->actor_sender();
  rig.transport.reset();  // the relay actor is aborted and drops the channel's receiving end
  ASSERT_TRUE(eventually([&] { return actor_inbox.is_closed(); }));
  std::vector<std::uint8_t> bytes(10, 1);
  platform::udp::Transmit t;
  t.contents = bytes;
  auto send = [&] { return sender->poll_send(nullptr, relay_url("https://relay-a.test/"), device(3), t); };
  ASSERT_TRUE(eventually([&] {
    auto r = send();
    return r && !*r;
  }));
  for (int i = 0; i < 2; ++i) {
    auto r = send();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), platform::error::IoKind::ConnectionReset);
    EXPECT_EQ(r->error().message(), "channel to actor is closed");
  }
}

TEST(RelayTransportLifetime, DroppingTheTransportEndsTheRelayActorAndEveryActiveOne) {
  RelayRig rig;
  ASSERT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
  ASSERT_TRUE(rig.send(relay_url("https://relay-b.test/"), device(2)));
  // relay-b's datagram waits on relay a's answer; answer it.
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.standins->setup(0)->priority_inbox.len() == 1; }));
  {
    auto q = rig.standins->setup(0)->priority_inbox.try_recv();
    ASSERT_TRUE(q);
    (void)std::move(q->reply).send(false);
  }
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 2; }));
  auto actor_inbox = rig.transport->actor_sender();
  rig.transport.reset();
  EXPECT_TRUE(eventually([&] { return rig.standins->setup(0) == nullptr && rig.standins->setup(1) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return actor_inbox.is_closed(); }));
}

}  // namespace
}  // namespace corvane::socket::transports::relay::rig
