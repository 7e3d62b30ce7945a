/*
 * Builds a running socket in two plain synchronous halves around one wait, and takes it apart
 * again. The first half fills a heap-held start object up to the QUIC endpoint, the wait fetches
 * the network monitor, and the second half moves the collected pieces into the actor and the
 * handle. Shutdown hangs on two tokens stored in the socket: one marks that closing has begun, the
 * other is the ancestor of the tokens given to the transports, the remote map and the actor loop.
 * The graceful close and the abort share those tokens, the actor's task and the final closed flag,
 * so either can tell how far the other got.
 */
#include "corvane/socket/socket_handle.h"

#include "corvane/net_report/net_report_client.h"
#include "corvane/socket/remote_map/remote_map.h"
#include "corvane/socket/transport.h"
#include "platform/async/oneshot.h"
#include "platform/async/span_executor.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/netmon/monitor.h"
#include "platform/quic/crypto/reset_key.h"

namespace corvane::socket {

namespace async = platform::async;
namespace asio = platform::async::asio;
namespace udp = platform::udp;
namespace tr = corvane::socket::transports;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSocketHandleTarget = "corvane::socket";

BindError bind_error(BindErrorKind kind, const char* text,
                     std::optional<platform::error::IoError> cause = std::nullopt,
                     platform::error::Location where = platform::error::Location::current()) {
  BindError e(kind, text, where);
  if (cause) e.set_cause(std::move(*cause));
  return e;
}

}  // namespace

// What the start builds before its one wait, and the rest once the monitor is there.
struct SocketStart {
  using Out = platform::error::Result<std::shared_ptr<SocketHandle>, BindError>;

  // Consumed piecemeal: the second half moves the connection settings out, so a start can be used
  // for one run only.
  SocketOptions o;
  platform::log::OwnedSpan span;  // the caller's, at the start
  // Not null once the first half has run. `o.clock` may still be null and is passed on as it is to
  // the parts that choose their own default.
  async::Clock* clock = nullptr;
  std::shared_ptr<Socket> sock;
  std::shared_ptr<remote_map::RemoteMap> remote;
  std::optional<platform::quic::driver::Endpoint> endpoint;
  std::shared_ptr<Runtime> quic_runtime;
  // Optional because it exists only after the first half; the second half moves it into the
  // actor's loop.
  std::optional<async::Watcher<std::vector<tr::PathAddr>>> local_addrs;
  tr::TransportHandles handles;
  std::optional<std::pair<async::Sender<ActorMessage>, async::Receiver<ActorMessage>>> inbox;
  // A child of the socket's `at_endpoint_closed`. The transports, the remote map and the actor
  // each get their own child of it, so cancelling the socket's token reaches all three.
  async::CancellationToken tasks;
  net_report::NetReportOptions report_options;
  std::optional<std::uint16_t> portmap_port;  // the first IPv4 socket's, when not 0

  // Steps up to the QUIC endpoint; an error ends the start.
  std::optional<BindError> prepare(async::Runtime& rt) {
    clock = o.clock ? o.clock : &async::Clock::real();
    address_lookup::AddressLookupServices address_lookup;
    std::optional<RelayMap> relay_map;
    std::size_t relays = 0;
    // Counts the relay entries before anything is bound. With two of them `relays` is 2 and the
    // start fails below with no socket opened; the map kept is then never used.
    for (const auto& e : o.transports)
      if (const auto* r = std::get_if<tr::TransportConfigEntry::Relay>(&e.value)) {
        ++relays;
        relay_map = r->relay_map;
      }
    if (relays > 1) return bind_error(BindErrorKind::InvalidTransportConfig, "Invalid transport configuration");
    // Without a relay entry an empty map stands in, so the dereferences below are valid in either
    // case.
    if (!relay_map) relay_map.emplace();

    tr::RelaySettings relay_settings;
    relay_settings.tls_config = o.tls_config;
    relay_settings.proxy_url = o.proxy_url;
    relay_settings.dns_resolver = o.dns_resolver;
    relay_settings.metrics = o.metrics.socket;
    relay_settings.relay_map = *relay_map;
    relay_settings.secret_key = o.secret_key;
    relay_settings.factory = o.relay_transport_factory;
    relay_settings.network = o.network;
    relay_settings.clock = clock;

    async::CancellationToken at_close_start;
    async::CancellationToken at_endpoint_closed;
    tasks = at_endpoint_closed.child();
    auto bound = tr::bind_sockets(o.transports, relay_settings, o.metrics.socket, tasks.child());
    if (!bound) return bind_error(BindErrorKind::Sockets, "Failed to bind sockets", std::move(bound.error()));
    tr::Transports transports = std::move(*bound);

    // The port to map is that of the first IPv4 address; the client is told it once it exists.
    for (const auto& a : transports.local_addrs()) {
      const auto* ip = a.as_ip();
      if (!ip || !ip->address().is_v4()) continue;
      if (ip->port() == 0) {
        KESTRUNE_DEBUG(kSocketHandleTarget, "Skipping port mapping with zero local port");
      } else {
        portmap_port = ip->port();
      }
      break;
    }
    inbox.emplace(async::channel<ActorMessage>(kActorInboxCapacity));
    const std::vector<udp::Endpoint> bind_addrs = transports.ip_local_addrs();
    bool has_ipv6 = false;
    for (const auto& a : bind_addrs) has_ipv6 = has_ipv6 || a.address().is_v6();
    // QUIC probes need an IP socket of our own, so a start with relay transports alone leaves them
    // unset. The second value tells whether at least one bound address is IPv6.
    if (!bind_addrs.empty()) report_options.quic = net_report::NetReportOptions::Quic{true, has_ipv6};
    report_options.https = o.https_probes;
    report_options.captive_portal_enabled = o.net_report_flag;
    report_options.relay_map = *relay_map;

    // Its watch goes to the remote map and the object itself into the socket further down, so both
    // sides work from the same set of addresses.
    DiscoveredDirectAddrs direct_addrs;
    remote = std::make_shared<remote_map::RemoteMap>(o.metrics.socket, direct_addrs.addrs.watch(), address_lookup,
                                                     tasks.child(), o.path_selector, clock, span);
    sock = std::make_shared<Socket>(remote->remote_actors(), remote->mapped_addrs(), transports.local_addrs_watch(),
                                    transports.home_relay_watch());
    sock->shutdown.at_close_start = at_close_start;
    sock->shutdown.at_endpoint_closed = at_endpoint_closed;
    sock->direct_addrs = direct_addrs;
    sock->ipv6_reported = relay_settings.ipv6_reported;
    sock->ip_bind_addrs = bind_addrs;
    sock->dns_resolver = o.dns_resolver;
    sock->relay_map = *relay_map;
    sock->address_lookup = address_lookup;
    sock->address_lookup_user_data.set(o.address_lookup_user_data);
    sock->configured_addrs.set(o.configured_addrs);
    sock->tls_config = o.tls_config;
    sock->metrics = o.metrics;
    sock->hooks = o.hooks;
    // This watch, the address watch and the rebind handles must be taken before the transports are
    // moved into the QUIC endpoint's adapter below; afterwards the local object is empty.
    sock->relay_status_watch = transports.relay_status_watch();

    platform::quic::driver::EndpointConfig config = o.quic_config;
    config.reset_key = platform::quic::crypto::ResetKey::generate();  // drawn anew for every start
    if (!config.clock) config.clock = o.clock;
    local_addrs = transports.local_addrs_watch();
    handles = transports.rebind_handles();
    // Kept here as well as given to the endpoint, because the handle later cancels this runtime
    // and waits for its tasks.
    quic_runtime = Runtime::create(o.secret_key.public_key(), rt, clock);
    auto ep = platform::quic::driver::Endpoint::create(
        config, o.server_config, std::make_unique<Transport>(sock, std::move(transports)), quic_runtime);
    if (!ep) return bind_error(BindErrorKind::CreateQuicEndpoint, "Failed to create internal QUIC endpoint", std::move(ep.error()));
    endpoint = std::move(*ep);
    return std::nullopt;
  }

  // Not a coroutine itself: it picks the overload and returns the awaitable for the caller to wait
  // on. The given network must not be passed on when null, hence the choice between two calls.
  asio::awaitable<platform::error::Result<platform::netmon::Monitor, platform::error::IoError>> create_monitor(
      async::Runtime& rt) {
    platform::netmon::Monitor::Options mopts;
    mopts.clock = o.clock;
    return o.network ? platform::netmon::Monitor::create(rt, o.network, mopts) : platform::netmon::Monitor::create(rt, mopts);
  }

  // Runs without a wait, after the monitor's result has arrived. It needs a successful first half,
  // since it dereferences the endpoint, the inbox and the address watch unchecked.
  Out finish(platform::error::Result<platform::netmon::Monitor, platform::error::IoError> monitor, async::Runtime& rt) {
    if (!monitor) {
      endpoint->close(0, "");  // released first
      return tl::unexpected(bind_error(BindErrorKind::CreateNetmonMonitor, "Failed to create netmon monitor",
                                       std::move(monitor.error())));
    }
    SocketActor::Parts parts;
    parts.socket = sock;
    parts.remote_map = remote;
    parts.monitor = std::make_shared<platform::netmon::Monitor>(std::move(*monitor));
    if (!o.port_mapping_disabled) {
      // Made once the monitor exists, whose default gateway it asks; making it and telling it the
      // port send nothing, so nothing differs from making it before the sockets are bound.
      platform::portmap::ClientOptions popts;
      popts.clock = o.clock;
      parts.port_mapper = std::make_shared<platform::portmap::Client>(
          platform::portmap::Client::create(rt, platform::portmap::Config{}, std::make_shared<platform::portmap::Metrics>(),
                                            platform::portmap::gateway_of(*parts.monitor), popts));
      // Skipped when the first IPv4 socket had port 0 or there was none, so the client is then not
      // told a port here.
      if (portmap_port) parts.port_mapper->set_local_port(*portmap_port);
      parts.portmap = async::map(parts.port_mapper->watch(), [](const std::optional<platform::portmap::SocketAddrV4>& a) {
        return a ? std::optional<udp::Endpoint>(udp::Endpoint(a->ip, a->port)) : std::nullopt;
      });
    }
    parts.handles = std::move(handles);
    // The callback owns its own endpoint object, because the member is moved into the handle a few
    // lines down. The inner lambda holds the hint by reference, so it may be used only while the
    // call lasts.
    platform::quic::driver::Endpoint quic = *endpoint;
    parts.quic_network_change = [quic](const Hint& hint) mutable {
      quic.handle_network_change([&hint](const platform::quic::NetworkPath& n) { return hint.may_keep_path(0, n); });
    };
    parts.net_report_client =
        std::make_shared<net_report::NetReportClientLock>(net_report::make_net_report_client(report_options));
    parts.clock = o.clock;
    auto actor = std::make_unique<SocketActor>(std::move(parts));  // schedules the first report at once
    // No report exists yet, so this pass works from the other sources. It runs before the loop is
    // spawned, while nothing else can touch the actor.
    actor->collect_direct_addrs(std::nullopt);
    // The constructor is private and open to this struct as a friend, which `std::make_shared`
    // could not use.
    std::shared_ptr<SocketHandle> handle(
        new SocketHandle(sock, std::move(inbox->first), std::move(*endpoint), quic_runtime, std::move(o.connection_settings)));
    // The "actor" span is opened under the caller's span and captured, then both scopes end. The
    // captured span travels with the spawned task instead of staying current on this thread.
    platform::log::OwnedSpan actor_span;
    {
      platform::log::OwnedSpanScope parent(span);
      platform::log::Span s("actor");
      actor_span = platform::log::OwnedSpan::current();
    }
    // Set without the mutex, as no one else has the handle yet.
    handle->actor_task_.emplace(async::spawn(
        rt, async::in_span(std::move(actor_span), SocketActor::run(std::move(actor), std::move(*local_addrs),
                                                                   std::move(inbox->second), tasks.child()))));
    return handle;
  }
};

namespace {

// The coroutine's frame owns the start object, so its members stay in place across the wait and
// are released on every return. The runtime is held by plain pointer and must outlive the start.
asio::awaitable<SocketStart::Out> run_start(std::unique_ptr<SocketStart> start, async::Runtime* rt) {
  std::optional<BindError> err = start->prepare(*rt);
  if (err) co_return SocketStart::Out(tl::unexpected(std::move(*err)));
  auto created = start->create_monitor(*rt);
  auto monitor = co_await std::move(created);
  co_return start->finish(std::move(monitor), *rt);
}

}  // namespace

// Not a coroutine, so the options are moved in and the current span is captured at the call
// itself. Inside a coroutine both would happen only when the awaitable is first resumed, when
// another span may be current.
asio::awaitable<platform::error::Result<std::shared_ptr<SocketHandle>, BindError>> spawn_socket_tasks(
    SocketOptions options, async::Runtime& rt) {
  auto start = std::make_unique<SocketStart>();
  start->o = std::move(options);
  start->span = platform::log::OwnedSpan::current();
  return run_start(std::move(start), &rt);
}

namespace {

// Two layers of result: the outer error means the time ran out, and the task is then aborted; the
// inner one means the task ended in time but with a join error, which is only logged.
void report_task_end(const platform::error::Result<platform::error::Result<void, async::JoinError>, async::Elapsed>& ended,
                     async::JoinHandle<void>& task) {
  if (!ended) {
    KESTRUNE_WARN(kSocketHandleTarget, "tasks didn't finish in time, aborting");
    task.abort();
    return;
  }
  if (!*ended) KESTRUNE_WARN(kSocketHandleTarget, "unexpected error in task shutdown: " + ended->error().message());
  KESTRUNE_TRACE(kSocketHandleTarget, "tasks finished in time, shutdown complete");
}

}  // namespace

asio::awaitable<void> SocketHandle::close() {
  auto op = close_with(true);
  co_await std::move(op);
}

asio::awaitable<void> SocketHandle::close_once_sent() {
  auto op = close_with(false);
  co_await std::move(op);
}

// A second call returns at once, even while the first is still waiting, so its return does not
// prove that the socket is closed.
asio::awaitable<void> SocketHandle::close_with(bool drain) {
  ShutdownState& s = sock_->shutdown;
  if (s.is_closed() || s.at_close_start.is_cancelled()) co_return;
  KESTRUNE_TRACE(kSocketHandleTarget, "socket closing...");
  s.at_close_start.cancel();
  sock_->address_lookup.clear();
  quic_.close(0, "");
  if (drain) {
    KESTRUNE_TRACE(kSocketHandleTarget, "wait_all_draining start");
    auto idle = quic_.wait_idle();
    co_await std::move(idle);
    KESTRUNE_TRACE(kSocketHandleTarget, "wait_all_draining done");
  } else {
    auto sent = quic_.wait_closes_sent();
    co_await std::move(sent);
    // A datagram to a device goes through its remote actor's inbox; a request queued behind it is
    // answered once the actor has sent it on.
    std::vector<async::OneshotReceiver<remote_map::RemoteInfo>> replies;
    if (auto table = sock_->remote_actors.snapshot()) {
      for (const auto& [id, inbox] : *table) {
        auto [tx, rx] = async::oneshot<remote_map::RemoteInfo>();
        remote_map::RemoteStateMessage msg;
        msg.value = remote_map::RemoteStateMessage::RemoteInfoRequest{std::move(tx)};
        if (inbox.try_send(std::move(msg))) replies.push_back(std::move(rx));
      }
    }
    // All requests are queued before the first wait, so the actors work through them side by side.
    // Only the arrival of an answer matters, and its content is dropped. An inbox that refused the
    // request has no receiver here and is not waited for.
    for (auto& rx : replies) {
      auto got = rx.recv();
      (void)co_await std::move(got);
    }
    KESTRUNE_TRACE(kSocketHandleTarget, "closes sent");
  }
  // Comes only after the drain or the sent closes: the transports and remote actors that carry
  // those datagrams hang on this token.
  s.at_endpoint_closed.cancel();
  std::optional<async::JoinHandle<void>> task;
  {
    std::lock_guard lock(task_mu_);
    // Taking the handle out under the lock gives the task to exactly one of close and abort. The
    // lock is released before the wait below.
    task = std::exchange(actor_task_, std::nullopt);
  }
  if (task) {
    // The limit runs on the real clock, also when the options supplied another one.
    auto join = async::timeout(async::Clock::real(), 100ms, task->join());
    auto ended = co_await std::move(join);
    report_task_end(ended, *task);
  }
  // What the QUIC endpoint spawned ends now (its driver, once drained, has nothing left to do).
  quic_runtime_->cancel().cancel();
  quic_runtime_->tasks().close();
  auto tasks_done = quic_runtime_->tasks().wait();
  co_await std::move(tasks_done);
  // Stored last, so a close abandoned at an earlier wait leaves the flag unset and the abort still
  // does its cleanup.
  s.closed.store(true, std::memory_order_release);
  KESTRUNE_TRACE(kSocketHandleTarget, "socket closed");
}

// Called by the destructor, so it cancels without waiting. After a finished close the first check
// makes it a no-op.
void SocketHandle::abort() {
  ShutdownState& s = sock_->shutdown;
  if (s.is_closed()) return;
  KESTRUNE_ERROR(kSocketHandleTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  platform::log::Span span("abort");
  // A close that began and was abandoned half way holds nothing any more: end what it left running.
  if (!s.at_close_start.is_cancelled()) KESTRUNE_TRACE(kSocketHandleTarget, "socket aborting...");
  s.at_close_start.cancel();
  sock_->address_lookup.clear();
  s.at_endpoint_closed.cancel();
  quic_runtime_->cancel().cancel();
  quic_runtime_->tasks().close();
  std::optional<async::JoinHandle<void>> task;
  {
    std::lock_guard lock(task_mu_);
    task = std::exchange(actor_task_, std::nullopt);
  }
  // Empty when a close already took the handle.
  if (task) task->abort();
  s.closed.store(true, std::memory_order_release);
  KESTRUNE_TRACE(kSocketHandleTarget, "socket closed");
}

SocketHandle::~SocketHandle() { abort(); }

}  // namespace corvane::socket
