/*
 * Checks the data that probes leave behind: the latency tables per protocol, the probe records
 * with their debug texts, and Report::update, which folds one ProbeReport at a time into a Report.
 * An update files the latency under the probe's protocol; a QAD result of the right family also
 * supplies the global address if none is stored, and otherwise is compared with the stored one to
 * set the mapping flag. The log output is tested as strictly as the state, so report_events turns
 * captured events into Event values that compare word for word.
 */
#include "corvane/net_report/report.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>
#include <utility>
#include <vector>

#include "corvane/net_report/probe_outcome.h"
#include "support/log/captured_log.h"

namespace corvane::net_report {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
namespace udp = platform::udp;

RelayUrl url(const char* text) { return RelayUrl::parse(text).value(); }
udp::Endpoint ep(const char* ip, std::uint16_t port) { return udp::Endpoint(boost::asio::ip::make_address(ip), port); }
// The scope id is set through the address, but the flow label has to be written into the raw
// sockaddr_in6 behind the endpoint, where it is held in network byte order.
udp::Endpoint ep6(const char* ip, std::uint16_t port, std::uint32_t scope, std::uint32_t flow_label = 0) {
  auto a = boost::asio::ip::make_address_v6(ip);
  a.scope_id(scope);
  udp::Endpoint e(a, port);
  reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = htonl(flow_label);
  return e;
}

// Takes an address of either family without checking it, which lets a test hand an IPv6 address to
// the IPv4 probe.
ProbeReport qad4(const char* relay, Latency latency, udp::Endpoint addr) {
  return ProbeReport::qad_ipv4(QadProbeReport{url(relay), latency, addr});
}
ProbeReport qad6(const char* relay, Latency latency, udp::Endpoint addr) {
  return ProbeReport::qad_ipv6(QadProbeReport{url(relay), latency, addr});
}
ProbeReport https(const char* relay, Latency latency) { return ProbeReport::https(HttpsProbeReport{url(relay), latency}); }

// An event as level, message and fields, for comparing word for word.
struct Event {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // Fields are compared as an ordered list, so an expected event must name them in the order in
  // which they are logged.
  friend bool operator==(const Event&, const Event&) = default;
};
// Lets gtest print a mismatching event as readable text.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  os << platform::log::level_name(e.level) << " " << e.message;
  for (const auto& [k, v] : e.fields) os << " " << k << "=" << v;
  return os;
}

// The target is checked here and then left out, so expected events need not repeat it.
std::vector<Event> report_events(const test_support::CapturedLog& log) {
  std::vector<Event> out;
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.target, "corvane::net_report::report");
    out.push_back(Event{e.level, e.message, e.fields});
  }
  return out;
}

const char* const kA = "https://a.example/";
const char* const kB = "https://b.example/";

// --- RelayLatencies

TEST(RelayLatencies, UpdateKeepsTheSmallestLatencyPerTable) {
  struct Case {
    const char* name;
    Latency second;
    Latency kept;
  };
  // The 3s row guards the comparison of whole durations: judged by its sub-second part alone, 3s
  // would count as zero and replace the 20ms.
  for (const Case& c : {Case{"equal", 20ms, 20ms}, Case{"larger", 21ms, 20ms}, Case{"smaller", 19ms, 19ms},
                        Case{"one nanosecond smaller", 20ms - 1ns, 20ms - 1ns},
                        Case{"larger by whole seconds", 3s, 20ms}}) {
    SCOPED_TRACE(c.name);
    RelayLatencies l;
    l.update_relay(url(kA), 20ms, ProbeProto::QadIpv4);
    l.update_relay(url(kA), c.second, ProbeProto::QadIpv4);
    EXPECT_EQ(l.ipv4, (std::map<RelayUrl, Latency>{{url(kA), c.kept}}));
    EXPECT_TRUE(l.ipv6.empty());
    EXPECT_TRUE(l.https.empty());
  }
}

// A relay may stand in all three tables at once, and an update to one leaves the others as they
// are. The best latency is the minimum over the tables that hold the relay: for A that is
// min(30ms, 25ms, 12ms) = 12ms, and for a relay in none of them there is no value.
TEST(RelayLatencies, OneRelayHoldsAValuePerProtocolAndItsBestIsTheSmallest) {
  RelayLatencies l;
  l.update_relay(url(kA), 30ms, ProbeProto::Https);
  l.update_relay(url(kA), 12ms, ProbeProto::QadIpv6);
  l.update_relay(url(kA), 25ms, ProbeProto::QadIpv4);
  l.update_relay(url(kB), 40ms, ProbeProto::QadIpv4);
  EXPECT_EQ(l.https.at(url(kA)), 30ms);
  EXPECT_EQ(l.ipv4.at(url(kA)), 25ms);
  EXPECT_EQ(l.ipv6.at(url(kA)), 12ms);
  EXPECT_EQ(l.best_latency(url(kA)), 12ms);
  EXPECT_EQ(l.best_latency(url(kB)), 40ms);
  EXPECT_EQ(l.best_latency(url("https://c.example/")), std::nullopt);
  // The lengths count relays per table, so A and B make two in ipv4 although A also appears in the
  // others.
  EXPECT_EQ(l.len_ipv4(), 2u);
  EXPECT_EQ(l.len_ipv6(), 1u);
  EXPECT_EQ(l.len_https(), 1u);
}

TEST(RelayLatencies, MergeAppliesTheSmallerRuleEntryByEntry) {
  RelayLatencies full;
  full.update_relay(url(kA), 30ms, ProbeProto::Https);
  full.update_relay(url(kB), 10ms, ProbeProto::QadIpv4);
  full.update_relay(url(kA), 5ms, ProbeProto::QadIpv6);

  // An empty operand is neutral on either side. This copy stays equal to full and is used again
  // below, where the tables overlap.
  RelayLatencies into_full = full;
  into_full.merge(RelayLatencies{});
  EXPECT_EQ(into_full, full);

  RelayLatencies into_empty;
  into_empty.merge(full);
  EXPECT_EQ(into_empty, full);

  RelayLatencies other;
  other.update_relay(url(kA), 20ms, ProbeProto::Https);  // smaller: taken
  other.update_relay(url(kB), 11ms, ProbeProto::QadIpv4);  // larger: ignored
  other.update_relay(url(kB), 7ms, ProbeProto::QadIpv6);   // new entry
  // Each table is merged on its own: B's new 7ms goes into ipv6 and does not touch B's 10ms in
  // ipv4.
  into_full.merge(other);
  EXPECT_EQ(into_full.https, (std::map<RelayUrl, Latency>{{url(kA), 20ms}}));
  EXPECT_EQ(into_full.ipv4, (std::map<RelayUrl, Latency>{{url(kB), 10ms}}));
  EXPECT_EQ(into_full.ipv6, (std::map<RelayUrl, Latency>{{url(kA), 5ms}, {url(kB), 7ms}}));
}

TEST(RelayLatencies, IterationGoesHttpsThenIpv4ThenIpv6EachInUrlOrderAPrefixFirst) {
  const char* const longer = "https://a.example/relay";  // the text of kA is a prefix of it
  RelayLatencies l;
  // Entries go in with latencies counting down from 6ms to 1ms, in the reverse of the expected
  // order, so the walk should read 1 to 6 and cannot pass by keeping insertion order.
  l.update_relay(url(kB), 6ms, ProbeProto::QadIpv6);
  l.update_relay(url(longer), 5ms, ProbeProto::QadIpv4);
  l.update_relay(url(kA), 4ms, ProbeProto::QadIpv4);
  l.update_relay(url(kB), 3ms, ProbeProto::Https);
  l.update_relay(url(longer), 2ms, ProbeProto::Https);
  l.update_relay(url(kA), 1ms, ProbeProto::Https);
  std::vector<std::pair<std::string, Latency>> seen;
  l.for_each([&](const RelayUrl& relay, Latency latency) { seen.emplace_back(relay.text(), latency); });
  const std::vector<std::pair<std::string, Latency>> want = {
      {kA, 1ms}, {longer, 2ms}, {kB, 3ms}, {kA, 4ms}, {longer, 5ms}, {kB, 6ms}};
  EXPECT_EQ(seen, want);
  // The order of the walk rests on RelayUrl's own comparison, under which a text sorts before a
  // longer one that starts with it.
  EXPECT_LT(url(kA), url(longer));
}

// --- Records and their text forms

TEST(ProbeRecords, ProtocolsAreOrderedByValueAndPrintBare) {
  // Filled out of order, so the sequence read back comes from the enum's own ordering. It is the
  // same order in which for_each visits the tables.
  const std::set<ProbeProto> set = {ProbeProto::QadIpv6, ProbeProto::Https, ProbeProto::QadIpv4};
  EXPECT_EQ(std::vector<ProbeProto>(set.begin(), set.end()),
            (std::vector<ProbeProto>{ProbeProto::Https, ProbeProto::QadIpv4, ProbeProto::QadIpv6}));
  EXPECT_STREQ(debug(ProbeProto::Https), "Https");
  EXPECT_STREQ(debug(ProbeProto::QadIpv4), "QadIpv4");
  EXPECT_STREQ(debug(ProbeProto::QadIpv6), "QadIpv6");
}

TEST(ProbeRecords, DebugForms) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Durations print in the largest unit that fits, with a fraction if needed: 1500us becomes
  // 1.5ms. A scope id follows the address after a percent sign, inside the brackets. An error
  // prints as its bare message within Err(), while a captive portal result keeps no answer (None)
  // apart from a negative one (Some(false)).
  const Case cases[] = {
      {qad4(kA, 10ms, ep("192.0.2.1", 5)).debug(),
       "QadIpv4(QadProbeReport { relay: RelayUrl(\"https://a.example/\"), latency: 10ms, addr: 192.0.2.1:5 })"},
      {qad6(kB, 1500us, ep6("fe80::1", 7, 3)).debug(),
       "QadIpv6(QadProbeReport { relay: RelayUrl(\"https://b.example/\"), latency: 1.5ms, addr: [fe80::1%3]:7 })"},
      {https(kA, 2s).debug(), "Https(HttpsProbeReport { relay: RelayUrl(\"https://a.example/\"), latency: 2s })"},
      {ProbeOutcome::regular(https(kA, 20ms)).debug(),
       "Regular(Ok(Https(HttpsProbeReport { relay: RelayUrl(\"https://a.example/\"), latency: 20ms })))"},
      {ProbeOutcome::regular(ProbeError::timeout()).debug(), "Regular(Err(Probe timed out))"},
      {ProbeOutcome::captive_portal(true).debug(), "CaptivePortal(Some(true))"},
      {ProbeOutcome::captive_portal(false).debug(), "CaptivePortal(Some(false))"},
      {ProbeOutcome::captive_portal(std::nullopt).debug(), "CaptivePortal(None)"},
      {(IfStateDetails{true, false}).debug(), "IfStateDetails { have_v4: true, have_v6: false }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ReportRecord, ReportsDifferingInOneLatencyAreNotEqual) {
  Report a;
  a.update(https(kA, 20ms));
  a.update(qad4(kB, 30ms, ep("192.0.2.1", 5)));
  Report b = a;
  EXPECT_EQ(a, b);
  // One nanosecond is enough to make the reports unequal, so latencies are not rounded for the
  // comparison.
  b.relay_latency.https.at(url(kA)) = 20ms + 1ns;
  EXPECT_NE(a, b);
}

TEST(ReportRecord, DebugFormOfAFreshAndOfAFullReport) {
  // The two UDP flags start as plain false, while the mapping flags and the rest start as None,
  // meaning nothing was measured.
  EXPECT_EQ(Report{}.debug(),
            "Report { udp_v4: false, udp_v6: false, mapping_varies_by_dest_ipv4: None, mapping_varies_by_dest_ipv6: None, "
            "preferred_relay: None, relay_latency: RelayLatencies { ipv4: {}, ipv6: {}, https: {} }, global_v4: None, "
            "global_v6: None, captive_portal: None }");
  Report r;
  r.udp_v4 = true;
  r.udp_v6 = true;
  // A measured false has to print as Some(false), distinct from the None of a fresh report.
  r.mapping_varies_by_dest_ipv4 = false;
  r.mapping_varies_by_dest_ipv6 = true;
  r.preferred_relay = url(kB);
  r.relay_latency.update_relay(url(kA), 12ms, ProbeProto::QadIpv4);
  r.relay_latency.update_relay(url(kB), 250us, ProbeProto::QadIpv4);
  r.relay_latency.update_relay(url(kA), 1s, ProbeProto::QadIpv6);
  r.relay_latency.update_relay(url(kB), 33ms, ProbeProto::Https);
  r.global_v4 = ep("203.0.113.7", 41641);
  // With scope id 0 the address prints without a percent part.
  r.global_v6 = ep6("2001:db8::7", 41642, 0);
  r.captive_portal = false;
  // The tables are printed as ipv4, ipv6, https, which is not the order in which for_each visits
  // them. The expected text contains a µ sign, so it matches only if this source is read as UTF-8.
  EXPECT_EQ(r.debug(),
            "Report { udp_v4: true, udp_v6: true, mapping_varies_by_dest_ipv4: Some(false), "
            "mapping_varies_by_dest_ipv6: Some(true), preferred_relay: Some(RelayUrl(\"https://b.example/\")), "
            "relay_latency: RelayLatencies { ipv4: {RelayUrl(\"https://a.example/\"): 12ms, "
            "RelayUrl(\"https://b.example/\"): 250µs}, ipv6: {RelayUrl(\"https://a.example/\"): 1s}, "
            "https: {RelayUrl(\"https://b.example/\"): 33ms} }, global_v4: Some(203.0.113.7:41641), "
            "global_v6: Some([2001:db8::7]:41642), captive_portal: Some(false) }");
}

// --- Report::update

TEST(ReportUpdate, QadIpv4ResultsSetTheAddressOnceAndTheMappingFlagFromTheirComparison) {
  // Trace level is needed because the "stored report" events checked below are logged at that
  // level.
  test_support::CapturedLog log("corvane::net_report=trace");
  const auto first = ep("203.0.113.7", 1000);
  const auto other_port = ep("203.0.113.7", 1001);
  // The event is logged after the report has changed, so its first two fields show the new state,
  // while ipp shows the address of the result just handled.
  const auto stored = [](const char* global, const char* varies, const char* ipp) {
    return Event{Level::Trace, "stored report",
                 {{"self.global_v4", global}, {"self.mapping_varies_by_dest_ipv4", varies}, {"ipp", ipp}}};
  };
  // Comes before the "stored report" event of the same update.
  const Event varies{Level::Warn, "IPv4 address detected by QAD varies by destination", {}};
  struct Step {
    const char* name;
    ProbeReport probe;
    std::optional<bool> mapping;
    std::vector<Event> events;
  };
  // The steps act on one report and depend on their order. Each result is compared with the
  // address stored first, not with the one before it. Port 1001 against 1000 turns the flag true,
  // and in the last step a matching address does not turn it back to false, nor is the warning
  // repeated.
  const Step steps[] = {
      {"first result: address taken, flag absent", qad4(kA, 30ms, first), std::nullopt,
       {stored("Some(203.0.113.7:1000)", "None", "203.0.113.7:1000")}},
      {"the same address and port: false", qad4(kB, 20ms, first), false,
       {stored("Some(203.0.113.7:1000)", "Some(false)", "203.0.113.7:1000")}},
      {"another port: true, with the warning", qad4(kB, 25ms, other_port), true,
       {varies, stored("Some(203.0.113.7:1000)", "Some(true)", "203.0.113.7:1001")}},
      {"the first again: stays true", qad4(kA, 10ms, first), true,
       {stored("Some(203.0.113.7:1000)", "Some(true)", "203.0.113.7:1000")}},
  };
  Report r;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Drops the events of the step before, so that the comparison below sees this step's alone.
    log.clear();
    r.update(s.probe);
    EXPECT_TRUE(r.udp_v4);
    EXPECT_FALSE(r.udp_v6);
    // Holds after the third step too: a differing address sets the flag but does not replace the
    // stored one.
    EXPECT_EQ(r.global_v4, first);
    EXPECT_EQ(r.mapping_varies_by_dest_ipv4, s.mapping);
    EXPECT_EQ(r.mapping_varies_by_dest_ipv6, std::nullopt);
    EXPECT_EQ(r.global_v6, std::nullopt);
    EXPECT_EQ(report_events(log), s.events);
  }
  // Each relay keeps its smallest latency.
  EXPECT_EQ(r.relay_latency.ipv4, (std::map<RelayUrl, Latency>{{url(kA), 10ms}, {url(kB), 20ms}}));
}

TEST(ReportUpdate, AResultOfTheWrongFamilyStoresOnlyItsLatency) {
  struct Case {
    const char* name;
    ProbeReport probe;
    const char* warning;
  };
  const Case cases[] = {
      {"IPv6 address from the IPv4 probe", qad4(kA, 30ms, ep("2001:db8::1", 5)),
       "received IPv6 address from IPv4 QAD: [2001:db8::1]:5"},
      {"IPv4 address from the IPv6 probe", qad6(kA, 30ms, ep("192.0.2.1", 5)),
       "received IPv4 address from IPv6 QAD: 192.0.2.1:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("corvane::net_report=trace");
    Report r;
    r.update(c.probe);
    Report want;
    // The expected report starts out empty and gets the latency in the table of the probe's
    // protocol, not of the address's family. Equality with it also shows that the UDP flags stay
    // false and that no address is stored.
    want.relay_latency.update_relay(url(kA), 30ms, c.probe.proto());
    EXPECT_EQ(r, want);
    // The warning is the only event; "stored report" is not logged for such a result.
    EXPECT_EQ(report_events(log), (std::vector<Event>{{Level::Warn, c.warning, {}}}));
  }
}

TEST(ReportUpdate, Ipv6MappingsDifferInScopeIdAndFlowLabelToo) {
  struct Case {
    const char* name;
    udp::Endpoint second;
    std::optional<bool> mapping;
  };
  // Measured against 2001:db8::1, port 7, scope id 2, flow label 9; each row after the first
  // changes exactly one of the four.
  const Case cases[] = {
      {"the same", ep6("2001:db8::1", 7, 2, 9), false},
      {"another scope id", ep6("2001:db8::1", 7, 3, 9), true},
      {"another flow label", ep6("2001:db8::1", 7, 2, 10), true},
      {"another port", ep6("2001:db8::1", 8, 2, 9), true},
      {"another address", ep6("2001:db8::2", 7, 2, 9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("corvane::net_report=trace");
    Report r;
    r.update(qad6(kA, 30ms, ep6("2001:db8::1", 7, 2, 9)));
    r.update(qad6(kB, 30ms, c.second));
    EXPECT_TRUE(r.udp_v6);
    EXPECT_FALSE(r.udp_v4);
    // The expected endpoint has flow label 0 while the first result carried 9. Endpoint equality
    // covers address, scope id and port, so this still holds, and the mapping check cannot rely on
    // that equality alone if it is to notice a changed flow label.
    EXPECT_EQ(r.global_v6, ep6("2001:db8::1", 7, 2));
    EXPECT_EQ(r.mapping_varies_by_dest_ipv6, c.mapping);
    const auto events = report_events(log);
    // Two updates give two "stored report" events, and a difference adds the warning between them.
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(events.size(), *c.mapping ? 3u : 2u);
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"self.global_v6", "Some([2001:db8::1%2]:7)"},
                                    {"self.mapping_varies_by_dest_ipv6", "None"},
                                    {"ipp", "[2001:db8::1%2]:7"}}));
    if (*c.mapping) {
      EXPECT_EQ(events[1], (Event{Level::Warn, "IPv6 address detected by QAD varies by destination", {}}));
    }
    EXPECT_EQ(events.back().fields[1],
              (std::pair<std::string, std::string>{"self.mapping_varies_by_dest_ipv6", *c.mapping ? "Some(true)" : "Some(false)"}));
  }
}

TEST(ReportUpdate, HttpsResultsTouchOnlyTheHttpsTable) {
  test_support::CapturedLog log("corvane::net_report=trace");
  Report r;
  r.update(qad4(kA, 30ms, ep("203.0.113.7", 1000)));
  r.update(qad6(kA, 30ms, ep("2001:db8::1", 1000)));
  // Copied after both QAD results, so the final comparison also covers the addresses, the UDP
  // flags and the mapping flags.
  Report before = r;
  log.clear();
  r.update(https(kA, 50ms));
  r.update(https(kA, 40ms));
  r.update(https(kA, 45ms));
  // Of 50ms, 40ms and 45ms the table keeps the smallest; the last result must not overwrite it.
  before.relay_latency.https[url(kA)] = 40ms;
  EXPECT_EQ(r, before);
  // HTTPS results leave no event, even with the filter at trace.
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace corvane::net_report
