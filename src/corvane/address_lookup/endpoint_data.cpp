/*
 * Renders the address-lookup types as debug text and builds their errors. The debug methods nest:
 * an Item prints its EndpointInfo, which prints its EndpointData, which prints each address. The
 * error factories compose the message up front and then attach the cause or the collected errors,
 * so callers get a finished value.
 */
#include "corvane/address_lookup/endpoint_data.h"

#include "corvane/address_lookup/address_lookup.h"
#include "corvane/address_lookup/address_lookup_services.h"
#include "corvane/socket/transports/path_addr.h"
#include "platform/text/debug_text.h"

namespace corvane::address_lookup {

using platform::error::Error;
using platform::error::Location;
using platform::text::debug_option;
using platform::text::DebugList;
using platform::text::DebugStruct;
using platform::text::DebugTuple;

std::string UserData::debug() const { return DebugTuple("UserData").field(platform::text::debug_str(text)).finish(); }

std::string transport_addr_debug(const TransportAddr& addr) {
  if (const auto* r = std::get_if<RelayUrl>(&addr)) return "Relay(" + r->text() + ")";
  if (const auto* ip = std::get_if<SocketAddr>(&addr)) return "Ip(" + ip->text() + ")";
  // The last case is taken by elimination: std::get throws if the variant holds another type, so a
  // new address type needs its own test above.
  return "Custom(" + socket::transports::custom_addr_debug(std::get<CustomAddr>(addr)) + ")";
}

std::string EndpointData::debug() const {
  DebugList list;
  for (const auto& a : addrs) list.entry(transport_addr_debug(a));
  // Absent user data stays an empty optional, so debug_option can tell it apart from present but
  // empty text.
  std::optional<std::string> ud;
  if (user_data) ud = user_data->debug();
  return DebugStruct("EndpointData").field("addrs", list.finish()).field("user_data", debug_option(ud)).finish();
}

std::string EndpointInfo::debug() const {
  return DebugStruct("EndpointInfo").field("endpoint_id", endpoint_id.debug()).field("data", data.debug()).finish();
}

std::string Item::debug() const {
  std::optional<std::string> lu;
  if (last_updated) lu = std::to_string(*last_updated);
  return DebugStruct("Item")
      .field("endpoint_info", endpoint_info.debug())
      .field("provenance", platform::text::debug_str(provenance))
      .field("last_updated", debug_option(lu))
      .finish();
}

AddressLookupBuilderError AddressLookupBuilderError::endpoint_closed(Error source, Location where) {
  AddressLookupBuilderError e(AddressLookupBuilderErrorKind::EndpointClosed, "AddressLookupBuilderError::EndpointClosed",
                              where);
  e.set_cause(std::move(source));
  return e;
}

AddressLookupBuilderError AddressLookupBuilderError::user(std::string provenance, Error source, Location where) {
  // The provenance is copied into the message before the next line moves it away; "dns" gives
  // "Service 'dns' error".
  AddressLookupBuilderError e(AddressLookupBuilderErrorKind::User, "Service '" + provenance + "' error", where);
  e.provenance_ = std::move(provenance);
  e.set_cause(std::move(source));
  return e;
}

AddressLookupError AddressLookupError::no_service_configured(Location where) {
  return AddressLookupError(AddressLookupErrorKind::NoServiceConfigured, "No address lookup configured", where);
}

AddressLookupError AddressLookupError::no_results(std::vector<AddressLookupBuilderError> errors, Location where) {
  std::string msg = "All address lookup services failed or produced no results";
  // Every chain is read before the vector is moved into the result. An empty vector leaves just
  // the heading, and two errors add two indented entries in the order given.
  for (const auto& e : errors) msg += "\n    " + e.chain();
  AddressLookupError out(AddressLookupErrorKind::NoResults, std::move(msg), where);
  out.errors_ = std::move(errors);
  return out;
}

// The three locks are taken one after another, never nested, so a change made in between can show
// in one field and not in another.
std::string AddressLookupServices::debug() const {
  DebugList services;
  {
    std::shared_lock lock(services_->mu);
    // Each service's debug() runs under the list's lock, so it must not add or clear services.
    for (const auto& s : services_->list) services.entry(s->debug());
  }
  std::optional<std::string> last;
  if (auto d = last_data()) last = d->debug();
  std::optional<std::string> filter;
  {
    std::shared_lock lock(addr_filter_->mu);
    // No filter ever set prints as an absent option, whereas an installed filter without a
    // function prints as "identity".
    if (addr_filter_->value) filter = addr_filter_->value->debug();
  }
  return DebugStruct("AddressLookupServices")
      .field("services", services.finish())
      .field("last_data", debug_option(last))
      .field("addr_filter", debug_option(filter))
      .finish();
}

}  // namespace corvane::address_lookup
