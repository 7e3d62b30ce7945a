#include "corvane/socket/mapped_addr.h"

#include <algorithm>

namespace corvane::socket {

ClassifiedAddr classify_mapped_addr(const platform::udp::Endpoint& address) {
  const auto& ip = address.address();
  if (ip.is_v6()) {
    const auto b = ip.to_v6().to_bytes();
    if (std::equal(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), b.begin())) {
      const unsigned kind = static_cast<unsigned>(b[6]) << 8 | b[7];
      if (kind == 0) return {ClassifiedAddr::Kind::Mixed, address};
      if (kind == 1) return {ClassifiedAddr::Kind::Relay, address};
      if (kind == 3) return {ClassifiedAddr::Kind::Custom, address};
    }
  }
  return {ClassifiedAddr::Kind::Ip, address};
}

}  // namespace corvane::socket
