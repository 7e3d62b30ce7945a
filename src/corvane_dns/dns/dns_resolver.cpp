/*
 * Resolves names over a backend that can be replaced while lookups run. The public methods pass
 * the shared record to free coroutines: run_lookup races one backend query against a reset and a
 * timer, while both_families and resolve_name run an A and an AAAA lookup through it side by side.
 * The staggered methods give run_staggered a factory of such lookups. A reset swaps the backend
 * first and wakes the waiting lookups second, and run_lookup registers for that wake-up before it
 * reads the backend; the two orders together keep a lookup from missing a swap.
 */
#include "corvane_dns/dns/dns_resolver.h"

#include <deque>

#include <boost/asio/this_coro.hpp>
#include <boost/url/url_view.hpp>

#include "corvane_dns/dns/child_group.h"
#include "corvane_dns/dns/platform_resolver.h"
#include "corvane_dns/dns/staggered.h"
#include "platform/text/debug_text.h"

namespace corvane_dns::dns {

namespace async = platform::async;
namespace asio = platform::async::asio;
using platform::text::DebugStruct;

namespace {

const char* protocol_name(DnsProtocol p) {
  switch (p) {
    case DnsProtocol::Udp: return "Udp";
    case DnsProtocol::Tcp: return "Tcp";
    case DnsProtocol::Tls: return "Tls";
    case DnsProtocol::Https: return "Https";
  }
  return "Udp";
}

// A pointer to the backend method to call, so that one run_lookup serves the A, AAAA and TXT
// queries alike.
template <class R>
using Query = asio::awaitable<R> (ResolverBackend::*)(std::string);

// The bounded query of every lookup (its contract: DnsResolver::lookup_ipv4).
template <class R>
asio::awaitable<R> run_lookup(std::shared_ptr<Inner> inner, std::string name, async::Clock::Duration timeout,
                              Query<R> query) {
  const async::Executor ex = co_await asio::this_coro::executor;
  // Each pass is a complete attempt with its own registration, timer and backend snapshot. With a
  // timeout of 3 s and a reset after 2 s, the second pass again has 3 s, so the caller may wait 5
  // s.
  for (;;) {
    // Registered before the backend is read: a reset in between is seen and starts over.
    ResetSignal::Registration reset(inner->notify_reset);
    async::Deadline timer = async::Deadline::after(*inner->clock, timeout);
    std::shared_ptr<ResolverBackend> backend = inner->resolver.load();
    detail::ChildGroup<R> running(1);
    // The name is copied, not moved, since a reset makes the next pass need it again.
    running.add(((*backend).*query)(name), backend);
    running.start(ex);
    // In this order: the query's outcome, the reset, the timer.
    std::vector<async::detail::SelectSource*> sources{&running.ready(), &reset, &timer};
    auto wait = running.wait_with(std::move(sources));
    const std::size_t woke = co_await std::move(wait);
    // The wake-up value is the index in the list above: 0 is the query, 1 the reset, 2 the timer.
    if (woke == 0) co_return running.take(0);
    // The abandoned query is cancelled and that cancellation awaited before the timeout is
    // reported or a new pass begins. An index of 1 passes both tests and goes round the loop.
    auto abandon = running.cancel_all();
    co_await std::move(abandon);
    if (woke == 2) co_return tl::unexpected(DnsQueryError::timeout());
  }
}

// Copies IPv4 or IPv6 addresses into the common address type, in the same order, so that both
// lookups have one result type and fit in one ChildGroup. An error passes through unchanged.
template <class Addr>
asio::awaitable<LookupResult> widened(asio::awaitable<DnsResult<std::vector<Addr>>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  std::vector<boost::asio::ip::address> out(r->begin(), r->end());
  co_return out;
}

asio::awaitable<LookupResult> both_families(std::shared_ptr<Inner> inner, std::string host,
                                            async::Clock::Duration timeout) {
  const async::Executor ex = co_await asio::this_coro::executor;
  detail::ChildGroup<LookupResult> lookups(2);
  // The order of the add calls fixes the indexes used below: 0 is the A lookup, 1 the AAAA lookup.
  // Each has its own timer and its own registration for a reset.
  lookups.add(widened(run_lookup<Ipv4Result>(inner, host, timeout, &ResolverBackend::lookup_ipv4)));
  lookups.add(widened(run_lookup<Ipv6Result>(inner, host, timeout, &ResolverBackend::lookup_ipv6)));
  lookups.start(ex);
  std::optional<LookupResult> a, aaaa;
  // One wake-up may bring one result or both, so the loop runs until both are held. The empty
  // checks keep a result from being taken twice when the other lookup finishes later.
  while (!a || !aaaa) {
    std::vector<async::detail::SelectSource*> sources{&lookups.ready()};
    auto wait = lookups.wait_with(std::move(sources));
    co_await std::move(wait);
    if (!a && lookups.finished(0)) a.emplace(lookups.take(0));
    if (!aaaa && lookups.finished(1)) aaaa.emplace(lookups.take(1));
  }
  LookupResult v4 = std::move(*a);
  LookupResult v6 = std::move(*aaaa);
  // A success with no addresses still counts as a success: an empty A answer beside a failed AAAA
  // lookup gives an empty list, not an error.
  if (v4 && v6) {
    v4->insert(v4->end(), v6->begin(), v6->end());
    co_return v4;
  }
  if (v4) co_return v4;
  if (v6) co_return v6;
  // Reached only when both results hold errors, which is what makes the two error() calls valid.
  co_return tl::unexpected(DnsQueryError::resolve_both(std::move(v4.error()), std::move(v6.error())));
}

// A staggered attempt as made: only what the lookup needs, the lookup itself (with its timer and
// group) built when the attempt starts, so that attempts that never start cost little.
template <class R>
asio::awaitable<R> attempt(std::shared_ptr<Inner> inner, std::string host, async::Clock::Duration timeout, Query<R> query) {
  auto op = run_lookup<R>(std::move(inner), std::move(host), timeout, query);
  co_return co_await std::move(op);
}

asio::awaitable<LookupResult> both_attempt(std::shared_ptr<Inner> inner, std::string host, async::Clock::Duration timeout) {
  auto op = both_families(std::move(inner), std::move(host), timeout);
  co_return co_await std::move(op);
}

}  // namespace

DnsResolver Builder::build() const {
  // The builder's settings travel with the resolver made from them, because the backend's reset
  // builds its successor from those settings.
  return DnsResolver(std::make_shared<PlatformResolver>(build_platform_resolver(*this), *this));
}

std::string Builder::debug() const {
  std::string servers = "[";
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    if (i) servers += ", ";
    const auto& [ep, proto] = nameservers[i];
    const std::string ip = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    servers += "(" + ip + ":" + std::to_string(ep.port()) + ", " + protocol_name(proto) + ")";
  }
  servers += "]";
  return DebugStruct("Builder")
      .field("use_system_defaults", use_system_defaults ? "true" : "false")
      .field("nameservers", servers)
      .field("tls_client_config", tls_client_config ? "Some(..)" : "None")
      .finish();
}

std::string Inner::debug() const {
  auto backend = resolver.load();
  return DebugStruct("Inner").field("notify_reset", "ResetSignal").field("resolver", backend->debug()).finish();
}

DnsResolver::DnsResolver() : DnsResolver(Builder().build()) {}

DnsResolver::DnsResolver(std::shared_ptr<ResolverBackend> backend, async::Clock* clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->resolver.store(std::move(backend));
  inner_->clock = clock ? clock : &async::Clock::real();
}

void DnsResolver::reset() {
  // This snapshot is also the expected value of the exchange below. If two resets both start from
  // backend A and build B and C, the first exchange wins; the other finds that A is gone, drops
  // its replacement and wakes nobody. Holding the snapshot keeps A alive, so its address cannot be
  // reused by a new backend in between.
  std::shared_ptr<ResolverBackend> current = inner_->resolver.load();
  std::shared_ptr<ResolverBackend> replacement = current->reset();
  if (inner_->resolver.compare_exchange_strong(current, std::move(replacement))) {
    // Must follow the exchange: a woken lookup loads the backend at once and would otherwise pick
    // up the old one again.
    inner_->notify_reset.notify_waiters();
  }
}

std::shared_ptr<ResolverBackend> DnsResolver::inner() const { return inner_->resolver.load(); }

std::string DnsResolver::debug() const { return DebugStruct("DnsResolver").field("inner", inner_->debug()).finish(); }

asio::awaitable<Ipv4Result> DnsResolver::lookup_ipv4(std::string host, async::Clock::Duration timeout) const {
  // This is a plain function, not a coroutine: the shared record and the host go into run_lookup's
  // own frame during the call, which is why the operation does not need this handle afterwards.
  return run_lookup<Ipv4Result>(inner_, std::move(host), timeout, &ResolverBackend::lookup_ipv4);
}

asio::awaitable<Ipv6Result> DnsResolver::lookup_ipv6(std::string host, async::Clock::Duration timeout) const {
  return run_lookup<Ipv6Result>(inner_, std::move(host), timeout, &ResolverBackend::lookup_ipv6);
}

asio::awaitable<TxtResult> DnsResolver::lookup_txt(std::string name, async::Clock::Duration timeout) const {
  return run_lookup<TxtResult>(inner_, std::move(name), timeout, &ResolverBackend::lookup_txt);
}

asio::awaitable<LookupResult> DnsResolver::lookup_ipv4_ipv6(std::string host, async::Clock::Duration timeout) const {
  return both_families(inner_, std::move(host), timeout);
}

asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address_v4>>> DnsResolver::lookup_ipv4_staggered(
    std::string host, async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const {
  // A factory, since each attempt needs a fresh operation. It keeps its own host and copies it
  // into every attempt instead of moving it out.
  auto make = [inner = inner_, host = std::move(host), timeout] {
    return attempt<Ipv4Result>(inner, host, timeout, &ResolverBackend::lookup_ipv4);
  };
  return run_staggered(*inner_->clock, std::move(make), delays);
}

asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address_v6>>> DnsResolver::lookup_ipv6_staggered(
    std::string host, async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const {
  auto make = [inner = inner_, host = std::move(host), timeout] {
    return attempt<Ipv6Result>(inner, host, timeout, &ResolverBackend::lookup_ipv6);
  };
  return run_staggered(*inner_->clock, std::move(make), delays);
}

asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address>>> DnsResolver::lookup_ipv4_ipv6_staggered(
    std::string host, async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const {
  // An attempt of this kind fails only when both families failed, so its error is a ResolveBoth.
  auto make = [inner = inner_, host = std::move(host), timeout] { return both_attempt(inner, host, timeout); };
  return run_staggered(*inner_->clock, std::move(make), delays);
}

namespace {

// Unlike both_families, this hands out the addresses of the faster lookup while the other still
// runs. Each turn of the loop does the first of these that applies: yield a queued address,
// finish, collect finished lookups, or wait.
asio::awaitable<void> resolve_name(std::shared_ptr<Inner> inner, std::string host, async::Clock::Duration timeout,
                                   async::Generator<HostItem>::Yielder out) {
  const async::Executor ex = co_await asio::this_coro::executor;
  detail::ChildGroup<LookupResult> lookups(2);
  lookups.add(widened(run_lookup<Ipv4Result>(inner, host, timeout, &ResolverBackend::lookup_ipv4)));
  lookups.add(widened(run_lookup<Ipv6Result>(inner, std::move(host), timeout, &ResolverBackend::lookup_ipv6)));
  lookups.start(ex);
  std::deque<boost::asio::ip::address> queue;
  bool yielded = false;
  bool done[2] = {false, false};
  std::optional<DnsQueryError> errors[2];
  for (;;) {
    // The queue is emptied before the finish test below, so addresses from the last lookup are not
    // lost.
    if (!queue.empty()) {
      boost::asio::ip::address next = queue.front();
      queue.pop_front();
      yielded = true;
      auto give = out.yield(HostItem(next));
      // When yield gives false the stream stops here, without further addresses or a closing
      // error.
      if (!co_await std::move(give)) co_return;
      continue;
    }
    if (done[0] && done[1]) break;
    // The A lookup first, then the AAAA lookup; stop at the first that brings addresses.
    for (std::size_t i = 0; i < 2 && queue.empty(); ++i) {
      if (done[i] || !lookups.finished(i)) continue;
      done[i] = true;
      LookupResult r = lookups.take(i);
      if (r) {
        queue.insert(queue.end(), r->begin(), r->end());
      } else {
        errors[i].emplace(std::move(r.error()));
      }
    }
    // Waiting makes sense only with an empty queue and a lookup still open; once both are taken,
    // nothing is left to wake this coroutine.
    if (!queue.empty() || (done[0] && done[1])) continue;
    std::vector<async::detail::SelectSource*> sources{&lookups.ready()};
    auto wait = lookups.wait_with(std::move(sources));
    co_await std::move(wait);
  }
  // One address is enough to make the stream a success, so the other lookup's error is then left
  // out.
  if (yielded) co_return;
  if (errors[0] && errors[1]) {
    auto give = out.yield(HostItem(tl::unexpected(DnsQueryError::resolve_both(std::move(*errors[0]), std::move(*errors[1])))));
    co_await std::move(give);
    co_return;
  }
  // At least one lookup succeeded but was empty. A failed A lookup beside an empty AAAA answer
  // ends here, and the A error is dropped.
  auto give = out.yield(HostItem(tl::unexpected(DnsQueryError::no_response())));
  co_await std::move(give);
}

}  // namespace

// The url is a view of text owned elsewhere, so all that is needed from it is read here; the
// generators capture only their own copies.
async::Generator<HostItem> DnsResolver::resolve_host(const boost::urls::url_view& url, async::Clock::Duration timeout) const {
  using boost::urls::host_type;
  std::optional<HostItem> literal;
  std::string name;
  switch (url.host_type()) {
    case host_type::ipv4: literal.emplace(boost::asio::ip::address(boost::asio::ip::make_address_v4(url.host_ipv4_address().to_uint()))); break;
    case host_type::ipv6: {
      const auto bytes = url.host_ipv6_address().to_bytes();
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      literal.emplace(boost::asio::ip::address(boost::asio::ip::address_v6(b)));
      break;
    }
    case host_type::none: literal.emplace(tl::unexpected(DnsQueryError::missing_host())); break;
    default:
      name = url.host();
      if (name.empty()) literal.emplace(tl::unexpected(DnsQueryError::missing_host()));
      break;
  }
  if (literal) {
    return async::Generator<HostItem>([item = std::move(*literal)](async::Generator<HostItem>::Yielder out) -> asio::awaitable<void> {
      auto give = out.yield(item);
      co_await std::move(give);
    });
  }
  return async::Generator<HostItem>([inner = inner_, name = std::move(name), timeout](async::Generator<HostItem>::Yielder out) {
    // The captures are passed by value into resolve_name's frame, so the running coroutine does
    // not read them from this lambda.
    return resolve_name(inner, name, timeout, std::move(out));
  });
}

}  // namespace corvane_dns::dns
