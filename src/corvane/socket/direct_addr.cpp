/*
 * Renders a direct address and its source kind as debug text.
 */
#include "corvane/socket/direct_addr.h"

#include "platform/text/debug_text.h"

namespace corvane::socket {

const char* debug(DirectAddrKind k) {
  switch (k) {
    case DirectAddrKind::Unknown: return "Unknown";
    case DirectAddrKind::Local: return "Local";
    case DirectAddrKind::Qad: return "Qad";
    case DirectAddrKind::Portmapped: return "Portmapped";
    case DirectAddrKind::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrKind::Config: return "Config";
  }
  // Reached only for a value outside the enumerators, such as a cast 9.
  return "?";
}

std::string DirectAddr::debug() const {
  // The `socket::` qualifier is needed: inside the member function, the member `debug` hides the
  // free one.
  return platform::text::DebugStruct("DirectAddr").field("addr", addr.text()).field("typ", socket::debug(typ)).finish();
}

}  // namespace corvane::socket
