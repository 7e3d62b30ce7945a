#include "platform/netmon/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::netmon {

error::Result<LocalAddresses, error::IoError> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return tl::unexpected(error::IoError::from_errno(errno, "listing the interfaces"));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  LocalAddresses out;
  auto add = [](std::vector<udp::IpAddress>& to, const udp::IpAddress& a) {
    if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
  };
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    udp::IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      std::array<unsigned char, 4> b{};
      std::memcpy(b.data(), &sin.sin_addr, 4);
      a = boost::asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      std::array<unsigned char, 16> b{};
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      a = boost::asio::ip::address_v6(b, sin6.sin6_scope_id);
    } else {
      continue;
    }
    add((i->ifa_flags & IFF_LOOPBACK) || a.is_loopback() ? out.loopback : out.regular, a);
  }
  return out;
}

}  // namespace platform::netmon
