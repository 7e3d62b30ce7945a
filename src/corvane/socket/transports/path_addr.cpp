/*
 * Renders path addresses for debug output, with the custom address text in a free function so that
 * other path types can print it the same way.
 */
#include "corvane/socket/transports/path_addr.h"

#include "corvane/socket/addr_conv.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

using platform::text::DebugStruct;
using platform::text::DebugTuple;

std::string custom_addr_debug(const CustomAddr& addr) {
  return DebugStruct("CustomAddr").field("id", std::to_string(addr.id)).field("data", addr.data.debug()).finish();
}

std::string PathAddr::debug() const {
  if (const auto* ip = as_ip()) return DebugTuple("Ip").field(addr_text(*ip)).finish();
  if (const auto* r = as_relay())
    return DebugStruct("Relay").field("url", r->url.debug()).field("endpoint_id", r->endpoint_id.debug()).finish();
  // With IP and relay ruled out the value is custom, so the pointer is set here.
  return DebugTuple("Custom").field(custom_addr_debug(*as_custom())).finish();
}

}  // namespace corvane::socket::transports
