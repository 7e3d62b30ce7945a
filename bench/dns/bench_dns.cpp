// The connectivity layer's DNS resolver against Knot DNS serving 10,000 names, in a network namespace
// this program makes (needs root), beside bare c-ares and glibc's res_nquery on the same server.
//   kestrune_bench_dns [LOOKUPS]
// Prints one line per figure, "name median_us p99_us lookups_per_second":
//   ours-1, ours-64       DnsResolver::lookup_ipv4, each name once on a fresh resolver (uncached),
//                         one at a time and 64 in flight
//   cached-1              the same lookup of one name, answered from the cache
//   cares-1, cares-64     ares_search on one channel with the same options (EDNS payload 1232), the
//                         answer read with our codec, driven by a select loop on this thread
//   res-1, res-64         res_nquery on a res_state of its own per thread (64 threads for 64 in
//                         flight), the answer read with our codec
//   plain-64, staggered-64  lookup_ipv4 against lookup_ipv4_staggered with the usual delays, uncached,
//                         64 in flight
// The uncached figures are measured in turns over three rounds, each keeping its best round.

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane_dns/dns/staggered.h"
#include "platform/async/allocator_tuning.h"
#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/dns/message.h"
#include "platform/dns/resolver.h"
#include "support/dns/knot_server.h"
#include "support/net/namespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace async = platform::async;
namespace asio = platform::async::asio;
using corvane_dns::dns::DnsResolver;

constexpr int kNames = 10000;
constexpr int kInFlight = 64;

std::string name_of(int i) { return "n" + std::to_string(i % kNames) + ".test."; }

struct Figures {
  std::vector<double> us;  // one latency per lookup
  double seconds = 0;
  int failed = 0;
};

void print(const char* name, Figures f) {
  std::sort(f.us.begin(), f.us.end());
  const double median = f.us.empty() ? 0 : f.us[f.us.size() / 2];
  const double p99 = f.us.empty() ? 0 : f.us[std::min(f.us.size() - 1, f.us.size() * 99 / 100)];
  std::printf("%s %.1f %.1f %.0f\n", name, median, p99, static_cast<double>(f.us.size()) / f.seconds);
  if (f.failed) std::fprintf(stderr, "%s: %d lookups failed\n", name, f.failed);
  std::fflush(stdout);
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

bool parses_with_a(const unsigned char* buf, int len) {
  if (len <= 0) return false;
  auto m = platform::dns::parse_message(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(len)));
  if (!m) return false;
  return std::any_of(m->answers.begin(), m->answers.end(), [](const auto& r) { return r.type == platform::dns::rr_type::kA; });
}

// Lookups of names first..first+count through `lookup`, `in_flight` at a time on one runtime worker.
template <class Lookup>
Figures ours(async::Runtime& rt, Lookup lookup, int first, int count, int in_flight) {
  Figures f;
  f.us.reserve(static_cast<std::size_t>(count));
  auto next = std::make_shared<std::atomic<int>>(0);
  auto run = [&]() -> asio::awaitable<void> {
    // On a worker, where the program's tasks (and so its lookups) run.
    auto ex = rt.executor(async::Placement::worker(0));
    auto [done_tx, done_rx] = async::channel<int>(static_cast<std::size_t>(in_flight));
    for (int w = 0; w < in_flight; ++w) {
      auto worker = [](Lookup l, std::shared_ptr<std::atomic<int>> n, int first, int count, Figures* out,
                       async::Sender<int> done) -> asio::awaitable<void> {
        for (int i = (*n)++; i < count; i = (*n)++) {
          const auto t = Clock::now();
          auto op = l(name_of(first + i));
          const bool ok = co_await std::move(op);
          out->us.push_back(us_since(t));
          if (!ok) ++out->failed;
        }
        auto sent = done.send(0);
        co_await std::move(sent);
      };
      asio::co_spawn(ex, worker(lookup, next, first, count, &f, done_tx), asio::detached);
    }
    for (int w = 0; w < in_flight; ++w) {
      auto got = done_rx.recv();
      co_await std::move(got);
    }
  };
  const auto start = Clock::now();
  rt.block_on(run());
  f.seconds = us_since(start) / 1e6;
  return f;
}

asio::awaitable<bool> plain(DnsResolver r, std::string name) {
  auto op = r.lookup_ipv4(std::move(name), 3s);
  auto got = co_await std::move(op);
  co_return got && !got->empty();
}

asio::awaitable<bool> staggered(DnsResolver r, std::string name) {
  auto op = r.lookup_ipv4_staggered(std::move(name), 3s, corvane_dns::dns::STAGGER_DELAYS_MS);
  auto got = co_await std::move(op);
  co_return got && !got->empty();
}

// Bare c-ares: one channel, the same server and EDNS payload, `in_flight` searches outstanding.
Figures cares(int first, int count, int in_flight) {
  ares_options opts{};
  opts.flags = ARES_FLAG_EDNS;
  opts.ednspsz = 1232;
  opts.timeout = 3000;
  opts.tries = 1;
  ares_channel channel;
  if (ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    std::fprintf(stderr, "c-ares: no channel\n");
    std::exit(1);
  }
  ares_set_servers_ports_csv(channel, "127.0.0.1:53");
  struct Query {
    Figures* f;
    Clock::time_point t;
  };
  Figures f;
  f.us.reserve(static_cast<std::size_t>(count));
  int issued = 0;
  std::function<void()> issue;
  auto done = [](void* arg, int status, int, unsigned char* buf, int len) {
    auto* q = static_cast<Query*>(arg);
    q->f->us.push_back(us_since(q->t));
    if (status != ARES_SUCCESS || !parses_with_a(buf, len)) ++q->f->failed;
    delete q;
  };
  issue = [&] {
    const std::string n = name_of(first + issued++);
    ares_search(channel, n.c_str(), C_IN, T_A, done, new Query{&f, Clock::now()});
  };
  const auto start = Clock::now();
  for (int i = 0; i < std::min(in_flight, count); ++i) issue();
  while (static_cast<int>(f.us.size()) < count) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    const int nfds = ares_fds(channel, &r, &w);
    timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
    ::select(nfds, &r, &w, nullptr, tvp);
    const std::size_t before = f.us.size();
    ares_process(channel, &r, &w);
    for (std::size_t k = before; k < f.us.size() && issued < count; ++k) issue();
  }
  f.seconds = us_since(start) / 1e6;
  ares_destroy(channel);
  return f;
}

// glibc's stub resolver, one res_state per thread, `threads` threads splitting the names.
Figures res(int first, int count, int threads) {
  Figures f;
  std::mutex mu;
  std::atomic<int> next{0};
  auto work = [&] {
    struct __res_state st {};
    res_ninit(&st);
    st.nscount = 1;
    st.nsaddr_list[0].sin_family = AF_INET;
    st.nsaddr_list[0].sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &st.nsaddr_list[0].sin_addr);
    st.retrans = 3;
    st.retry = 1;
    std::vector<double> mine;
    int failed = 0;
    unsigned char buf[1232];
    for (int i = next++; i < count; i = next++) {
      const auto t = Clock::now();
      const int len = res_nquery(&st, name_of(first + i).c_str(), C_IN, T_A, buf, sizeof buf);
      mine.push_back(us_since(t));
      if (!parses_with_a(buf, len)) ++failed;
    }
    res_nclose(&st);
    std::lock_guard lock(mu);
    f.us.insert(f.us.end(), mine.begin(), mine.end());
    f.failed += failed;
  };
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  f.seconds = us_since(start) / 1e6;
  return f;
}

Figures best(const Figures& a, const Figures& b) {
  return static_cast<double>(a.us.size()) / a.seconds >= static_cast<double>(b.us.size()) / b.seconds ? a : b;
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 5000;
  // As the program sets its allocator up at its start.
  platform::async::tune_allocator_for_transfers();
  auto ns = test_support::net::Namespace::create_lone();
  if (!ns) {
    std::fprintf(stderr, "dns: %s\n", ns.error().message().c_str());
    return 1;
  }
  test_support::dns::KnotOptions options;
  options.listen = {"127.0.0.1@53"};
  for (int i = 0; i < kNames; ++i) {
    options.records.push_back({"n" + std::to_string(i), "A",
                               "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)});
  }
  auto knot = test_support::dns::KnotServer::start(**ns, options);
  if (!knot) {
    std::fprintf(stderr, "dns: %s\n", knot.error().message().c_str());
    return 1;
  }
  const std::string dir = (*knot)->dir();
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
  std::ofstream(dir + "/hosts") << "";
  platform::dns::set_system_paths({dir + "/resolv.conf", dir + "/hosts"});
  auto entered = (*ns)->enter();
  if (!entered) {
    std::fprintf(stderr, "dns: %s\n", entered.error().message().c_str());
    return 1;
  }
  ares_library_init(ARES_LIB_INIT_ALL);
  {
    auto rt = async::Runtime::create({.worker_threads = 1}).value();
    const int n = std::min(lookups, kNames);
    auto fresh_plain = [] { return [r = DnsResolver()](std::string name) { return plain(r, std::move(name)); }; };
    // The server's first answers are slower than the rest: one pass before anything is measured.
    (void)cares(0, n, kInFlight);
    // On a shared machine the load drifts within a run; the figures compared with each other are
    // measured in turns, round after round, and each keeps its best round.
    constexpr int kRounds = 3;
    const char* names[] = {"ours-1", "cares-1", "res-1", "ours-64", "cares-64", "res-64", "plain-64", "staggered-64"};
    std::vector<Figures> figures(std::size(names));
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Figures> got;
      got.push_back(ours(*rt, fresh_plain(), 0, n, 1));
      got.push_back(cares(0, n, 1));
      got.push_back(res(0, n, 1));
      got.push_back(ours(*rt, fresh_plain(), 0, n, kInFlight));
      got.push_back(cares(0, n, kInFlight));
      got.push_back(res(0, n, kInFlight));
      got.push_back(ours(*rt, fresh_plain(), 0, n, kInFlight));
      got.push_back(ours(*rt, [r = DnsResolver()](std::string name) { return staggered(r, std::move(name)); }, 0, n, kInFlight));
      for (std::size_t i = 0; i < got.size(); ++i) figures[i] = round == 0 ? got[i] : best(figures[i], got[i]);
    }
    for (std::size_t i = 0; i < 3; ++i) print(names[i], figures[i]);
    DnsResolver cached;
    auto one = [r = cached](std::string) { return plain(r, "n1.test."); };
    (void)ours(*rt, one, 0, 1, 1);
    print("cached-1", ours(*rt, one, 0, n * 4, 1));
    for (std::size_t i = 3; i < std::size(names); ++i) print(names[i], figures[i]);
    rt->shutdown();
  }
  ares_library_cleanup();
  return 0;
}
