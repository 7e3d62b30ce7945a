// The inbox listener in this process: the device's own endpoint (HOME a scratch folder) in the test
// binary's network namespace, where no relay is ever reached, so it never comes online; its online
// wait runs on a virtual clock. Pushers are loopback endpoints of their own.
#include "core/signal/inbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/scratch.h"
#include "core/signal/address_code.h"
#include "core/signal/offer_handler.h"
#include "corvane/socket/addr_conv.h"
#include "corvane_blobs/format/ticket.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"
#include "support/net/loopback_endpoint.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using corvane::Endpoint;
using platform::error::Result;
using namespace std::chrono_literals;

// Gives the listener a download service whose endpoint can never be bound, so no transfer can
// start from these tests. It is passed as a factory that builds the services when called.
std::shared_ptr<InboxDownloads> failing_inbox_downloads() {
  return std::make_shared<InboxDownloads>([] {
    ReceiveServices s;
    s.bind_endpoint = []() -> asio::awaitable<Result<Endpoint>> {
      co_return platform::error::unexpected(platform::error::Error("no endpoint in this test"));
    };
    return s;
  });
}

// Member order matters: the downloads path is built from the scratch home, which must therefore be
// declared first. The destructor shuts the runtime down before any member is destroyed, so its
// tasks no longer run when the clock they use goes away.
struct InboxLab {
  core_test::ScratchHome home;
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  async::testing::VirtualClock clock;
  std::filesystem::path downloads = home.path() / "in";

  InboxLab() { std::filesystem::create_directories(downloads); }
  ~InboxLab() { rt->shutdown(); }

  // The clock is handed over by pointer, so the lab has to outlive every listener started from it.
  // The mailbox check reports an empty list, which leaves pushed offers as the only source of
  // events.
  InboxOptions options() {
    InboxOptions o;
    o.clock = &clock;
    o.downloads = failing_inbox_downloads();
    o.check = [] { return Result<std::vector<cloud::MailboxItem>>(std::vector<cloud::MailboxItem>{}); };
    return o;
  }
  // A start driven past its online wait: the clock moves once the wait's timer is there.
  InboxListener start() {
    // The order is essential. The virtual clock moves only when told to, so advancing it before
    // the wait has set its timer would leave that timer pending for good. The check in between
    // shows that the start really does wait.
    auto task = async::spawn(*rt, start_inbox_listener(downloads, options()));
    rt->block_on(clock.wait_for_timers(1));
    EXPECT_FALSE(task.is_finished());
    clock.advance(kInboxOnlineWait);
    auto joined = rt->block_on(task.join());
    EXPECT_TRUE(joined.has_value());
    // The outer result belongs to the join and the inner one to the start itself, hence the double
    // dereference on return.
    EXPECT_TRUE(joined->has_value()) << joined->error().chain();
    return std::move(**joined);
  }
  Endpoint pusher() {
    return rt->block_on(test_support::net::loopback_endpoint_builder({}, {.short_initial_rtt = true}).bind(*rt)).value();
  }
};

// The listener's IPv4 socket on 127.0.0.1.
corvane::EndpointAddr local_addr_of(const Endpoint& ep) {
  // Keeps only the port of each IPv4 socket and pairs it with the loopback address, whatever
  // address the socket is bound to. IPv6 sockets are left out and no relay is given.
  std::set<corvane::SocketAddr> direct;
  for (const auto& s : ep.bound_sockets()) {
    const corvane::SocketAddr a = corvane::socket::from_udp_endpoint(s);
    if (!a.is_v6()) direct.insert(corvane::SocketAddr::v4({127, 0, 0, 1}, a.port()));
  }
  return corvane::EndpointAddr::from_parts(ep.id(), std::nullopt, direct);
}

TEST(InboxListener, TheSlotHoldsTheLatestStartAndEitherReleaseEmptiesIt) {
  InboxLab lab;
  EXPECT_FALSE(current_inbox_endpoint().has_value());
  {
    // Held in an optional so that the test can release each listener at a chosen moment with
    // reset().
    std::optional<InboxListener> first(lab.start());
    // Not online within the 10 s: the address code holds what the endpoint knew then.
    EXPECT_EQ(first->endpoint_id.size(), 64u);
    EXPECT_TRUE(parse_device_address(first->address_code).has_value());
    ASSERT_TRUE(current_inbox_endpoint().has_value());
    // The sockets are compared because the ID cannot tell the two endpoints apart: both carry the
    // device's own.
    const auto first_sockets = current_inbox_endpoint()->bound_sockets();

    std::optional<InboxListener> second(lab.start());
    EXPECT_EQ(second->endpoint_id, first->endpoint_id);
    ASSERT_TRUE(current_inbox_endpoint().has_value());
    EXPECT_NE(current_inbox_endpoint()->bound_sockets(), first_sockets) << "the slot kept the first endpoint";

    // Both endpoints carry the device's ID: releasing the first empties the slot of the second.
    first.reset();
    EXPECT_FALSE(current_inbox_endpoint().has_value());
    second.reset();
    EXPECT_FALSE(current_inbox_endpoint().has_value());
  }
  // A slot that has been emptied can be filled again by a later start.
  std::optional<InboxListener> third(lab.start());
  EXPECT_TRUE(current_inbox_endpoint().has_value());
  third.reset();
  EXPECT_FALSE(current_inbox_endpoint().has_value());
}

TEST(InboxListener, WithSixtyFourEventsUnreadTheNextOfferWaitsForItsReply) {
  InboxLab lab;
  std::optional<InboxListener> listener(lab.start());
  const corvane::EndpointAddr to = local_addr_of(listener->router->endpoint());
  Endpoint from = lab.pusher();
  const std::string ticket =
      corvane_blobs::format::Ticket(corvane::EndpointAddr(from.id()), corvane_blobs::format::ContentFormat::Raw,
                                    corvane_blobs::format::Hash(std::array<std::uint8_t, 32>{}))
          .to_string();
  // Each push opens its own connection and closes it after the reply. The endpoint, address and
  // offer are passed as parameters, not captured: a coroutine keeps its parameters in its own
  // frame, whereas the lambda object is a temporary that is gone before the task ends.
  auto push = [&](int i) -> async::JoinHandle<Result<std::string>> {
    return async::spawn(*lab.rt, [](Endpoint from, corvane::EndpointAddr to, Offer offer) -> asio::awaitable<Result<std::string>> {
      auto connect_op = from.connect(to, std::string(kOfferAlpn));
      auto conn = co_await std::move(connect_op);
      if (!conn) co_return platform::error::unexpected(platform::error::Error(conn.error().display()));
      auto op = send_offer(*conn, std::move(offer));
      auto reply = co_await std::move(op);
      conn->close(0, "done");
      co_return reply;
    }(from, to, Offer{"n" + std::to_string(i), 1, 1, false, ticket, std::nullopt}));
  };
  // A stranger's offers: each refusal is one event, and nobody reads them.
  for (int i = 0; i < static_cast<int>(kInboxEventCapacity); ++i) {
    auto reply = lab.rt->block_on(push(i).join());
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error().chain();
    EXPECT_EQ(**reply, kRejectedNotInContacts);
  }
  auto waiting = push(64);
  // Real time, since the exchange runs over real sockets and the virtual clock has no part in it.
  // Two seconds without a reply is taken as proof that the offer is held back.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(waiting.is_finished()) << "the 65th offer was answered while 64 events lay unread";
  // Reading one event makes room for the one that is waiting. The queue is first in, first out, so
  // this is n0, under the pusher's own ID.
  auto first = lab.rt->block_on(listener->events.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (InboxEvent{InboxEvent::RejectedUnknown{from.id().display(), "n0"}}));
  // Three layers to unwrap: the timeout, the join and the push's own result. The 20 s limit turns
  // a reply that never comes into a failure instead of a hang.
  auto reply = lab.rt->block_on(async::timeout(async::Clock::real(), 20s, waiting.join()));
  ASSERT_TRUE(reply.has_value()) << "no reply once an event was read";
  ASSERT_TRUE(reply->has_value());
  ASSERT_TRUE((*reply)->has_value());
  EXPECT_EQ(***reply, kRejectedNotInContacts);
  lab.rt->block_on(from.close());
}

}  // namespace
}  // namespace core::signal
