/*
 * Keeps one port mapping at the gateway and publishes its external address. `procure()` and
 * `deactivate()` leave a request in the shared state under its mutex, then wake a single task
 * through a one-slot channel. The task takes the request, asks the gateway source where to send
 * it, tries the enabled protocols in turn on the blocking pool, and renews at half the granted
 * lifetime. Destroying the handle marks the state released and closes the channel, upon which the
 * task sends off a removal of what it holds and ends.
 */
#include "platform/portmap/client.h"

#include <mutex>
#include <utility>
#include <variant>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/select.h"
#include "platform/async/spawn_blocking.h"
#include "platform/log/log.h"
#include "platform/netmon/monitor.h"

namespace platform::portmap {

using detail::Mapping;
using detail::Protocol;

namespace {

constexpr const char* kClientTarget = "platform::portmap";

// One pending request, not a queue: `procure()` followed by `deactivate()` before the task wakes
// leaves only Deactivate.
enum class Want { None, Procure, Deactivate };

}  // namespace

// What the handle and the task share. `gateway` is called only under `mu` and never once `released`.
struct SharedState {
  std::mutex mu;
  Want want = Want::None;
  std::uint16_t port = 0;
  bool released = false;
  GatewaySource gateway;
  std::shared_ptr<Metrics> metrics;
  async::Watchable<std::optional<SocketAddrV4>> external{std::nullopt};

  SharedState(GatewaySource g, std::shared_ptr<Metrics> m)
      : gateway(std::move(g)), metrics(std::move(m)) {}

  // The gateway now, or none (also once released).
  std::optional<Gateway> current_gateway() {
    // The lock is held across the call to `gateway`, so a source must not call back into
    // `procure()`, `deactivate()` or `set_local_port()` of the same client: the mutex is not
    // recursive and would deadlock.
    std::lock_guard lock(mu);
    if (released || !gateway) return std::nullopt;
    return gateway();
  }
  void publish(std::optional<SocketAddrV4> v) {
    if (external.set(v))
      KESTRUNE_DEBUG(kClientTarget, "external address changed", {"external", v ? v->to_string() : std::string("none")});
  }
};

struct Client::Impl {
  std::shared_ptr<SharedState> shared;
  // The channel's only sender; its destruction is what `run()` sees as closed.
  async::Sender<std::monostate> wake;
  void poke() { (void)wake.try_send(std::monostate{}); }  // a full queue already holds a wake-up
};

namespace {

// Only the coroutine started in `create()` touches these fields, so they need no lock; what the
// handle also uses sits behind `shared`. `create()` fills the fields by position, so their order
// matters.
struct Task {
  async::Runtime* rt;
  async::Clock* clock;
  Config config;
  detail::Timings timings;
  std::shared_ptr<SharedState> shared;

  std::optional<Mapping> held;
  // Both times mean something only while `held` is set.
  async::Clock::TimePoint renew_at{};
  async::Clock::TimePoint expires_at{};

  Metrics& metrics() { return *shared->metrics; }

  async::asio::awaitable<void> remove(Mapping m) {
    auto t = timings;
    auto job = async::spawn_blocking(*rt, [m = std::move(m), t] {
      switch (m.protocol) {
        case Protocol::Pcp: detail::remove_pcp(m, t, true); break;
        case Protocol::NatPmp: detail::remove_nat_pmp(m, t, true); break;
        case Protocol::Upnp: detail::remove_upnp(m); break;
      }
    });
    // The task waits here, so it handles no further request until the removal is over. The counter
    // below counts removals tried, whatever the gateway answered.
    co_await std::move(job);
    metrics().removals.fetch_add(1, std::memory_order_relaxed);
    KESTRUNE_DEBUG(kClientTarget, "port mapping removed");
  }

  // The removal at release: sent, its answer not awaited (a UPnP delete runs detached on the pool).
  void release(const Mapping& m) {
    metrics().removals.fetch_add(1, std::memory_order_relaxed);
    // The job gets its own copies of the mapping and the timings, because the task may be
    // destroyed before the job runs.
    auto t = timings;
    (void)async::spawn_blocking(*rt, [m, t] {
      switch (m.protocol) {
        case Protocol::Pcp: detail::remove_pcp(m, t, false); break;
        case Protocol::NatPmp: detail::remove_nat_pmp(m, t, false); break;
        case Protocol::Upnp: detail::remove_upnp(m); break;
      }
    });
  }

  async::asio::awaitable<error::Result<Mapping, error::Error>> try_protocol(Protocol p, detail::Attempt a) {
    auto job = async::spawn_blocking(*rt, [p, a = std::move(a)]() -> error::Result<Mapping, error::Error> {
      switch (p) {
        case Protocol::Pcp: return detail::pcp_map(a);
        case Protocol::NatPmp: return detail::nat_pmp_map(a);
        case Protocol::Upnp: return detail::upnp_map(a);
      }
      return tl::unexpected(error::Error("unknown protocol"));
    });
    co_return co_await std::move(job);
  }

  bool enabled(Protocol p) const {
    switch (p) {
      case Protocol::Pcp: return config.enable_pcp;
      case Protocol::NatPmp: return config.enable_nat_pmp;
      case Protocol::Upnp: return config.enable_upnp;
    }
    return false;
  }

  // Obtains a mapping of `port` through `gw`, renewing the held one when it is for the same port
  // and gateway.
  async::asio::awaitable<void> obtain(Gateway gw, std::uint16_t port) {
    // A mapping for another port or gateway cannot be renewed as this one. It is deleted first
    // only if its gateway is still the current one; after a move to another gateway it is just
    // forgotten.
    if (held && (held->local_port != port || held->gateway != gw.address)) {
      Mapping old = std::move(*held);
      held.reset();
      if (old.gateway == gw.address) co_await remove(std::move(old));
    }
    metrics().procures.fetch_add(1, std::memory_order_relaxed);
    detail::Attempt a{gw.address, gw.interface, port, kRequestedLifetimeS, std::nullopt, timings};
    std::optional<Mapping> got;
    if (held) {
      a.renew = held;
      auto r = co_await try_protocol(held->protocol, a);
      if (r) got = std::move(*r);
      else KESTRUNE_DEBUG(kClientTarget, "renewing the port mapping failed", {"protocol", detail::to_string(held->protocol)},
                          {"error", r.error().chain()});
      // Cleared so that the attempts below ask for a new mapping. The protocol whose renewal just
      // failed gets a second try this way, if it is enabled.
      a.renew.reset();
    }
    for (Protocol p : {Protocol::Pcp, Protocol::NatPmp, Protocol::Upnp}) {
      if (got) break;
      if (!enabled(p)) continue;
      auto r = co_await try_protocol(p, a);
      if (r) {
        got = std::move(*r);
      } else {
        KESTRUNE_DEBUG(kClientTarget, "no port mapping", {"protocol", detail::to_string(p)}, {"error", r.error().chain()});
      }
    }
    if (!got) {
      // With nothing held there is no renewal deadline either, so `run()` waits for the next
      // wake-up.
      held.reset();
      metrics().failures.fetch_add(1, std::memory_order_relaxed);
      shared->publish(std::nullopt);
      co_return;
    }
    switch (got->protocol) {
      case Protocol::Pcp: metrics().granted_pcp.fetch_add(1, std::memory_order_relaxed); break;
      case Protocol::NatPmp: metrics().granted_nat_pmp.fetch_add(1, std::memory_order_relaxed); break;
      case Protocol::Upnp: metrics().granted_upnp.fetch_add(1, std::memory_order_relaxed); break;
    }
    auto now = clock->now();
    // A grant of 7200 s is renewed after 3600 s, which leaves the other half before it runs out.
    // Both times count from when the answer was handled.
    renew_at = now + std::chrono::seconds(got->lifetime_s) / 2;
    expires_at = now + std::chrono::seconds(got->lifetime_s);
    KESTRUNE_DEBUG(kClientTarget, "port mapping granted", {"protocol", detail::to_string(got->protocol)},
                   {"external", got->external.to_string()}, {"lifetime_s", got->lifetime_s});
    held = std::move(got);
    shared->publish(held->external);
  }

  async::asio::awaitable<void> run(async::Receiver<std::monostate> wake) {
    for (;;) {
      bool closed = false;
      bool due = false;
      if (held) {
        async::Deadline at(*clock, renew_at);
        // `wake` is listed first in the biased select, so a request or a close goes ahead of a
        // renewal that is due at the same moment. The renewal is not lost: its deadline has passed
        // and fires on the next round.
        auto r = co_await async::select(async::SelectOrder::Biased, wake, at);
        if (r.index() == 0) closed = !std::get<0>(r).has_value();
        else due = true;
      } else {
        auto r = co_await wake.recv();
        closed = !r.has_value();
      }
      if (closed) {
        if (held) release(*held);
        co_return;
      }
      Want want;
      std::uint16_t port;
      {
        std::lock_guard lock(shared->mu);
        // Taking the request resets it, so it is served once. One made after this point brings its
        // own wake-up.
        want = std::exchange(shared->want, Want::None);
        port = shared->port;
      }
      if (want == Want::Deactivate) {
        if (held) {
          Mapping m = std::move(*held);
          held.reset();
          co_await remove(std::move(m));
        }
        shared->publish(std::nullopt);
        continue;
      }
      // A wake-up can find no request: a renewal round may already have taken the one it was sent
      // for.
      if (want == Want::None && !due) continue;
      auto gw = shared->current_gateway();
      if (!gw) {
        // Without a gateway nothing is sent; a mapping that can no longer be renewed is dropped.
        if (due) {
          held.reset();
          shared->publish(std::nullopt);
        }
        continue;
      }
      if (port == 0) continue;
      // Repeated requests are cheap: with a 7200 s mapping for port 4000 held, `procure()` ten
      // minutes later sends nothing. A new port, a new gateway or an expired mapping goes on to
      // `obtain()`.
      if (!due && held && clock->now() < expires_at && held->local_port == port && held->gateway == gw->address)
        continue;
      co_await obtain(std::move(*gw), port);
    }
  }
};

}  // namespace

GatewaySource gateway_of(const netmon::Monitor& monitor) {
  // Captures the monitor by reference, so it must outlive each client using this source, though
  // not the client's task: once released, the task no longer calls it.
  return [&monitor]() -> std::optional<Gateway> {
    auto route = monitor.default_route();
    if (!route || !route->gateway_v4) return std::nullopt;
    return Gateway{*route->gateway_v4, route->interface};
  };
}

Client Client::create(async::Runtime& rt, Config config, std::shared_ptr<Metrics> metrics, GatewaySource gateway,
                      ClientOptions options) {
  if (!metrics) metrics = std::make_shared<Metrics>();
  auto shared = std::make_shared<SharedState>(std::move(gateway), std::move(metrics));
  auto [tx, rx] = async::channel<std::monostate>(1);
  auto task = std::make_shared<Task>(Task{&rt, options.clock != nullptr ? options.clock : &async::Clock::real(), config,
                                          options.timings, shared, std::nullopt, {}, {}});
  (void)async::spawn(rt, [](std::shared_ptr<Task> t, async::Receiver<std::monostate> rx) -> async::asio::awaitable<void> {
    // The task and receiver come in as parameters, which the coroutine frame keeps; captures would
    // die with the temporary lambda.
    co_await t->run(std::move(rx));
  }(task, std::move(rx)));
  return Client(std::unique_ptr<Impl>(new Impl{std::move(shared), std::move(tx)}));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;

Client::~Client() {
  // A moved-from client has no `impl_` and nothing to release.
  if (!impl_) return;
  {
    // Waits for a gateway call in progress; after this block no other can start.
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->released = true;
  }
  // Dropping the sender ends the task's channel: it removes what it holds and ends.
}

void Client::set_local_port(std::uint16_t port) {
  std::lock_guard lock(impl_->shared->mu);
  // Wakes nobody: the new port counts from the next `procure()` or renewal.
  impl_->shared->port = port;
}

void Client::procure() {
  {
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->want = Want::Procure;
  }
  // The request is stored before the wake-up, so the task woken by it finds the request there.
  impl_->poke();
}

void Client::deactivate() {
  {
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->want = Want::Deactivate;
  }
  impl_->poke();
}

async::Watcher<std::optional<SocketAddrV4>> Client::watch() const { return impl_->shared->external.watch(); }

const Metrics& Client::metrics() const { return *impl_->shared->metrics; }

}  // namespace platform::portmap
