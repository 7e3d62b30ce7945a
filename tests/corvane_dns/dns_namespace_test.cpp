// The resolver against Knot DNS and a scripted responder, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/url/parse.hpp>

#include "corvane/http_name_resolver.h"
#include "corvane_dns/dns/platform_resolver.h"
#include "corvane_dns/dns/staggered.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/dns/message.h"
#include "support/async/virtual_clock.h"
#include "support/dns/knot_server.h"
#include "support/net/namespace.h"

namespace corvane_dns::dns {
namespace {

using namespace std::chrono_literals;
namespace async = platform::async;
namespace pdns = platform::dns;
namespace fs = std::filesystem;
using test_support::dns::KnotServer;
using test_support::dns::QueryCounter;
using test_support::dns::ZoneRecord;
using test_support::dns::txt_rdata;

// With the one-digit prefix that zone() adds, each "big" string is 201 bytes; ten of them make
// 2,010 bytes of text before any record headers.
const std::string kBigString(200, 'b');

// Record names are relative to the "test" zone: "a" is asked for as "a.test". The optional fourth
// value is a TTL in seconds, set for "day" so that the cache test has a lifetime far above the
// cache's limit. The "bin" string passes its length, 6, because it holds a NUL byte at which a
// plain literal would be cut; 255 bytes is the most that one TXT string can carry.
std::vector<ZoneRecord> zone() {
  std::vector<ZoneRecord> z = {
      {"a", "A", "192.0.2.1"},
      {"a", "A", "192.0.2.2"},
      {"a", "AAAA", "2001:db8::1"},
      {"a", "AAAA", "2001:db8::2"},
      {"alias", "CNAME", "a"},
      {"two", "TXT", txt_rdata({"hello", "world"})},
      {"bin", "TXT", txt_rdata({std::string("\xff\x00\x80 \"\\", 6)})},
      {"long", "TXT", txt_rdata({std::string(255, 'l')})},
      {"day", "A", "192.0.2.9", 86400},
  };
  // The leading digit keeps the ten records different, since a DNS record set holds no duplicates.
  for (int i = 0; i < 10; ++i) z.push_back({"big", "TXT", txt_rdata({std::to_string(i) + kBigString})});
  return z;
}

// The system files of the test: resolv.conf naming `servers`, search "test", one try of 1 s; hosts.
class SystemFiles {
 public:
  // The present paths are saved before they are replaced, so the destructor can put them back.
  // mkdtemp fills in the X's inside `tmpl` itself and returns a pointer into it, which `dir_`
  // copies. Neither file exists until servers() or hosts() writes it.
  SystemFiles() : saved_(pdns::system_paths()) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-resolv-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    pdns::set_system_paths({dir_ + "/resolv.conf", dir_ + "/hosts"});
  }
  // The old paths come back first, so the configured paths never name a directory that is already
  // deleted.
  ~SystemFiles() {
    pdns::set_system_paths(saved_);
    fs::remove_all(dir_);
  }
  // Opening the stream truncates the file, so a second call replaces the server list instead of
  // adding to it. The stream closes on return, so a resolver reset right after the call reads the
  // complete new file.
  void servers(const std::vector<std::string>& ips) {
    std::ofstream out(dir_ + "/resolv.conf");
    for (const auto& ip : ips) out << "nameserver " << ip << "\n";
    out << "search test\noptions timeout:1 attempts:1\n";
  }
  // The temporary stream is destroyed at the end of the statement, which flushes the text to disk
  // before the caller goes on.
  void hosts(const std::string& text) { std::ofstream(dir_ + "/hosts") << text; }

 private:
  pdns::SystemPaths saved_;
  std::string dir_;
};

// Members are destroyed in reverse order, so the counter and the server go before the namespace
// they were set up in. A pointer stays null when its part could not be set up.
struct Lab {
  std::unique_ptr<test_support::net::Namespace> ns;
  std::unique_ptr<KnotServer> knot;
  std::unique_ptr<QueryCounter> counter;
};

// ASSERT macros need a function returning void, so failures are recorded with ADD_FAILURE and the
// lab is returned incomplete. A caller must check `knot` and `counter` before use; when the
// namespace itself fails, both are null.
Lab make_lab() {
  Lab lab;
  auto ns = test_support::net::Namespace::create_lone();
  if (!ns) ADD_FAILURE() << ns.error().message();
  if (!ns) return lab;
  lab.ns = std::move(*ns);
  auto knot = KnotServer::start(*lab.ns, {.records = zone()});
  if (!knot) ADD_FAILURE() << knot.error().message();
  if (knot) lab.knot = std::move(*knot);
  auto counter = QueryCounter::install(*lab.ns);
  if (!counter) ADD_FAILURE() << counter.error().message();
  if (counter) lab.counter = std::move(*counter);
  return lab;
}

// Turns a lookup result into one string, so that a test can compare answers and failures alike.
// Values are joined by spaces in the order received, and an empty success gives an empty string. A
// failure gives "error: " and the message of its direct cause if it has one, otherwise its own.
template <class R>
std::string text_of(const R& r) {
  if (!r) return "error: " + (r.error().cause() ? r.error().cause()->message() : r.error().message());
  std::string out;
  for (const auto& v : *r) {
    if (!out.empty()) out += " ";
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TxtStrings>) {
      std::string rec;
      // Strings of one record are joined by "|", and one longer than 20 bytes is shown by its
      // size: {"hello", "world"} gives "hello|world", 255 times 'l' gives "255B".
      for (const auto& s : v.strings) rec += (rec.empty() ? "" : "|") + (s.size() > 20 ? std::to_string(s.size()) + "B" : s);
      out += "[" + rec + "]";
    } else {
      out += v.to_string();
    }
  }
  return out;
}

TEST(DnsNamespace, AnswersFromKnot) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  SystemFiles files;
  files.servers({"127.0.0.1"});
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  DnsResolver resolver;
  auto backend = resolver.inner();
  auto v4 = [&](std::string n) { return text_of(rt->block_on(backend->lookup_ipv4(n))); };
  auto v6 = [&](std::string n) { return text_of(rt->block_on(backend->lookup_ipv6(n))); };
  auto txt = [&](std::string n) { return text_of(rt->block_on(backend->lookup_txt(n))); };

  EXPECT_EQ(v4("a.test"), "192.0.2.1 192.0.2.2");
  EXPECT_EQ(v6("a.test."), "2001:db8::1 2001:db8::2");
  EXPECT_EQ(v4("alias.test"), "192.0.2.1 192.0.2.2");  // CNAME, then the A records
  EXPECT_EQ(v4("a"), "192.0.2.1 192.0.2.2");           // through the search list
  EXPECT_EQ(txt("two.test"), "[hello|world]");
  // Checked byte by byte, not through text_of, so a cut at the NUL or an escaped quote or
  // backslash would show.
  auto bin = rt->block_on(backend->lookup_txt("bin.test"));
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->size(), 1u);
  EXPECT_EQ(bin->at(0).strings, (std::vector<std::string>{std::string("\xff\x00\x80 \"\\", 6)}));
  EXPECT_EQ(txt("long.test"), "[255B]");
  // Ten records of 201 bytes: truncated over UDP, then asked over TCP.
  auto big = rt->block_on(backend->lookup_txt("big.test"));
  ASSERT_TRUE(big) << text_of(big);
  EXPECT_EQ(big->size(), 10u);
  EXPECT_TRUE(v4("missing.test.").starts_with("error: ")) << v4("missing.test.");
}

TEST(DnsNamespace, CacheKeepsPositiveAnswersOnly) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  SystemFiles files;
  files.servers({"127.0.0.1"});
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  // The same clock goes to the resolver and to its backend, so cached answers age when the test
  // advances it and not with real time.
  async::testing::VirtualClock clock;
  PlatformResolver backend(build_platform_resolver(Builder(), &clock), Builder(), &clock);
  // Returns how many query packets one lookup caused; 0 means the cache answered. The names end in
  // a dot, which makes them absolute: without it a failed lookup could go on to the search domain
  // and send more than one query.
  auto ask = [&](std::string n) {
    const long before = lab.counter->packets();
    auto r = rt->block_on(backend.lookup_ipv4(n));
    return lab.counter->packets() - before;
  };
  EXPECT_EQ(ask("missing.test."), 1);
  EXPECT_EQ(ask("missing.test."), 1);  // negative answers are not kept
  EXPECT_EQ(ask("a.test."), 1);
  EXPECT_EQ(ask("A.Test."), 0);        // names compare without case
  EXPECT_EQ(ask("day.test."), 1);
  // 299 s falls just inside the 300 s limit, and the further 2 s below make 301 s, just past it.
  clock.advance(299s);
  EXPECT_EQ(ask("day.test."), 0);
  clock.advance(2s);                   // 86,400 s of TTL are kept for 300 s at most
  EXPECT_EQ(ask("day.test."), 1);
  backend.clear_cache();
  EXPECT_EQ(ask("a.test."), 1);
  EXPECT_EQ(ask("a.test."), 0);
}

TEST(DnsNamespace, NamesThatSendNothing) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  SystemFiles files;
  files.servers({"127.0.0.1"});
  // The name has one line for each address family, so the lookups also show that each family picks
  // its own line. Asking for "FromHosts.test." covers letter case and the final dot.
  files.hosts("# local names\n192.0.2.77 fromhosts.test other\n2001:db8::77 fromhosts.test\n");
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  DnsResolver resolver;
  auto backend = resolver.inner();
  EXPECT_EQ(text_of(rt->block_on(backend->lookup_ipv4("FromHosts.test."))), "192.0.2.77");
  EXPECT_EQ(text_of(rt->block_on(backend->lookup_ipv6("fromhosts.test"))), "2001:db8::77");
  // Three names fall under the reserved "invalid" domain, with and without a final dot and in
  // capitals; "bad..name" has an empty label and "under score.test" a space.
  for (const char* name : {"invalid", "relay.example.invalid.", "x.INVALID", "bad..name", "under score.test"}) {
    EXPECT_TRUE(text_of(rt->block_on(backend->lookup_ipv4(name))).starts_with("error: ")) << name;
    EXPECT_TRUE(text_of(rt->block_on(backend->lookup_txt(name))).starts_with("error: ")) << name;
  }
  // The count covers the whole test, so a single query sent by any lookup above fails it.
  EXPECT_EQ(lab.counter->packets(), 0);
}

TEST(DnsNamespace, AResetReadsTheConfigurationAnew) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  // The second server gives "a" a different address, so the answer itself tells which server was
  // asked.
  auto second = KnotServer::start(*lab.ns, {.listen = {"127.0.0.2@53"}, .records = {{"a", "A", "198.51.100.1"}}});
  ASSERT_TRUE(second) << second.error().message();
  SystemFiles files;
  files.servers({"127.0.0.1"});
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  DnsResolver resolver;
  // Holding this pointer keeps the old backend alive across the reset, after which inner() returns
  // a new one.
  auto first = resolver.inner();
  EXPECT_EQ(text_of(rt->block_on(first->lookup_ipv4("a.test."))), "192.0.2.1 192.0.2.2");
  files.servers({"127.0.0.2"});
  resolver.reset();
  EXPECT_EQ(text_of(rt->block_on(resolver.inner()->lookup_ipv4("a.test."))), "198.51.100.1");
  // Without this the old backend could answer from its cache, which would not show where it sends
  // its queries.
  first->clear_cache();
  EXPECT_EQ(text_of(rt->block_on(first->lookup_ipv4("a.test."))), "192.0.2.1 192.0.2.2");  // the old one still asks its own
}

// Answers each query on 127.0.0.3:53 with what `reply` makes of it (nothing when empty).
class ScriptedResponder {
 public:
  using Reply = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& query)>;
  // Binds port 53 on a loopback address, so it must be built after the test has entered its
  // namespace. A failed bind is not thrown: the test has to check bound(). The thread starts last,
  // when the socket and `reply_` are ready for it.
  explicit ScriptedResponder(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The 100 ms receive timeout lets run() look at `stop_` even when no query comes; without it
    // the join in the destructor could wait forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  // The socket is closed after the join, so the thread never reads from a descriptor that is
  // closed or already reused.
  ~ScriptedResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<std::uint8_t> buf(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout also lands here and leads back to the `stop_` check.
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      // The reply function runs on the responder's thread, so state it shares with the test needs
      // synchronization, as with the atomic `held_queries`.
      auto out = reply_(buf);
      if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Reply reply_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The query's header and question as a response with `answers` answer records following raw.
std::vector<std::uint8_t> respond(const std::vector<std::uint8_t>& query, std::uint16_t ancount,
                                  const std::vector<std::uint8_t>& answers, std::uint16_t id_xor = 0) {
  // An unreadable query, or one without a question, gives an empty vector, for which the responder
  // sends nothing.
  auto q = pdns::parse_message(query);
  if (!q || q->questions.empty()) return {};
  // The header takes 12 bytes, and type and class 2 bytes each after the name. For "q.test." the
  // name is 8 bytes, so the question ends at 12 + 8 + 4 = 24. Anything the query carried after
  // that is left out.
  const std::size_t question_end = 12 + q->questions[0].name.wire_size() + 4;
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<long>(question_end));
  // An `id_xor` of 0 keeps the query's id; any other value yields a different one, such as 0x1234
  // ^ 0x5555 = 0x4761.
  const std::uint16_t id = static_cast<std::uint16_t>((out[0] << 8 | out[1]) ^ id_xor);
  out[0] = static_cast<std::uint8_t>(id >> 8);
  out[1] = static_cast<std::uint8_t>(id);
  // These two bytes mark a response with recursion desired and available, no truncation and no
  // error code; a set truncation bit would send the resolver to TCP.
  out[2] = 0x81;
  out[3] = 0x80;
  // The count is written as given and not compared with `answers`, which lets a case claim 65,535
  // records and send one.
  out[6] = static_cast<std::uint8_t>(ancount >> 8);
  out[7] = static_cast<std::uint8_t>(ancount);
  // The authority and additional counts are cleared, because an additional record of the query,
  // such as EDNS options, was not copied.
  out[8] = out[9] = out[10] = out[11] = 0;
  out.insert(out.end(), answers.begin(), answers.end());
  return out;
}

// `owner` is a name in wire form, either written in full or as a pointer: {0xC0, 0x0C} points to
// offset 12, where the question's name starts. After it come type A, class IN, a TTL of 60 s, the
// data length 4 and the address.
std::vector<std::uint8_t> a_record(std::vector<std::uint8_t> owner, std::array<std::uint8_t, 4> ip) {
  owner.insert(owner.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]});
  return owner;
}

TEST(DnsNamespace, WhatKnotNeverSends) {
  auto ns = test_support::net::Namespace::create_lone();
  ASSERT_TRUE(ns) << ns.error().message();
  auto counter = QueryCounter::install(**ns);
  ASSERT_TRUE(counter);
  SystemFiles files;
  files.servers({"127.0.0.3"});
  auto entered = (*ns)->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  // "other.test." written in full, then the question's own name as a pointer.
  const std::vector<std::uint8_t> other = {5, 'o', 't', 'h', 'e', 'r', 4, 't', 'e', 's', 't', 0};
  struct Case {
    const char* name;
    ScriptedResponder::Reply reply;
    std::string expect;
  };
  const Case cases[] = {
      {"an A record of another owner is skipped",
       [&](const auto& q) {
         auto answers = a_record(other, {203, 0, 113, 9});
         auto own = a_record({0xC0, 0x0C}, {192, 0, 2, 10});
         answers.insert(answers.end(), own.begin(), own.end());
         return respond(q, 2, answers);
       },
       "192.0.2.10"},
      {"a compression loop",
       [&](const auto& q) {
         // An owner whose label is followed by a pointer back to that label.
         auto r = respond(q, 1, {});
         // The record is appended at offset r.size(), 24 for "q.test.", so its owner reads 1 'x'
         // and then a pointer to 24, its own first byte. Following it never reaches the end of a
         // name.
         auto rec = a_record({1, 'x', 0xC0, static_cast<std::uint8_t>(r.size())}, {192, 0, 2, 10});
         r.insert(r.end(), rec.begin(), rec.end());
         return r;
       },
       "error: malformed DNS answer"},
      {"a wrong id is dropped", [&](const auto& q) { return respond(q, 1, a_record({0xC0, 0x0C}, {192, 0, 2, 10}), 0x5555); },
       "error: Timeout while contacting DNS servers"},
      {"65,535 answers claimed", [&](const auto& q) { return respond(q, 65535, a_record({0xC0, 0x0C}, {192, 0, 2, 10})); },
       "error: malformed DNS answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new responder and resolver. All ask for "q.test.", so a shared cache could
    // repeat an earlier case's answer, and the old responder must be gone before the next can bind
    // the same address. The wrong-id case runs into the 1 s timeout of resolv.conf.
    ScriptedResponder responder(c.reply);
    ASSERT_TRUE(responder.bound());
    DnsResolver resolver;
    EXPECT_EQ(text_of(rt->block_on(resolver.inner()->lookup_ipv4("q.test."))), c.expect);
  }
}


// The channels are driven on the runtime worker of the first lookup; a lookup from another runtime,
// in flight there when that runtime ends, is asked again from its own and answered.
TEST(DnsNamespace, AQueryInFlightWhereTheChannelsRanIsAskedAgainWhenThatRuntimeEnds) {
  auto ns = test_support::net::Namespace::create_lone();
  ASSERT_TRUE(ns) << ns.error().message();
  SystemFiles files;
  files.servers({"127.0.0.3"});
  auto entered = (*ns)->enter();
  ASSERT_TRUE(entered);
  std::atomic<int> held_queries{0};
  // The first query for "held" stays unanswered (c-ares waits its 1 s for it); every other is answered.
  ScriptedResponder responder([&](const std::vector<std::uint8_t>& q) -> std::vector<std::uint8_t> {
    auto m = pdns::parse_message(q);
    // The counter goes up only for names starting with "held", since `&&` stops earlier for
    // others. The old value is compared, so the first such query sees 0 and gets no reply, and the
    // second sees 1 and is answered.
    if (m && !m->questions.empty() && m->questions[0].name.text().starts_with("held") && held_queries++ == 0) return {};
    return respond(q, 1, a_record({0xC0, 0x0C}, {192, 0, 2, 10}));
  });
  ASSERT_TRUE(responder.bound());
  auto first = async::Runtime::create({.worker_threads = 1}).value();
  auto second = async::Runtime::create({.worker_threads = 1}).value();
  DnsResolver resolver;
  auto backend = resolver.inner();
  // This lookup comes first to tie the channels to the first runtime, the one that is shut down
  // below.
  EXPECT_EQ(text_of(first->block_on(backend->lookup_ipv4("bind.test."))), "192.0.2.10");
  auto held = async::spawn(*second, backend->lookup_ipv4("held.test."));
  // Waits until the query has reached the responder, since a shutdown before that would not catch
  // it in flight. The wait is meant to end well within the 1 s that the query may stay unanswered.
  for (int i = 0; i < 400 && held_queries == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held_queries, 1);
  first->shutdown();
  auto r = second->block_on(held.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), "192.0.2.10");
  // The second query shows that the lookup was asked again and not answered late.
  EXPECT_EQ(held_queries, 2);
  // The channels now run on the second runtime.
  EXPECT_EQ(text_of(second->block_on(backend->lookup_ipv4("after.test."))), "192.0.2.10");
}


namespace asio = platform::async::asio;

// The stream's addresses split by family, each family in stream order: "v4s | v6s".
asio::awaitable<std::string> by_family(async::Generator<HostItem> items) {
  // The two families may arrive interleaved, so collecting them apart makes the text independent
  // of which one answers first. The first error ends the reading, and its message replaces any
  // addresses collected so far.
  std::string v4, v6;
  for (;;) {
    auto next = items.next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (!*item) co_return "error " + item->error().message();
    std::string& into = item->value().is_v4() ? v4 : v6;
    into += (into.empty() ? "" : " ") + item->value().to_string();
  }
  co_return v4 + " | " + v6;
}

TEST(DnsNamespace, LookupsGiveTheZonesAnswers) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  SystemFiles files;
  files.servers({"127.0.0.1"});
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto url = boost::urls::parse_uri("https://a.test./");
  ASSERT_TRUE(url);
  EXPECT_EQ(rt->block_on(by_family(DnsResolver().resolve_host(*url, 3s))), "192.0.2.1 192.0.2.2 | 2001:db8::1 2001:db8::2");
  // A staggered lookup answered at once: the later attempts are made but never ask.
  long before = lab.counter->packets();
  EXPECT_EQ(text_of(rt->block_on(DnsResolver().lookup_ipv4_staggered("a.test.", 3s, STAGGER_DELAYS_MS))), "192.0.2.1 192.0.2.2");
  // The new DnsResolver does not reuse the answer of the lookup above, so one query is expected,
  // not zero; a second would mean that a later attempt had asked too.
  EXPECT_EQ(lab.counter->packets() - before, 1);
  EXPECT_EQ(text_of(rt->block_on(DnsResolver().lookup_ipv6_staggered("a.test.", 3s, STAGGER_DELAYS_MS))), "2001:db8::1 2001:db8::2");
  EXPECT_EQ(text_of(rt->block_on(DnsResolver().lookup_ipv4_ipv6_staggered("alias.test.", 3s, STAGGER_DELAYS_MS))),
            "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2");
  EXPECT_EQ(text_of(rt->block_on(DnsResolver().lookup_txt("two.test.", 3s))), "[hello|world]");
  auto http = rt->block_on(corvane::HttpNameResolver(DnsResolver()).resolve("a.test."));
  ASSERT_TRUE(http);
  std::string endpoints;
  // The resolver leaves the port at 0, and IPv6 addresses are written without brackets:
  // "2001:db8::1:0" is the address 2001:db8::1 with port 0.
  for (const auto& e : *http) endpoints += (endpoints.empty() ? "" : " ") + e.address().to_string() + ":" + std::to_string(e.port());
  EXPECT_EQ(endpoints, "192.0.2.1:0 192.0.2.2:0 2001:db8::1:0 2001:db8::2:0");
  // The failure of both families is reported as a single error item that names each of them.
  EXPECT_EQ(rt->block_on(by_family(DnsResolver().resolve_host(*boost::urls::parse_uri("https://missing.test./"), 3s))),
            "error Resolve failed, IPv4: Failed to resolve, IPv6: Failed to resolve");
}

TEST(DnsNamespace, ALookupInFlightToASilentServerStartsOverAfterAReset) {
  Lab lab = make_lab();
  ASSERT_TRUE(lab.knot && lab.counter);
  // 127.0.0.5 drops every query on arrival (dropped on the way out, the send itself would fail): the
  // counter sees it leave, and no answer or error ever comes back.
  auto drop = lab.ns->sh(
      "nft add table inet kestrune_dns_drop && "
      "nft add chain inet kestrune_dns_drop in \"{ type filter hook input priority 0; }\" && "
      "nft add rule inet kestrune_dns_drop in ip daddr 127.0.0.5 udp dport 53 drop && "
      "nft add rule inet kestrune_dns_drop in ip daddr 127.0.0.5 tcp dport 53 drop");
  ASSERT_TRUE(drop) << drop.error().message();
  SystemFiles files;
  files.servers({"127.0.0.5"});
  auto entered = lab.ns->enter();
  ASSERT_TRUE(entered);
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  DnsResolver resolver;
  const long before = lab.counter->packets();
  // The lookup is started on the resolver itself, not on a backend from inner(), which would keep
  // asking its old server after a reset.
  auto lookup = async::spawn(*rt, resolver.lookup_ipv4("a.test.", 3s));
  // Polls for up to about 2 s and stops at the first packet above the starting count, so the reset
  // falls while the query is still open.
  for (int i = 0; i < 400 && lab.counter->packets() == before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(lab.counter->packets(), before);  // the query is out, unanswered
  ASSERT_FALSE(lookup.is_finished());
  // The new server list has to be on disk before reset(), which is when the configuration is read
  // again.
  files.servers({"127.0.0.1"});
  resolver.reset();
  auto r = rt->block_on(lookup.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), "192.0.2.1 192.0.2.2");
}

}  // namespace
}  // namespace corvane_dns::dns
