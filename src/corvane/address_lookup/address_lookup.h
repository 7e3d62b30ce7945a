#pragma once
// The interface of one address-lookup service, its builder, and their errors.
//
// Least form: the interfaces and errors as the socket and the endpoint use them; the services
// themselves (the record publisher and the two resolvers) come with address lookup.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/address_lookup/endpoint_data.h"
#include "platform/async/channel.h"
#include "platform/error/error.h"

namespace corvane {
class Endpoint;  // the endpoint being bound
}

namespace corvane::address_lookup {

enum class AddressLookupBuilderErrorKind { EndpointClosed, User };

// A service's failure: building it, or one of its lookups.
// EndpointClosed "AddressLookupBuilderError::EndpointClosed" (cause: the endpoint's closed error);
// User "Service '<provenance>' error" (cause: the service's own error).
class AddressLookupBuilderError : public platform::error::KindedError<AddressLookupBuilderErrorKind> {
 public:
  static AddressLookupBuilderError endpoint_closed(platform::error::Error source,
                                                   platform::error::Location where = platform::error::Location::current());
  static AddressLookupBuilderError user(std::string provenance, platform::error::Error source,
                                        platform::error::Location where = platform::error::Location::current());
  const std::string& provenance() const noexcept { return provenance_; }

 private:
  using KindedError::KindedError;
  std::string provenance_;
};

enum class AddressLookupErrorKind { NoServiceConfigured, NoResults };

// How a combined lookup ends without a result. NoServiceConfigured "No address lookup configured";
// NoResults "All address lookup services failed or produced no results", then for each collected
// error a line feed, four blanks and its long form.
class AddressLookupError : public platform::error::KindedError<AddressLookupErrorKind> {
 public:
  static AddressLookupError no_service_configured(platform::error::Location where = platform::error::Location::current());
  static AddressLookupError no_results(std::vector<AddressLookupBuilderError> errors,
                                       platform::error::Location where = platform::error::Location::current());
  const std::vector<AddressLookupBuilderError>& errors() const noexcept { return errors_; }

 private:
  using KindedError::KindedError;
  std::vector<AddressLookupBuilderError> errors_;
};

// A lookup's results as they come; ends when the service is done.
using LookupStream = platform::async::Receiver<platform::error::Result<Item, AddressLookupBuilderError>>;

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual std::string debug() const = 0;
  // Hands the data to publish over. Called under the services' lock: returns at once, never calls
  // back into the services.
  virtual void publish(const EndpointData& data) = 0;
  // A stream of lookup results for `id`, or none when this service does not look up.
  virtual std::optional<LookupStream> resolve(const EndpointId& id) = 0;
};

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  virtual std::string debug() const = 0;
  virtual platform::error::Result<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> build(
      const Endpoint& endpoint) = 0;
};

}  // namespace corvane::address_lookup
