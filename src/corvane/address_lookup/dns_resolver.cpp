/*
 * Looks up a host's IPv4 and IPv6 addresses side by side through a backend that can be swapped
 * while lookups run. Each lookup takes its own reference to the current backend, so reset()
 * affects later lookups only. Failures travel as DnsError values, not exceptions, which lets one
 * address family succeed when the other fails.
 */
#include "corvane/address_lookup/dns_resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/timeout.h"

namespace corvane::address_lookup {

namespace async = platform::async;
namespace asio = platform::async::asio;
using platform::error::Error;
using platform::error::Location;

DnsError DnsError::timeout(Location where) { return DnsError(DnsErrorKind::Timeout, "Request timed out", where); }
DnsError DnsError::no_response(Location where) { return DnsError(DnsErrorKind::NoResponse, "No response", where); }
DnsError DnsError::resolve_both(DnsError ipv4, DnsError ipv6, Location where) {
  // The message reads both errors, so it is built before they are moved into shared storage.
  DnsError e(DnsErrorKind::ResolveBoth,
             "Resolve failed, IPv4: " + ipv4.message() + ", IPv6: " + ipv6.message(), where);
  e.ipv4_ = std::make_shared<const DnsError>(std::move(ipv4));
  e.ipv6_ = std::make_shared<const DnsError>(std::move(ipv6));
  return e;
}
DnsError DnsError::missing_host(Location where) { return DnsError(DnsErrorKind::MissingHost, "Missing host", where); }
DnsError DnsError::resolve(Error source, Location where) {
  DnsError e(DnsErrorKind::Resolve, "Failed to resolve", where);
  e.set_cause(std::move(source));
  return e;
}
DnsError DnsError::invalid_response(Location where) {
  return DnsError(DnsErrorKind::InvalidResponse, "Invalid DNS response: not a query for _corvane.z32encodedpubkey",
                  where);
}

namespace {

class NoBackend final : public DnsBackend {
 public:
  asio::awaitable<LookupResult> lookup_a(std::string) override { co_return fail(); }
  asio::awaitable<LookupResult> lookup_aaaa(std::string) override { co_return fail(); }
  // A reset over this backend yields another one that fails in the same way.
  std::shared_ptr<DnsBackend> fresh() const override { return std::make_shared<NoBackend>(); }

 private:
  static LookupResult fail() { return tl::unexpected(DnsError::resolve(Error("this build has no DNS backend yet"))); }
};

// Flattens two layers of result: a missed limit becomes a Timeout error, while the lookup's own
// outcome, good or bad, passes through unchanged.
asio::awaitable<LookupResult> bounded(async::Clock& clock, async::Clock::Duration timeout,
                                      asio::awaitable<LookupResult> op) {
  auto r = co_await async::timeout(clock, timeout, std::move(op));
  if (!r) co_return tl::unexpected(DnsError::timeout());
  co_return std::move(*r);
}

}  // namespace

DnsResolver::DnsResolver() : DnsResolver(std::make_shared<NoBackend>()) {}

DnsResolver::DnsResolver(std::shared_ptr<DnsBackend> backend, async::Clock* clock)
    : state_(std::make_shared<State>()) {
  state_->inner = std::move(backend);
  // The clock is held by plain pointer, so one passed in must outlive every copy of the resolver
  // and its running lookups.
  state_->clock = clock ? clock : &async::Clock::real();
}

void DnsResolver::reset() {
  std::shared_ptr<DnsBackend> old;  // released outside the lock
  std::lock_guard lock(state_->mu);
  // fresh() runs with the mutex held, so a backend must not call back into this resolver from it;
  // the mutex is not recursive.
  auto next = state_->inner->fresh();
  old = std::exchange(state_->inner, std::move(next));
}

std::shared_ptr<DnsBackend> DnsResolver::inner() const {
  std::lock_guard lock(state_->mu);
  return state_->inner;
}

asio::awaitable<LookupResult> DnsResolver::lookup_ipv4_ipv6(std::string host, async::Clock::Duration timeout) const {
  using namespace boost::asio::experimental::awaitable_operators;
  // Held for the whole call, so both lookups use the same backend and it stays alive across a
  // reset.
  std::shared_ptr<DnsBackend> backend = inner();
  async::Clock& clock = *state_->clock;
  // A failed or timed-out lookup still completes normally with an error value, so it does not
  // cancel its partner. As both run together, the wait is about one timeout, not two.
  auto [v4, v6] = co_await (bounded(clock, timeout, backend->lookup_a(host)) &&
                            bounded(clock, timeout, backend->lookup_aaaa(host)));
  if (v4 && v6) {
    // Two IPv4 addresses and one IPv6 address give a list of three, IPv6 last; two empty successes
    // give an empty success.
    v4->insert(v4->end(), v6->begin(), v6->end());
    co_return std::move(*v4);
  }
  if (v4) co_return std::move(*v4);
  if (v6) co_return std::move(*v6);
  co_return tl::unexpected(DnsError::resolve_both(std::move(v4.error()), std::move(v6.error())));
}

}  // namespace corvane::address_lookup
