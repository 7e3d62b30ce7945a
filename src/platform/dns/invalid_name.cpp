/*
 * Compares the end of a host name with one fixed label after dropping a trailing dot.
 */
#include "platform/dns/invalid_name.h"

#include "platform/text/ascii.h"

namespace platform::dns {

bool is_invalid_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLabel = "invalid";
  if (host.size() < kLabel.size()) return false;
  if (!text::ascii_iequal(host.substr(host.size() - kLabel.size()), kLabel)) return false;
  // The length test comes first, so the index cannot wrap below zero.
  return host.size() == kLabel.size() || host[host.size() - kLabel.size() - 1] == '.';
}

}  // namespace platform::dns
