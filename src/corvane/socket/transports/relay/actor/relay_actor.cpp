/*
 * Turns home-relay changes, network checks and outgoing datagrams into messages for one task per
 * relay. `relay_actor_run` picks one event per turn and passes it to `handle_request`,
 * `route_transmit` or `prune_relays`, which share the map `relays_by_url_` and start tasks through
 * `get_or_start_relay`. One coroutine makes these calls in turn, so the map has no lock. A new
 * home must be stored in `settings_.my_relay` before `get_or_start_relay` runs for it, because a
 * fresh task gets its home flag there. Leaving the loop leads to `shutdown_relays`.
 */
#include "corvane/socket/transports/relay/actor/relay_actor.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "platform/async/clock.h"
#include "platform/async/oneshot.h"
#include "platform/async/select.h"
#include "platform/async/span_executor.h"
#include "platform/async/spawn_blocking.h"
#include "platform/error/stack_error.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"

namespace corvane::socket::transports::relay::actor {

namespace {

namespace asio = boost::asio;
namespace async = platform::async;

constexpr std::string_view kRelayActorTarget = "corvane::socket::transports::relay::actor";

// Offers every message to its inbox, waiting for room in each, all at once; ends when each one was
// taken or its inbox is closed (a closed inbox drops its message).
template <class T>
asio::awaitable<void> send_each_waiting(std::vector<std::pair<async::Sender<T>, std::optional<T>>> sends) {
  // Each pass offers the messages still unsent, then sleeps until one of the full inboxes reports
  // room. A slow inbox does not hold up the others, but the call returns only once the last
  // message is settled.
  for (;;) {
    std::vector<async::detail::SelectSource*> waiting;
    for (auto& [tx, msg] : sends) {
      if (!msg) continue;
      auto r = tx.try_send(std::move(*msg));
      if (r || r.error().kind == async::TrySendErrorKind::Closed) {
        msg.reset();
        continue;
      }
      // `try_send` took the message, and a full inbox hands it back inside the error. It must be
      // stored again, or the next pass would offer a moved-from message.
      msg.emplace(std::move(r.error().value));
      waiting.push_back(&tx.room_source());
    }
    if (waiting.empty()) co_return;
    auto wait = async::detail::wait_ready(std::move(waiting));
    co_await std::move(wait);
  }
}

// One route query of a search: being offered to the actor's priority inbox, then awaiting its reply.
struct RouteAsk {
  RelayUrl url;
  async::Sender<RouteQuery> tx;
  // Set until the inbox accepts the query; from then on the search waits for `reply` instead of
  // for room.
  std::optional<RouteQuery> to_send;
  async::OneshotReceiver<bool> reply;
  bool done = false;
};

// Asks every actor at once whether it reaches `remote`; the first that answers true ends the search.
asio::awaitable<std::optional<RelayUrl>> find_route(const std::map<RelayUrl, ActiveRelayChannels>& relays,
                                                    const EndpointId& remote) {
  // The map is read only while filling this list, before the first wait. Each ask holds its own
  // copies of the URL and the sender.
  std::vector<RouteAsk> asks;
  asks.reserve(relays.size());
  for (const auto& [url, channels] : relays) {
    auto [reply_tx, reply_rx] = async::oneshot<bool>();
    asks.push_back(RouteAsk{url, channels.priority_inbox, RouteQuery{remote, std::move(reply_tx)}, std::move(reply_rx)});
  }
  for (;;) {
    std::vector<async::detail::SelectSource*> waiting;
    for (auto& ask : asks) {
      if (ask.done) continue;
      if (ask.to_send) {
        // An accepted query falls through to the reply check in the same pass, so the wait below
        // listens for the answer and no longer for room.
        auto r = ask.tx.try_send(std::move(*ask.to_send));
        ask.to_send.reset();
        if (!r) {
          if (r.error().kind == async::TrySendErrorKind::Closed) {
            ask.done = true;  // an ended actor answers no
            continue;
          }
          ask.to_send.emplace(std::move(r.error().value));
          waiting.push_back(&ask.tx.room_source());
          continue;
        }
      }
      auto answer = ask.reply.try_recv();
      if (answer) {
        // If several actors have said yes by the same pass, the first in the map's URL order wins.
        // Returning drops the other asks together with their reply receivers.
        if (*answer) co_return ask.url;
        ask.done = true;
      } else if (answer.error() == async::TryRecvError::Closed) {
        // A reply sender dropped without an answer counts as a no, so an actor that ends in the
        // middle of a query cannot stall the search.
        ask.done = true;
      } else {
        waiting.push_back(&ask.reply.select_source());
      }
    }
    // Nothing is left to wait for: the asks all ended in a no, or the map was empty from the
    // start.
    if (waiting.empty()) co_return std::nullopt;
    auto wait = async::detail::wait_ready(std::move(waiting));
    co_await std::move(wait);
  }
}

void warn_dropped_datagrams(const RelayUrl& url) {
  KESTRUNE_WARN(kRelayActorTarget, "Dropped datagram(s): ActiveRelayActor closed.", {"url", url.debug()});
}

// The current spans with "active-relay" {url} nested inside.
platform::log::OwnedSpan active_relay_span(const RelayUrl& url) {
  // The span needs a name so that it is still open when `current()` captures the nesting; a
  // temporary would have ended before that.
  platform::log::Span span("active-relay", {{"url", url.text()}});
  return platform::log::OwnedSpan::current();
}

// Runs one handling under a fresh child of `stop`: skipped once it is cancelled, abandoned where it
// waits when it is cancelled meanwhile (nullopt either way).
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> under_child_token(
    async::CancellationToken stop, asio::awaitable<T> op) {
  // `op` has not begun yet, since an asio awaitable runs only once it is awaited. Returning here
  // discards it without running any of it.
  if (stop.is_cancelled()) co_return std::nullopt;
  // Cancelling `stop` reaches the child token as well, and that interrupts `op` at its wait.
  auto run = async::run_until_cancelled(stop.child(), std::move(op));
  co_return co_await std::move(run);
}

}  // namespace

RelayActor::RelayActor(const RelaySettings& settings, std::shared_ptr<platform::netmon::Network> network,
                       async::Sender<RelayRecvDatagram> relay_datagram_recv_queue, async::CancellationToken shutdown_token)
    : settings_(settings),
      clock_(settings.clock ? settings.clock : &async::Clock::real()),
      network_(std::move(network)),
      relay_datagram_recv_queue_(std::move(relay_datagram_recv_queue)),
      shutdown_token_(std::move(shutdown_token)) {
  // `dial_settings` dereferences the key without a check and relies on this one.
  KESTRUNE_ASSERT(settings_.secret_key.has_value(), "a relay actor needs the device's secret key");
  if (settings_.proxy_url) {
    // `parse_uri` yields a view into the settings string; storing it as a `url` makes an owned
    // copy. Parsing happens once, and later dials reuse the result.
    if (auto parsed = boost::urls::parse_uri(*settings_.proxy_url))
      proxy_url_.emplace(*parsed);
    else
      KESTRUNE_WARN(kRelayActorTarget, "the proxy URL does not parse, relays are dialled without it");
  }
}

// Called once for each actor started, so the auth token is the one the relay map holds at that
// moment. Each actor also gets a key cache of its own.
corvane_relay::client::RelayDialSettings RelayActor::dial_settings(const RelayUrl& url) const {
  corvane_relay::client::RelayDialSettings d{
      .url = url,
      .secret_key = *settings_.secret_key,
      .tls_config = settings_.tls_config.get(),
      .resolver = settings_.dns_resolver,
      .proxy_url = std::nullopt,
      .auth_token = std::nullopt,
      .prefer_ipv6 = nullptr,
      .key_cache = corvane_relay::KeyCache(kActiveRelayKeyCacheCapacity),
  };
  d.proxy_url = proxy_url_;
  if (auto config = settings_.relay_map.get(url); config && config->auth_token) d.auth_token = config->auth_token;
  // A callback instead of a value, so each call sees the current state of the flag. Without a flag
  // it answers false.
  d.prefer_ipv6 = [reported = settings_.ipv6_reported] { return reported && reported->load(); };
  return d;
}

// Returns copies of the senders, starting the actor first if the map has no entry. An entry stays
// until `prune_relays` removes it, so the senders may belong to an actor that has already ended;
// callers must be ready for a `Closed` result.
ActiveRelayChannels RelayActor::get_or_start_relay(const RelayUrl& url) {
  if (auto it = relays_by_url_.find(url); it != relays_by_url_.end()) return it->second;
  KESTRUNE_DEBUG(kRelayActorTarget, "Adding relay connection", {"url", url.debug()});

  auto [priority_tx, priority_rx] = async::channel<RouteQuery>(kPriorityInboxCapacity);
  auto [inbox_tx, inbox_rx] = async::channel<ActiveRelayMessage>(kInboxCapacity);
  auto [datagram_tx, datagram_rx] = async::channel<RelayTransmit>(kDatagramQueueCapacity);
  const RelayActorHooks* hooks = settings_.actor_hooks.get();
  auto dial = dial_settings(url);
  ConnectHook connect = hooks && hooks->connect ? hooks->connect(std::move(dial)) : relay_connect_hook(std::move(dial), *clock_);
  // The actor gets a child of the shutdown token: one cancel in `shutdown_relays` reaches all
  // actors, while cancelling one actor's token leaves the others running.
  ActiveRelaySetup setup{
      .url = url,
      .connect = std::move(connect),
      .priority_inbox = std::move(priority_rx),
      .inbox = std::move(inbox_rx),
      .datagram_queue = std::move(datagram_rx),
      .relay_datagram_recv_queue = relay_datagram_recv_queue_,
      .cancel_token = shutdown_token_.child(),
      .home_relay = settings_.my_relay,
      .metrics = settings_.metrics,
      .clock = clock_,
  };
  auto body = hooks && hooks->run ? hooks->run(std::move(setup)) : active_relay_actor_task(std::move(setup));
  // Membership in this task set makes the actor's end visible to `relay_actor_run` and lets
  // `shutdown_relays` wait for it.
  relay_tasks_.spawn(async::in_span(active_relay_span(url), std::move(body)));

  ActiveRelayChannels channels{std::move(priority_tx), std::move(inbox_tx), std::move(datagram_tx)};
  const auto home = settings_.my_relay.get();
  if (home && home->url == url) {
    // No one else holds this sender yet, so the flag is the first message in an empty inbox and
    // needs no waiting. The fan-out in `update_home_relay` reaches only actors already in the map,
    // so a new one has to be told here.
    auto sent = channels.inbox.try_send(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{true}});
    if (!sent)
      KESTRUNE_ERROR(kRelayActorTarget, std::string("Home relay not set, send to new actor failed: ") +
                                            (sent.error().kind == async::TrySendErrorKind::Full ? "no available capacity"
                                                                                               : "channel closed") +
                                            ".");
  }
  relays_by_url_.emplace(url, channels);
  log_active_relays();
  return channels;
}

void RelayActor::prune_relays() {
  for (auto it = relays_by_url_.begin(); it != relays_by_url_.end();) {
    // A closed inbox is the sign that the actor is gone. `erase` returns the next valid iterator,
    // hence no increment in that branch.
    if (it->second.inbox.is_closed())
      it = relays_by_url_.erase(it);
    else
      ++it;
  }
  // Must follow the sweep: a dead home entry still in the map would be returned as it is, and no
  // new actor would start. For a live home this is just a lookup.
  if (const auto home = settings_.my_relay.get()) (void)get_or_start_relay(home->url);
  log_active_relays();
}

void RelayActor::log_active_relays() const {
  // Returns early so that the text is not built when debug logging is off.
  if (!platform::log::enabled(platform::log::Level::Debug, kRelayActorTarget)) return;
  std::string list;
  if (!relays_by_url_.empty()) {
    // The colon appears only with names after it: an empty map logs "0 active relay conns".
    list = ":";
    for (const auto& [url, channels] : relays_by_url_) list += " relay-" + url.text();
  }
  KESTRUNE_DEBUG(kRelayActorTarget, std::to_string(relays_by_url_.size()) + " active relay conns" + list);
}

asio::awaitable<void> RelayActor::update_home_relay(std::optional<RelayUrl> preferred) {
  const std::optional<RelayStatus> current = settings_.my_relay.get();
  // Two absent values count as equal too, so a repeated report causes no metric, log line or
  // message.
  const bool equal = (!current && !preferred) || (current && preferred && current->url == *preferred);
  if (equal) co_return;
  if (!preferred) {
    settings_.my_relay.set(std::nullopt);
    co_return;
  }
  settings_.metrics->relay_home_change.inc();
  KESTRUNE_INFO(kRelayActorTarget, "home is now relay " + preferred->text() + ", was " +
                                       (current ? "Some(" + current->url.debug() + ")" : std::string("None")));
  // Set before the fan-out and before the new actor starts, because `get_or_start_relay` compares
  // against this value to decide on the home flag.
  settings_.my_relay.set(RelayStatus{*preferred, RelayState{RelayState::Kind::Connecting, nullptr}});
  // Actors already running get true or false by URL. With A and B running and the home moving from
  // A to B, A gets false and B true. If it moves to C, which has no actor, both get false and C is
  // started below with its flag set.
  std::vector<std::pair<async::Sender<ActiveRelayMessage>, std::optional<ActiveRelayMessage>>> flags;
  for (const auto& [url, channels] : relays_by_url_)
    flags.emplace_back(channels.inbox, ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{url == *preferred}});
  auto fan_out = send_each_waiting(std::move(flags));
  co_await std::move(fan_out);
  (void)get_or_start_relay(*preferred);
}

// An empty result means the item is finished with, either queued or dropped because the actor had
// ended. A `PendingSend` means the queue was full and the caller must keep the item until there is
// room.
asio::awaitable<std::optional<RelayActor::PendingSend>> RelayActor::route_transmit(RelayTransmit item) {
  RelayUrl url = item.url;
  // An actor for the item's own relay is used without asking the others. Otherwise the running
  // actors are asked first, and a new connection is started only if none of them reaches the
  // destination.
  if (!relays_by_url_.contains(url)) {
    auto search = find_route(relays_by_url_, item.remote_endpoint_id);
    if (auto found = co_await std::move(search)) url = std::move(*found);
  }
  ActiveRelayChannels channels = get_or_start_relay(url);
  auto r = channels.datagram_queue.try_send(std::move(item));
  if (r) co_return std::nullopt;
  if (r.error().kind == async::TrySendErrorKind::Closed) {
    warn_dropped_datagrams(r.error().value.url);
    co_return std::nullopt;
  }
  // The item keeps its own URL even when the search chose another relay. The stored sender fixes
  // the destination, so a retry needs no second search.
  co_return PendingSend{std::move(channels.datagram_queue), std::move(r.error().value)};
}

asio::awaitable<void> RelayActor::check_relay_connections() {
  if (!network_) {
    KESTRUNE_DEBUG(kRelayActorTarget, "no interface list to check the relay connections against");
    co_return;
  }
  // Reading the interfaces can block, so it runs off this task. The lambda holds its own reference
  // to the network, which stays valid even if this wait is abandoned.
  auto read = async::spawn_blocking([network = network_] { return network->read(); });
  auto state = co_await std::move(read);
  if (!state) {
    // An empty list would end every connection over one failed read.
    KESTRUNE_DEBUG(kRelayActorTarget, "failed to read the interfaces, relay connections not checked: " +
                                          state.error().message());
    co_return;
  }
  // Within each interface the IPv4 addresses come before the IPv6 ones, whatever order the
  // interface lists them in.
  std::vector<boost::asio::ip::address> local_ips;
  for (const auto& interface : state->interfaces) {
    for (const auto& a : interface.addresses)
      if (a.address.is_v4()) local_ips.push_back(a.address);
    for (const auto& a : interface.addresses)
      if (a.address.is_v6()) local_ips.push_back(a.address);
  }
  // Each actor receives its own copy of the address list.
  std::vector<std::pair<async::Sender<ActiveRelayMessage>, std::optional<ActiveRelayMessage>>> checks;
  for (const auto& [url, channels] : relays_by_url_)
    checks.emplace_back(channels.inbox, ActiveRelayMessage{ActiveRelayMessage::CheckConnection{local_ips}});
  auto fan_out = send_each_waiting(std::move(checks));
  co_await std::move(fan_out);
}

asio::awaitable<void> RelayActor::handle_request(RelayActorRequest request) {
  if (auto* report = std::get_if<RelayActorRequest::NetworkReport>(&request.value)) {
    std::optional<RelayUrl> preferred = std::move(report->report.preferred_relay);
    auto op = update_home_relay(std::move(preferred));
    co_await std::move(op);
    co_return;
  }
  // Request kinds other than a network report all lead to a connection check; a recheck after a
  // rebind also logs the active relays.
  auto check = check_relay_connections();
  co_await std::move(check);
  if (std::holds_alternative<RelayActorRequest::RecheckAfterRebind>(request.value)) log_active_relays();
}

asio::awaitable<void> RelayActor::shutdown_relays() {
  // One limit for all actors together, not one per actor. It starts before the cancel, so the time
  // they take to react counts.
  async::Deadline limit = async::Deadline::after(*clock_, kShutdownRelaysTimeout);
  // Needed even though the loop often ends through this very token: after a closed input channel
  // it is still uncancelled, and the actors would not know they have to stop.
  shutdown_token_.cancel();
  async::TaskSet<void> tasks = std::move(relay_tasks_);
  while (!tasks.empty()) {
    // Index 0 is a finished task, index 1 the deadline. Each finished task leads to another round
    // against the same deadline.
    std::vector<async::detail::SelectSource*> sources{&tasks.select_source(), &limit};
    auto wait = async::select_index(std::move(sources), 0, 0);
    const std::size_t winner = *co_await std::move(wait);
    if (winner == 1) {
      KESTRUNE_WARN(kRelayActorTarget, "Failed to shut down all ActiveRelayActors");
      co_return;  // dropping `tasks` aborts the rest
    }
    (void)tasks.try_join_next();
  }
  log_active_relays();
}

asio::awaitable<void> relay_actor_run(std::unique_ptr<RelayActor> actor, async::Receiver<RelayActorRequest> inbox,
                                      async::Receiver<RelayTransmit> datagrams) {
  // Holds at most one item. While it is set no further datagrams are taken, so a full relay queue
  // pushes back on the socket's send channel.
  std::optional<RelayActor::PendingSend> pending_send;
  const async::CancellationToken& stop = actor->shutdown_token();
  for (;;) {
    // The waiting item's source: its queue's room (ready too once the actor is gone).
    async::detail::SelectSource* pending_source =
        pending_send ? &pending_send->queue.room_source() : &datagrams.select_source();
    // The order is the priority: stop first, then finished tasks, requests, new datagrams and the
    // waiting item. The indexes compared below depend on it.
    std::vector<async::detail::SelectSource*> sources{&stop.select_source(), &actor->relay_tasks().select_source(),
                                                      &inbox.select_source(), &datagrams.select_source(), pending_source};
    // Bit n switches source n off. With an item waiting the mask is 8, which stops new datagrams;
    // otherwise it is 16, because slot 4 then only repeats the datagram source. One of the two is
    // thus on at a time.
    const std::uint64_t disabled = pending_send ? (1u << 3) : (1u << 4);
    auto wait = async::select_index(std::move(sources), disabled, 0);
    const std::size_t winner = *co_await std::move(wait);
    if (winner == 0) {
      KESTRUNE_DEBUG(kRelayActorTarget, "shutting down");
      break;
    }
    if (winner == 1) {
      auto outcome = actor->relay_tasks().try_join_next();
      if (outcome && !*outcome) {
        const async::JoinError& e = outcome->error();
        KESTRUNE_ERROR(kRelayActorTarget, std::string(e.is_cancelled() ? "ActiveRelayActor cancelled: "
                                                                       : "ActiveRelayActor task panicked: ") +
                                              platform::error::alternate_debug(e));
      }
      // Runs however the task ended, since a normal end leaves a stale map entry just as a failure
      // does.
      actor->prune_relays();
      continue;
    }
    if (winner == 2) {
      auto request = inbox.select_take();
      if (!request) {
        KESTRUNE_DEBUG(kRelayActorTarget, "Inbox dropped, shutting down.");
        break;
      }
      // The result can be ignored: if cancellation cut the handling short, the next turn sees the
      // stop source first.
      auto handled = under_child_token(stop, actor->handle_request(std::move(*request)));
      co_await std::move(handled);
      continue;
    }
    if (winner == 3) {
      auto item = datagrams.select_take();
      if (!item) {
        KESTRUNE_DEBUG(kRelayActorTarget, "Datagram send channel dropped, shutting down.");
        break;
      }
      auto routed = under_child_token(stop, actor->route_transmit(std::move(*item)));
      auto pending = co_await std::move(routed);
      // The outer optional is empty when cancellation cut the routing short, the inner one when
      // the item was queued or dropped. Only a full queue leaves something to keep.
      if (pending && *pending) pending_send = std::move(**pending);
      continue;
    }
    // The attempt may still come back full; the item is then put back and waits for the next sign
    // of room.
    auto r = pending_send->queue.try_send(std::move(pending_send->item));
    if (r) {
      pending_send.reset();
    } else if (r.error().kind == async::TrySendErrorKind::Closed) {
      warn_dropped_datagrams(r.error().value.url);
      pending_send.reset();
    } else {
      pending_send->item = std::move(r.error().value);
    }
  }
  // The stop token and both closed channels end here. An item still waiting for room is not sent
  // any more.
  auto shutdown = actor->shutdown_relays();
  co_await std::move(shutdown);
}

}  // namespace corvane::socket::transports::relay::actor
