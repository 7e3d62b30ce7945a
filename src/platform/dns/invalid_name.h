#pragma once
// Names that must never be looked up.
//
// The "invalid" top-level domain is reserved as never resolving (RFC 6761): a lookup of such a name
// can only leak the query to whatever servers the system asks. Built-in placeholder hosts live under
// it, so every resolver and client checks here before asking anyone.

#include <string_view>

namespace platform::dns {

// Whether `host` is "invalid" or ends in ".invalid", compared without regard to ASCII case, with or
// without one trailing dot. Pure; any thread.
bool is_invalid_name(std::string_view host);

}  // namespace platform::dns
