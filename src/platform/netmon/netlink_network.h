#pragma once
// The kernel's network over rtnetlink: dumps of links, addresses and main-table routes, and the
// kernel's notifications of link, IPv4/IPv6 address and IPv4/IPv6 route changes.
//
// A `NetlinkNetwork` belongs to the network namespace of the thread that opened it: both of its
// sockets are made there, and they keep to it whichever thread uses them later.
//
// What the state holds (see state.h): interfaces that are up list their addresses; an interface is
// loopback by its IFF_LOOPBACK flag, and so is every address in 127.0.0.0/8 or ::1. IPv6 flags come
// from the address's extended flags (not only the 8-bit field of the message). The default route is
// the main table's unicast route of prefix length 0 with the lowest metric whose first next hop is
// alive on an interface that is up.
//
// Notifications are read without blocking through Asio; an overrun of their socket (the kernel
// dropped some: ENOBUFS) counts as a change, so the monitor reads everything again and loses none.

#include <memory>

#include "platform/netmon/network.h"

namespace platform::netmon {

// Reads the state of the calling thread's network namespace once. Blocks while the kernel answers.
// Errors: the system's, when a socket cannot be opened or a dump fails (a dump that changes while
// it runs is repeated a few times first).
error::Result<State, error::IoError> read_state();

class NetlinkNetwork final : public Network {
 public:
  // Test hooks; the defaults are what a monitor uses.
  struct Options {
    // The notification socket's receive buffer in bytes; 0: the system's default.
    int receive_buffer = 0;
    // False: the socket joins no notification group, so only network-change requests reveal changes.
    bool notifications = true;
  };

  // Opens the dump socket and the notification socket, joined to the notification groups.
  // Errors: the system's, when a socket cannot be opened or subscribed.
  static error::Result<std::shared_ptr<NetlinkNetwork>, error::IoError> open(Options options);
  static error::Result<std::shared_ptr<NetlinkNetwork>, error::IoError> open() { return open(Options{}); }

  ~NetlinkNetwork() override;

  error::Result<State, error::IoError> read() override;
  error::Result<void, error::IoError> watch(async::Runtime& rt, async::Sender<std::monostate> changed) override;
  void stop() override;

  struct Sockets;  // the two libnl sockets

 private:
  explicit NetlinkNetwork(std::shared_ptr<Sockets> sockets) : sockets_(std::move(sockets)) {}
  std::shared_ptr<Sockets> sockets_;
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace platform::netmon
