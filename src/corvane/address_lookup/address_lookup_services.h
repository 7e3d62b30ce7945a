#pragma once
// `AddressLookupServices`: every address-lookup service an endpoint has, the data last handed to
// them and the filter applied before that. Three shared cells, each behind its own reader-writer
// lock; every copy of the value sees the same three. Created empty by the socket; shared with the
// remote map. `AddrFilter`: an optional rewrite of the addresses before they are published.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <set>

#include "corvane/address_lookup/address_lookup.h"
#include "corvane/address_lookup/combined_lookup.h"

namespace corvane::address_lookup {

class AddrFilter {
 public:
  // The new list, or nullopt for "no change".
  using Function = std::function<std::optional<std::vector<TransportAddr>>(const std::vector<TransportAddr>&)>;

  AddrFilter() = default;  // the identity filter
  explicit AddrFilter(Function f) : f_(std::make_shared<const Function>(std::move(f))) {}

  const Function* function() const noexcept { return f_.get(); }
  // The data to publish: nullopt when nothing changes (no function, or it says so; use `data` as
  // it is), else the function's list after dedup_transport_addrs with a copy of the user data.
  std::optional<EndpointData> apply(const EndpointData& data) const;
  // "identity", or "AddrFilter { .. }".
  std::string debug() const { return f_ ? "AddrFilter { .. }" : "identity"; }

 private:
  std::shared_ptr<const Function> f_;
};

class AddressLookupServices {
 public:
  AddressLookupServices()
      : services_(std::make_shared<Services>()),
        last_data_(std::make_shared<LastData>()),
        addr_filter_(std::make_shared<Filter>()) {}

  // The value is a handle: these change the shared cells.
  // Installs `filter` in place of the old one.
  void set_addr_filter(AddrFilter filter) const;
  // Adds a service at the end; when data was published already, the service gets it first.
  void add(std::unique_ptr<AddressLookup> service) const;
  // Drops every service, in list order. The last data and the filter stay.
  void clear() const;
  // Filters `data`, hands it to every service in order and keeps it as the last data.
  void publish(const EndpointData& data) const;
  // Every service's lookup of `id`, combined (one NoServiceConfigured error without a service).
  CombinedLookup resolve(const EndpointId& id) const;

  // "AddressLookupServices { services: [..], last_data: .., addr_filter: .. }".
  std::string debug() const;

  // The data last handed to the services (after filtering), if any.
  std::optional<EndpointData> last_data() const {
    std::shared_lock lock(last_data_->mu);
    return last_data_->value;
  }
  std::size_t service_count() const {
    std::shared_lock lock(services_->mu);
    return services_->list.size();
  }

 private:
  struct Services {
    mutable std::shared_mutex mu;
    std::vector<std::unique_ptr<AddressLookup>> list;
  };
  struct LastData {
    mutable std::shared_mutex mu;
    std::optional<EndpointData> value;
  };
  struct Filter {
    mutable std::shared_mutex mu;
    std::optional<AddrFilter> value;
  };
  std::shared_ptr<Services> services_;
  std::shared_ptr<LastData> last_data_;
  std::shared_ptr<Filter> addr_filter_;
};

// Removes repeats from `addrs` in place (the first of each stays, in order); returns the set seen.
std::set<TransportAddr> dedup_transport_addrs(std::vector<TransportAddr>& addrs);

}  // namespace corvane::address_lookup
