/*
 * Keeps a shared list of lookup services supplied with the endpoint's current data, and fans
 * lookups out to them. Published data passes the filter, goes to the services and is then stored,
 * so a service added later starts from the same filtered data. Each cell has its own lock.
 */
#include "corvane/address_lookup/address_lookup_services.h"

#include <mutex>

namespace corvane::address_lookup {

std::set<TransportAddr> dedup_transport_addrs(std::vector<TransportAddr>& addrs) {
  std::set<TransportAddr> seen;
  std::size_t out = 0;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (!seen.insert(addrs[i]).second) continue;
    // The set holds copies, so moving elements forward leaves it intact: a, b, a, c becomes a, b,
    // c and the leftover tail is erased.
    if (out != i) addrs[out] = std::move(addrs[i]);
    ++out;
  }
  addrs.erase(addrs.begin() + static_cast<std::ptrdiff_t>(out), addrs.end());
  return seen;
}

std::optional<EndpointData> AddrFilter::apply(const EndpointData& data) const {
  if (!f_) return std::nullopt;
  std::optional<std::vector<TransportAddr>> list = (*f_)(data.addrs);
  if (!list) return std::nullopt;
  dedup_transport_addrs(*list);
  return EndpointData{std::move(*list), data.user_data};
}

void AddressLookupServices::set_addr_filter(AddrFilter filter) const {
  std::optional<AddrFilter> old;  // dropped outside the lock
  // Declared after `old`, so it unlocks first and the old filter's captures are destroyed without
  // the lock.
  std::unique_lock lock(addr_filter_->mu);
  old = std::exchange(addr_filter_->value, std::move(filter));
}

void AddressLookupServices::add(std::unique_ptr<AddressLookup> service) const {
  {
    std::shared_lock lock(last_data_->mu);
    if (last_data_->value) service->publish(*last_data_->value);
  }
  std::unique_lock lock(services_->mu);
  services_->list.push_back(std::move(service));
}

void AddressLookupServices::clear() const {
  std::vector<std::unique_ptr<AddressLookup>> dropped;
  {
    std::unique_lock lock(services_->mu);
    dropped.swap(services_->list);
  }
  // In list order, outside the lock (a service may stop a task of its own as it goes).
  for (auto& s : dropped) s.reset();
}

void AddressLookupServices::publish(const EndpointData& data) const {
  std::optional<EndpointData> filtered;
  {
    std::shared_lock lock(addr_filter_->mu);
    // The filter function runs under this lock, so it must not call set_addr_filter on these
    // services.
    if (addr_filter_->value) filtered = addr_filter_->value->apply(data);
  }
  // No filter, or one that reports no change, leaves the caller's data in use without a copy.
  const EndpointData& out = filtered ? *filtered : data;
  std::shared_lock services(services_->mu);
  for (const auto& s : services_->list) s->publish(out);
  std::unique_lock last(last_data_->mu);
  last_data_->value = out;
}

CombinedLookup AddressLookupServices::resolve(const EndpointId& id) const {
  std::vector<LookupStream> streams;
  {
    std::shared_lock lock(services_->mu);
    if (services_->list.empty()) return CombinedLookup::no_service();
    for (const auto& s : services_->list)
      if (auto stream = s->resolve(id)) streams.push_back(std::move(*stream));
  }
  return CombinedLookup(std::move(streams));
}

}  // namespace corvane::address_lookup
