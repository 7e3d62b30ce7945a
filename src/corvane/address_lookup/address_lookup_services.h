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

#include "corvane/address_lookup/address_lookup.h"

namespace corvane::address_lookup {

class AddrFilter {
 public:
  // The new list, or nullopt for "no change".
  using Function = std::function<std::optional<std::vector<TransportAddr>>(const std::vector<TransportAddr>&)>;

  AddrFilter() = default;  // the identity filter
  explicit AddrFilter(Function f) : f_(std::make_shared<const Function>(std::move(f))) {}

  const Function* function() const noexcept { return f_.get(); }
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

}  // namespace corvane::address_lookup
