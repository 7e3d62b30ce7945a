// netmon-watch: shows what the network monitor sees. Prints the network state once, then every new
// state as one line, until Ctrl-C:
//
//   state: State { ... }           the state at start
//   major: State { ... }           a change after which sockets are bound afresh
//   minor: State { ... }           any other change
//
// Watches the network namespace it runs in (`ip netns exec NAME netmon-watch` watches NAME's).

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/async/ctrl_c.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/netmon/monitor.h"

namespace {

namespace async = platform::async;
namespace netmon = platform::netmon;
namespace asio = platform::async::asio;

void print(const char* kind, const netmon::State& s) {
  std::printf("%s: %s\n", kind, netmon::to_string(s).c_str());
  std::fflush(stdout);
}

asio::awaitable<int> watch(async::Runtime& rt) {
  auto monitor = co_await netmon::Monitor::create(rt);
  if (!monitor) {
    std::fprintf(stderr, "netmon-watch: %s\n", monitor.error().chain().c_str());
    co_return 1;
  }
  auto watcher = monitor->watcher();
  netmon::State current = monitor->current();
  print("state", current);
  async::CtrlC ctrl_c(co_await asio::this_coro::executor);
  for (;;) {
    auto r = co_await async::select(ctrl_c, watcher);
    if (r.index() == 0 || !std::get<1>(r)) co_return 0;
    netmon::State next = watcher.borrow_and_update();
    print(netmon::is_major(current, next) ? "major" : "minor", next);
    current = std::move(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "usage: netmon-watch\n"
                 "Prints the network state (interfaces, addresses, default route), then each change as\n"
                 "one line marked major or minor, until Ctrl-C.\n");
    return help ? 0 : 2;
  }
  auto rt = async::Runtime::create({.worker_threads = 1});
  if (!rt) {
    std::fprintf(stderr, "netmon-watch: %s\n", rt.error().chain().c_str());
    return 1;
  }
  return (*rt)->block_on(watch(**rt));
}
