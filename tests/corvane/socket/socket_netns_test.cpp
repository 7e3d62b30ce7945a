// A socket on the kernel's own network, with the real monitor, inside a veth pair's namespace that
// the test makes and removes. Needs root: without it the test fails with the namespace support's
// message.

#include "corvane/socket/socket_handle.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"

namespace corvane::socket {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::net::VethPair;

// The count takes in "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds, so it only means something against another count made the same way. A directory that
// cannot be opened counts as 0.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Runs done once more after the deadline, so a condition that turns true during the last 5 ms
// sleep still counts. The predicate may run many times and must tolerate that.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < stop) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Matches the whole target and scans the log from its start, so callers take a baseline first and
// compare against it.
std::size_t count(const CapturedLog& log, std::string_view target) {
  std::size_t n = 0;
  for (const auto& e : log.events()) n += e.target == target;
  return n;
}

bool has_direct(const SocketHandle& h, const std::string& addr) {
  for (const auto& d : h.socket()->direct_addrs.addrs.get())
    if (d.addr.text() == addr) return true;
  return false;
}

TEST(SocketInANamespace, AnAddedAddressPublishesOnceALinkBounceRebindsAndNothingIsLeftBehind) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().chain();
  // Copied now because the pair is destroyed before the last check needs the name.
  const std::string ns_name = (*pair)->a().name();
  // A default route: the socket refreshes its addresses at once when the network has one.
  ASSERT_TRUE((*pair)->a().ip(std::string("route add default via ") + VethPair::kV4B));
  CapturedLog log("corvane=debug");
  {
    // On Linux a new thread inherits its creator's network namespace, so this must come before the
    // runtime starts its workers.
    auto entered = (*pair)->a().enter();
    ASSERT_TRUE(entered) << entered.error().chain();
    // Taken after entering and before the runtime exists, so whatever the entered guard holds is
    // in both the earlier and the later count.
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    {
      auto rt = async::Runtime::create({.worker_threads = 2}).value();
      SocketOptions o;
      // Port 0 lets the kernel choose, which is why the real port is read back from the snapshot
      // below.
      o.transports = {{tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{asio::ip::address_v4::any(), 0}, 0, true, false})}};
      o.port_mapping_disabled = true;
      auto h = rt->block_on(spawn_socket_tasks(std::move(o), *rt)).value();
      const auto local = h->socket()->local_addrs_snapshot();
      ASSERT_EQ(local.size(), 1u);
      ASSERT_TRUE(local[0].as_ip());
      const std::uint16_t port = local[0].as_ip()->port();
      const std::string p = std::to_string(port);
      // Waiting for the veth address first keeps its publication out of the baseline taken next.
      ASSERT_TRUE(eventually([&] { return has_direct(*h, std::string(VethPair::kV4A) + ":" + p); }));

      const std::size_t published = count(log, "corvane::_events::direct_addrs");
      ASSERT_TRUE((*pair)->a().ip("addr add 10.0.0.7/24 dev veth0"));
      ASSERT_TRUE(eventually([&] { return has_direct(*h, "10.0.0.7:" + p); }));
      std::this_thread::sleep_for(300ms);  // a second publication would come by now
      EXPECT_EQ(count(log, "corvane::_events::direct_addrs"), published + 1);

      // Down and up: a link change; a major one rebinds the socket on its port.
      const std::size_t changes = count(log, "corvane::_events::link_change");
      ASSERT_TRUE((*pair)->a().ip("link set veth0 down"));
      ASSERT_TRUE((*pair)->a().ip("link set veth0 up"));
      // Linux drops the routes through an interface that goes down, so the default route has to be
      // put back. "replace" works whether or not one is still there.
      ASSERT_TRUE((*pair)->a().ip(std::string("route replace default via ") + VethPair::kV4B));
      ASSERT_TRUE(eventually([&] { return count(log, "corvane::_events::link_change") > changes; }));
      bool major = false;
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : log.events())
          if (e.message == "link change detected" && e.field("is_major") == std::optional<std::string>("true")) major = true;
        return major;
      }));
      const auto after = h->socket()->local_addrs_snapshot();
      ASSERT_EQ(after.size(), 1u);
      ASSERT_TRUE(after[0].as_ip());
      // The configuration asked for port 0, so an equal number shows that the chosen port was kept
      // and not drawn afresh.
      EXPECT_EQ(after[0].as_ip()->port(), port);
      EXPECT_FALSE(log.contains(platform::log::Level::Warn, "corvane::socket", "failed to rebind transports"));

      rt->block_on(h->close());
      h.reset();
      rt->shutdown();
    }
    // The inner block has ended, so the handle and the runtime are already destroyed when these
    // counts are taken.
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
  }
  // Empties the pointer inside the result, after the scope above has let the test thread leave the
  // namespace.
  pair->reset();
  EXPECT_NE(::access(("/run/netns/" + ns_name).c_str(), F_OK), 0);  // the namespace is gone
}

}  // namespace
}  // namespace corvane::socket
