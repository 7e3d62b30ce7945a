// UPnP IGD through libminiupnpc. Discovery goes out only on the interface that holds our address
// towards the gateway. A device counts only when its description URL is on the gateway's address; we
// fetch that description ourselves (bounded in size and time) and hand it to the library's parser, and
// the control URL it yields must be on the gateway's address too, so another host answering the
// discovery cannot steer our requests elsewhere.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/portmap/mapping.h"
#include "platform/portmap/upnp_url.h"

namespace platform::portmap::detail {

namespace {

using error::Error;
using error::Result;
using Ms = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
constexpr const char* kUpnpTarget = "platform::portmap";
constexpr std::size_t kMaxDescription = 64 * 1024;
constexpr const char* kDescription = "kestrune";

// Never negative, because poll treats a negative timeout as endless. Rounding up keeps a remaining
// fraction of a millisecond from becoming a zero timeout.
int left_ms(Steady::time_point until) {
  auto d = std::chrono::ceil<Ms>(until - Steady::now()).count();
  return d > 0 ? static_cast<int>(d) : 0;
}

// GET over HTTP/1.0 (so no chunked body) from the gateway, at most kMaxDescription bytes.
Result<std::string, Error> fetch(const HttpUrl& url, const boost::asio::ip::address_v4& gateway, Ms bound) {
  // One deadline covers connecting, sending and reading together; each poll gets only what is left
  // of it, so a gateway that trickles bytes cannot stretch the exchange.
  const auto until = Steady::now() + bound;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(Error(fmt::format("cannot open a TCP socket: {}", std::strerror(errno))));
  // Closes the socket on every return from here on. It points at the local `fd`, which is declared
  // first and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(url.port);
  // Connects to the gateway address itself and takes only the port and path from the URL, so no
  // host name is resolved.
  to.sin_addr.s_addr = htonl(gateway.to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return tl::unexpected(Error(fmt::format("cannot connect to {}: {}", url.text, std::strerror(errno))));
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left_ms(until)) <= 0) return tl::unexpected(Error(fmt::format("cannot connect to {}", url.text)));
  // A writable socket only means the connection attempt has ended; SO_ERROR tells whether it
  // succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return tl::unexpected(Error(fmt::format("cannot connect to {}: {}", url.text, std::strerror(err))));
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", url.path,
                                gateway.to_string(), url.port);
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that could end the process. A partial send continues from `sent`.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) return tl::unexpected(Error(fmt::format("cannot send to {}", url.text)));
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, left_ms(until)) <= 0) return tl::unexpected(Error(fmt::format("{} is not answering", url.text)));
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  for (;;) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, left_ms(until)) <= 0) return tl::unexpected(Error(fmt::format("{} is not answering", url.text)));
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The end of the stream marks the end of the body, which is why the request asks for the
    // connection to be closed; a Content-Length header is not looked at.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return tl::unexpected(Error(fmt::format("reading {} failed: {}", url.text, std::strerror(errno))));
    }
    // Checked before appending, so memory stays bounded while reading. The total may reach 65536 +
    // 4096 = 69632 bytes to leave room for headers; the body alone is held to 65536 below.
    if (got.size() + static_cast<std::size_t>(n) > kMaxDescription + 4096)
      return tl::unexpected(Error(fmt::format("{} sends more than {} bytes", url.text, kMaxDescription)));
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return tl::unexpected(Error(fmt::format("{} sent no HTTP response", url.text)));
  std::string_view status(got.data(), std::min(got.find("\r\n"), head_end));
  // Expects a line such as "HTTP/1.1 200 OK": the version fills characters 0-7 and the code sits
  // at 9-11, hence the minimum of 12. Any other status, redirects included, is an error, so no
  // second address is ever followed.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(9, 3) != "200")
    return tl::unexpected(Error(fmt::format("{} answers \"{}\"", url.text, status)));
  std::string body = got.substr(head_end + 4);
  if (body.size() > kMaxDescription)
    return tl::unexpected(Error(fmt::format("{} sends more than {} bytes", url.text, kMaxDescription)));
  return body;
}

struct Igd {
  std::string control_url;
  std::string service_type;
};

// The first discovered device that is on the gateway and offers a WAN connection service there.
Result<Igd, Error> discover(const Attempt& a, const boost::asio::ip::address_v4& me) {
  // Walks the answers in list order and returns at the first that passes each check; a device that
  // fails one is logged and skipped, so it cannot hide a usable one behind it. Each description
  // fetched may take up to the `http` bound, on top of the discovery wait.
  int err = 0;
  std::string iface = me.to_string();
  // Both IGD versions in one search, so a gateway that answers neither costs one discovery wait.
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
  // The local address selects the interface for the multicast search. The owner frees the whole
  // device list at return, so strings taken from it must be copied before then.
  std::unique_ptr<UPNPDev, void (*)(UPNPDev*)> devs(
      upnpDiscoverDevices(kTypes, static_cast<int>(a.timings.discovery.count()), iface.c_str(), nullptr,
                          UPNP_LOCAL_PORT_ANY, 0, 2, &err, 1),
      freeUPNPDevlist);
  if (!devs) return tl::unexpected(Error(fmt::format("no UPnP IGD answers (discovery result {})", err)));
  for (UPNPDev* d = devs.get(); d != nullptr; d = d->pNext) {
    auto url = parse_http_url(d->descURL != nullptr ? d->descURL : "");
    // A text comparison with the dotted address: a URL that names the gateway by host name does
    // not match.
    if (!url || url->host != a.gateway.to_string()) {
      KESTRUNE_DEBUG(kUpnpTarget, "ignoring a UPnP device that is not the gateway",
                     {"location", d->descURL != nullptr ? d->descURL : ""});
      continue;
    }
    auto body = fetch(*url, a.gateway, a.timings.http);
    if (!body) {
      KESTRUNE_DEBUG(kUpnpTarget, "cannot read a UPnP description", {"error", body.error().chain()});
      continue;
    }
    IGDdatas data{};
    parserootdesc(body->data(), static_cast<int>(body->size()), &data);
    UPNPUrls urls{};
    // The control URL comes from the description's content, and a base URL given there can point
    // at another host. Passing the check on `descURL` therefore proves nothing about it, and it is
    // checked again below.
    GetUPNPUrls(&urls, &data, d->descURL, d->scope_id);
    // Copied before FreeUPNPUrls releases the library's string.
    std::string control = urls.controlURL != nullptr ? urls.controlURL : "";
    FreeUPNPUrls(&urls);
    // Empty when the parser found no service; later calls need this type along with the control
    // URL.
    std::string st = data.first.servicetype;
    auto curl = parse_http_url(control);
    if (!curl || curl->host != a.gateway.to_string() || st.empty()) {
      KESTRUNE_DEBUG(kUpnpTarget, "ignoring a UPnP device whose control URL is not on the gateway", {"control", control});
      continue;
    }
    return Igd{std::move(control), std::move(st)};
  }
  return tl::unexpected(Error("no UPnP IGD on the gateway"));
}

// The library returns null for codes it has no text for, so the number is always included.
std::string upnp_error(int code) {
  const char* s = strupnperror(code);
  return s != nullptr ? fmt::format("{} ({})", s, code) : fmt::format("error {}", code);
}

}  // namespace

Result<Mapping, Error> upnp_map(const Attempt& a) {
  auto me = local_address_towards(a.gateway);
  if (!me) return tl::unexpected(me.error());
  Igd igd;
  // Only a mapping made by UPnP carries a control URL. Renewing reuses it, which saves the
  // discovery wait and the description fetch; it passed the gateway check when it was first found.
  bool renewing = a.renew && a.renew->protocol == Protocol::Upnp;
  if (renewing) {
    igd = {a.renew->control_url, a.renew->service_type};
  } else {
    auto found = discover(a, *me);
    if (!found) return tl::unexpected(found.error());
    igd = std::move(*found);
  }
  // The address is asked for before the mapping is added, so a gateway that cannot name a usable
  // one is left without a mapping nobody would publish.
  char ext_text[40] = {};
  if (int r = UPNP_GetExternalIPAddress(igd.control_url.c_str(), igd.service_type.c_str(), ext_text); r != 0)
    return tl::unexpected(Error(fmt::format("the UPnP IGD gives no external address: {}", upnp_error(r))));
  boost::system::error_code ec;
  // The error-code overload keeps malformed text from the gateway from throwing.
  auto ext = boost::asio::ip::make_address_v4(ext_text, ec);
  if (ec || ext.is_unspecified()) return tl::unexpected(Error("the UPnP IGD's external address is unusable"));

  // AddPortMapping names the external port itself and its reply carries none, so success means
  // exactly this port was granted. A renewal repeats the held external port, which refreshes that
  // entry instead of adding a second one.
  std::uint16_t port = renewing ? a.renew->external.port : a.local_port;
  std::string ext_port = std::to_string(port);
  std::string in_port = std::to_string(a.local_port);
  std::string client = me->to_string();
  std::string lease = std::to_string(a.lifetime_s);
  std::uint32_t lifetime = a.lifetime_s;
  int r = UPNP_AddPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), ext_port.c_str(), in_port.c_str(),
                              client.c_str(), kDescription, "UDP", nullptr, lease.c_str());
  if (r == 725) {  // OnlyPermanentLeasesSupported: kept by renewing as if leased
    // Only the lease sent changes to "0", meaning no expiry; `lifetime` keeps the requested value.
    // With 7200 s the client still renews after 3600 s, and the entry stays on the gateway until
    // it is deleted.
    r = UPNP_AddPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), ext_port.c_str(), in_port.c_str(),
                            client.c_str(), kDescription, "UDP", nullptr, "0");
  }
  if (r != 0) return tl::unexpected(Error(fmt::format("the UPnP IGD refuses the mapping: {}", upnp_error(r))));
  if (port == 0 || lifetime == 0) return tl::unexpected(Error("the UPnP mapping has no usable port or lifetime"));
  Mapping m;
  m.protocol = Protocol::Upnp;
  m.gateway = a.gateway;
  m.local_ip = *me;
  m.local_port = a.local_port;
  m.external = {ext, port};
  m.lifetime_s = lifetime;
  m.control_url = std::move(igd.control_url);
  m.service_type = std::move(igd.service_type);
  return m;
}

// The gateway finds the entry by external port, protocol and remote host, so "UDP" and the null
// host must match what `upnp_map` passed when adding it. The call blocks until the exchange ends.
void remove_upnp(const Mapping& m) {
  std::string port = std::to_string(m.external.port);
  if (int r = UPNP_DeletePortMapping(m.control_url.c_str(), m.service_type.c_str(), port.c_str(), "UDP", nullptr); r != 0)
    KESTRUNE_DEBUG(kUpnpTarget, "removing the UPnP mapping failed", {"error", upnp_error(r)});
}

}  // namespace platform::portmap::detail
