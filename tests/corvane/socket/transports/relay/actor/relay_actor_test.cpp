#include "corvane/socket/transports/relay/actor/relay_actor.h"

#include <gtest/gtest.h>

#include "../relay_rig.h"
#include "support/log/captured_log.h"

namespace corvane::socket::transports::relay::rig {
namespace {

using platform::log::Level;
using test_support::CapturedLog;
using namespace std::chrono_literals;

constexpr std::string_view kActorTarget = "corvane::socket::transports::relay::actor";

// Exactly this level, not this and above: the info lines about the home relay do not show up among
// the debug lines.
std::vector<std::string> actor_lines(const CapturedLog& log, Level level) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.level == level && e.target == kActorTarget) out.push_back(e.message);
  return out;
}

// The home flags and connection checks in a stand-in's inbox, taken: "home true", "check N".
std::vector<std::string> take_messages(actor::ActiveRelaySetup& s) {
  // Empties the inbox, so that a later len() == 1 means one new message. The N in "check N" is the
  // number of local addresses the check carries.
  std::vector<std::string> out;
  while (auto m = s.inbox.try_recv()) {
    if (auto* f = std::get_if<actor::ActiveRelayMessage::HomeRelayFlag>(&m->value))
      out.push_back(std::string("home ") + (f->home ? "true" : "false"));
    else
      out.push_back("check " + std::to_string(std::get<actor::ActiveRelayMessage::CheckConnection>(m->value).local_ips.size()));
  }
  return out;
}

// Without a value this is a report that found no preferred relay, which clears the home relay.
RelayActorMessage report(std::optional<RelayUrl> preferred) {
  net_report::Report r;
  r.preferred_relay = std::move(preferred);
  return RelayActorMessage{RelayActorMessage::NetworkReport{std::move(r)}};
}

// ASSERT needs a void function and returns only from this one: a refused request marks the test
// failed, but the calling test goes on.
void request(RelayRig& rig, RelayActorMessage msg) { ASSERT_TRUE(rig.transport->actor_sender().try_send(std::move(msg))); }

// Answers every route query waiting in a stand-in's priority inbox.
void answer_all_queries(actor::ActiveRelaySetup& s, bool answer) {
  while (auto q = s.priority_inbox.try_recv()) (void)std::move(q->reply).send(answer);
}

TEST(RelayActorHome, AChangeFlagsEveryActorStartsTheNewOneAndAnEqualReportChangesNothing) {
  CapturedLog log("corvane::socket::transports::relay::actor=debug");
  RelayRig rig;
  const RelayUrl a = relay_url("https://relay-a.test/");
  const RelayUrl b = relay_url("https://relay-b.test/");
  request(rig, report(a));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  auto sa = rig.standins->setup(0);
  // Being counted and having received the flag are separate steps, so the inbox is polled too
  // before it is read.
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1; }));
  EXPECT_EQ(take_messages(*sa), std::vector<std::string>{"home true"});
  EXPECT_EQ(rig.settings.metrics->relay_home_change.get(), 1u);
  ASSERT_TRUE(rig.settings.my_relay.get());
  EXPECT_EQ(rig.settings.my_relay.get()->url, a);

  // The home relay's actor published its state; an equal report leaves it and everything else be.
  rig.settings.my_relay.set(RelayStatus{a, RelayState{RelayState::Kind::Connected, nullptr}});
  // The index of the next event to be logged. Were the equal report to log anything, that line
  // would stand here instead of b's, and the comparison further down would fail.
  const std::size_t lines_before = log.events().size();
  request(rig, report(a));
  request(rig, report(b));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 2; }));
  auto sb = rig.standins->setup(1);
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1 && sb->inbox.len() == 1; }));
  EXPECT_EQ(take_messages(*sa), std::vector<std::string>{"home false"});
  EXPECT_EQ(take_messages(*sb), std::vector<std::string>{"home true"});
  EXPECT_EQ(rig.settings.metrics->relay_home_change.get(), 2u);
  std::vector<std::string> info;
  for (const auto& e : log.events())
    if (e.level == Level::Info && e.target == kActorTarget) info.push_back(e.message);
  EXPECT_EQ(info, (std::vector<std::string>{"home is now relay https://relay-a.test/, was None",
                                            "home is now relay https://relay-b.test/, was Some(RelayUrl(\"https://relay-a.test/\"))"}));
  // Between the equal report and b's, nothing: b's change came right after.
  const auto events = log.events();
  ASSERT_GT(events.size(), lines_before);
  EXPECT_EQ(events[lines_before].message, info[1]);

  // No preferred relay: the home relay is cleared and nothing else happens.
  request(rig, report(std::nullopt));
  ASSERT_TRUE(eventually([&] { return !rig.settings.my_relay.get(); }));
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});  // a check follows every earlier request
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1 && sb->inbox.len() == 1; }));
  // One check with the rig's four addresses and no "home false" before it: clearing the home relay
  // does not tell the actors.
  EXPECT_EQ(take_messages(*sa), std::vector<std::string>{"check 4"});
  EXPECT_EQ(take_messages(*sb), std::vector<std::string>{"check 4"});
  // Still 2, for a and b; neither the equal report nor the clearing counts as a change.
  EXPECT_EQ(rig.settings.metrics->relay_home_change.get(), 2u);
}

TEST(RelayActorRoute, AFirstDatagramStartsOneActorAndARelayThatReachesTheRemoteIsReused) {
  CapturedLog log("corvane::socket::transports::relay::actor=debug");
  RelayRig rig;
  const RelayUrl a = relay_url("https://relay-a.test/");
  const RelayUrl c = relay_url("https://relay-c.test/");
  ASSERT_TRUE(rig.send(a, device(1)));
  // No relay has an actor yet, so there is nobody to ask for a route and the datagram's own URL
  // gets one at once.
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  auto sa = rig.standins->setup(0);
  ASSERT_TRUE(eventually([&] { return sa->datagram_queue.len() == 1; }));
  const auto debug = actor_lines(log, Level::Debug);
  EXPECT_EQ(debug, (std::vector<std::string>{"Adding relay connection", "1 active relay conns: relay-https://relay-a.test/"}));
  bool url_field = false;
  for (const auto& e : log.events())
    url_field = url_field || (e.message == "Adding relay connection" && e.field("url") == a.debug());
  EXPECT_TRUE(url_field);

  // Relay a has seen device 2: its datagram for relay c goes to a, no actor for c starts.
  ASSERT_TRUE(rig.send(c, device(2)));
  ASSERT_TRUE(eventually([&] { return sa->priority_inbox.len() == 1; }));
  auto q = sa->priority_inbox.try_recv();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->endpoint_id, device(2));
  (void)std::move(q->reply).send(true);
  // Two, because nothing has taken the first datagram for device 1 out of the queue.
  ASSERT_TRUE(eventually([&] { return sa->datagram_queue.len() == 2; }));
  EXPECT_EQ(rig.standins->count(), 1u);

  // Nobody reaches device 3: an actor for the item's own URL starts and takes it.
  ASSERT_TRUE(rig.send(c, device(3)));
  ASSERT_TRUE(eventually([&] { return sa->priority_inbox.len() == 1; }));
  answer_all_queries(*sa, false);
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 2; }));
  auto sc = rig.standins->setup(1);
  EXPECT_EQ(sc->url, c);
  // Polled, as the actor is started first and the datagram follows.
  ASSERT_TRUE(eventually([&] { return sc->datagram_queue.len() == 1; }));
  EXPECT_EQ(sc->datagram_queue.try_recv()->remote_endpoint_id, device(3));
}

TEST(RelayActorRoute, AFullQueueKeepsOneItemWaitingAndTheRestInTheChannel) {
  RelayRig rig;
  const RelayUrl a = relay_url("https://relay-a.test/");
  // Each item has its own size, 10 + i, which serves as its sequence number. Of the capacity + 3
  // items the queue takes its capacity, the relay actor holds one and two stay in the channel.
  for (std::size_t i = 0; i < actor::kDatagramQueueCapacity + 3; ++i) ASSERT_TRUE(rig.send(a, device(1), 10 + i));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  auto sa = rig.standins->setup(0);
  ASSERT_TRUE(eventually([&] { return sa->datagram_queue.len() == actor::kDatagramQueueCapacity; }));
  // Taking one lets exactly the waiting one in, and then the next waits.
  for (std::size_t taken = 0; taken < 3; ++taken) {
    // The item taken is the oldest: sizes 10, 11 and 12 in turn. Each gap is filled by the waiting
    // item, so the queue must come back to its capacity three times.
    auto item = sa->datagram_queue.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->datagrams.contents.size(), 10 + taken);
    ASSERT_TRUE(eventually([&] { return sa->datagram_queue.len() == actor::kDatagramQueueCapacity; }));
  }
  // Sizes 10 to 12 were taken above, so the rest starts at 13.
  std::size_t expected = 13;
  while (auto item = sa->datagram_queue.try_recv()) EXPECT_EQ(item->datagrams.contents.size(), expected++);
  // The last item has size 10 + capacity + 2, and `expected` ends one past it. Together with the
  // check in the loop this shows that no item was lost, repeated or reordered.
  EXPECT_EQ(expected, 10 + actor::kDatagramQueueCapacity + 3);
}

TEST(RelayActorPrune, AnEndedHomeActorIsLoggedPrunedAndStartedAgainAtOnce) {
  CapturedLog log("corvane::socket::transports::relay::actor=debug");
  RelayRig rig;
  rig.standins->script = {Standin::Panic, Standin::EndAtOnce};
  const RelayUrl a = relay_url("https://relay-a.test/");
  const RelayUrl b = relay_url("https://relay-b.test/");
  request(rig, report(a));
  // At least two, not exactly two: the second ends at once, so the third may have been started
  // before this looks.
  ASSERT_TRUE(eventually([&] { return rig.standins->count() >= 2; }));
  EXPECT_TRUE(log.contains(Level::Error, kActorTarget, "ActiveRelayActor task panicked: "));
  // The second one ended normally: pruned without a line, and a third one started.
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 3; }));
  EXPECT_EQ(actor_lines(log, Level::Error).size(), 1u) << ::testing::PrintToString(actor_lines(log, Level::Error));
  auto third = rig.standins->setup(2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->url, a);
  ASSERT_TRUE(eventually([&] { return third->inbox.len() == 1; }));
  // The restarted actor has to be told again that it is the home relay's; the flag sent to the
  // first one ended with it.
  EXPECT_EQ(take_messages(*third), std::vector<std::string>{"home true"});

  // A relay that is not home is not started again when its actor ends.
  rig.standins->script = {Standin::EndAtOnce};
  ASSERT_TRUE(rig.send(b, device(1)));
  // The home relay's actor is asked first whether it reaches the device; only its "no" leads to an
  // actor for relay b.
  ASSERT_TRUE(eventually([&] { return third->priority_inbox.len() == 1; }));
  answer_all_queries(*third, false);
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 4; }));
  // The newest of the list lines. Naming relay a alone, it shows that b's ended actor is off the
  // list.
  auto last_list = [&] {
    std::string last;
    for (const auto& e : log.events())
      if (e.message.find("active relay conns") != std::string::npos) last = e.message;
    return last;
  };
  ASSERT_TRUE(eventually([&] { return last_list() == "1 active relay conns: relay-https://relay-a.test/"; }));
  // Leaves time for a wrong restart of b to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.standins->count(), 4u);
}

TEST(RelayActorShutdown, WithoutActorsEndsAtOnceAndAStuckActorIsAbortedAfterThreeSeconds) {
  {
    CapturedLog log("corvane::socket::transports::relay::actor=debug");
    RelayRig rig;
    // The test's own sender. It reports closed once the receiving end is gone, which is how the
    // tests here see that the relay actor has ended.
    auto inbox = rig.transport->actor_sender();
    rig.token.cancel();
    ASSERT_TRUE(eventually([&] { return inbox.is_closed(); }));
    EXPECT_EQ(actor_lines(log, Level::Debug), (std::vector<std::string>{"shutting down", "0 active relay conns"}));
  }
  CapturedLog log("corvane::socket::transports::relay::actor=debug");
  RelayRig rig;
  rig.standins->script = {Standin::WaitForStop, Standin::IgnoreStop};
  ASSERT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  ASSERT_TRUE(rig.send(relay_url("https://relay-b.test/"), device(2)));
  // With relay a's actor running, the datagram for b waits for its answer. The "no" below is
  // needed to get a second actor at all.
  ASSERT_TRUE(eventually([&] { return rig.standins->setup(0)->priority_inbox.len() == 1; }));
  answer_all_queries(*rig.standins->setup(0), false);
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 2; }));
  auto inbox = rig.transport->actor_sender();
  // Counted before the cancel, so that a rise shows the shutdown timer is set. Advancing the clock
  // before that would start the three seconds from the later time, and the steps below would fall
  // short.
  const std::size_t timers = rig.clock.pending_timers();
  rig.token.cancel();
  ASSERT_TRUE(eventually([&] { return rig.standins->setup(0) == nullptr; }));  // the one that stops, stopped
  ASSERT_TRUE(eventually([&] { return rig.clock.pending_timers() > timers; }));
  rig.clock.advance(2900ms);
  // At 2.9 s the deadline has not come. The sleep is in real time and gives the relay actor a
  // chance to end too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(inbox.is_closed());
  EXPECT_FALSE(log.contains(Level::Warn, kActorTarget, "Failed to shut down all ActiveRelayActors"));
  // 2900 + 100 ms reaches the three seconds exactly.
  rig.clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return inbox.is_closed(); }));
  EXPECT_TRUE(log.contains(Level::Warn, kActorTarget, "Failed to shut down all ActiveRelayActors"));
  EXPECT_TRUE(eventually([&] { return rig.standins->setup(1) == nullptr; }));  // aborted
}

TEST(RelayActorRecheck, ChecksCarryEveryAddressInInterfaceOrderAndOnlyTheRebindOneLogsTheList) {
  CapturedLog log("corvane::socket::transports::relay::actor=debug");
  RelayRig rig;
  request(rig, RelayActorMessage{RelayActorMessage::RecheckAfterRebind{}});
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
  // Each of the two requests reads the interfaces once, also while there is no actor to send a
  // check to.
  ASSERT_TRUE(eventually([&] { return rig.network->reads() == 2; }));
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Debug, kActorTarget, "0 active relay conns"); }));
  // Two requests but one line: the plain recheck does not log the list.
  EXPECT_EQ(actor_lines(log, Level::Debug), std::vector<std::string>{"0 active relay conns"});

  ASSERT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  auto sa = rig.standins->setup(0);
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1; }));
  auto m = sa->inbox.try_recv();
  ASSERT_TRUE(m);
  // A reference into `m`, which therefore has to stay alive while the addresses are read.
  const auto& ips = std::get<actor::ActiveRelayMessage::CheckConnection>(m->value).local_ips;
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.2", "fd00::2"}));

  // A failed read sends nothing.
  rig.network->fail_reads(1);
  // The single failure set above hits the first of these two requests, so just the second one
  // sends a check and the inbox ends at one, not two.
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sa->inbox.len(), 1u);
}

TEST(RelayActorRecheck, AFullInboxHoldsTheStepWhileTheOtherSendsCompleteAndRequestsWaitItOut) {
  RelayRig rig;
  ASSERT_TRUE(rig.send(relay_url("https://relay-a.test/"), device(1)));
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 1; }));
  auto sa = rig.standins->setup(0);
  ASSERT_TRUE(rig.send(relay_url("https://relay-b.test/"), device(2)));
  ASSERT_TRUE(eventually([&] { return sa->priority_inbox.len() == 1; }));
  // A request while the route search waits is served only after it.
  request(rig, report(relay_url("https://relay-c.test/")));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.standins->count(), 1u);
  answer_all_queries(*sa, false);
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 3; }));
  // The order is fixed: the search ends first and starts b, and only then is the report served,
  // which starts c.
  auto sb = rig.standins->setup(1);
  auto sc = rig.standins->setup(2);
  // The change of home relay sends one flag to each of the three. Those of b and c are taken out
  // below; a's stays and is the first entry of its filling inbox.
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == 1 && sb->inbox.len() == 1 && sc->inbox.len() == 1; }));
  (void)take_messages(*sb);
  (void)take_messages(*sc);

  // Relay a's inbox full (63 checks on top of its home flag); b and c keep theirs empty.
  for (std::size_t i = 1; i < actor::kInboxCapacity; ++i) {
    request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
    // Waiting for b and c in each round makes sure that the request was served before the next is
    // sent, and emptying them leaves relay a's inbox as the only one that fills up.
    ASSERT_TRUE(eventually([&] { return sb->inbox.len() == 1 && sc->inbox.len() == 1; }));
    (void)take_messages(*sb);
    (void)take_messages(*sc);
  }
  ASSERT_TRUE(eventually([&] { return sa->inbox.len() == actor::kInboxCapacity; }));
  // The one check too many: it finds no room in relay a's inbox, so sending it has to wait.
  request(rig, RelayActorMessage{RelayActorMessage::RecheckConnections{}});
  ASSERT_TRUE(eventually([&] { return sb->inbox.len() == 1 && sc->inbox.len() == 1; }));  // theirs complete
  request(rig, report(relay_url("https://relay-d.test/")));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.standins->count(), 3u);  // the step holds the actor
  // Room for the held check and for the home flag the report then sends.
  ASSERT_TRUE(sa->inbox.try_recv());
  ASSERT_TRUE(sa->inbox.try_recv());
  // The fourth is relay d's, so the waiting report was served once the held check had gone in.
  ASSERT_TRUE(eventually([&] { return rig.standins->count() == 4; }));
}

}  // namespace
}  // namespace corvane::socket::transports::relay::rig
