// The socket's relay transport: the three channels between the socket and its relay actor, the
// relay actor's task (aborted when the transport goes), the receive of queued relay datagrams into
// the adapter's buffer and the senders of outgoing ones.

#include "corvane/socket/transports/relay_transport.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "corvane/socket/transports/relay/actor/relay_actor.h"
#include "platform/async/join_handle.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/netmon/netlink_network.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

namespace asio = boost::asio;
namespace async = platform::async;
using platform::error::IoError;
using platform::error::IoKind;

namespace {

using relay::actor::RelayTransmit;

constexpr std::string_view kRelayTransportTarget = "corvane::socket::transports::relay";

// Runs the latest armed waker once a select source is ready. One waiter coroutine at a time, on the
// waker's executor; arming again while it waits only replaces the waker. `stop` forgets the waker and
// ends the waiter.
class SourceWaker {
 public:
  SourceWaker() = default;
  SourceWaker(const SourceWaker&) = delete;
  SourceWaker& operator=(const SourceWaker&) = delete;
  ~SourceWaker() { stop(); }

  // `keep` owns what `source` lives in, for as long as the waiter may touch it.
  void arm(const Waker& waker, std::shared_ptr<void> keep, async::detail::SelectSource& source) {
    std::uint64_t generation = 0;
    async::CancellationToken stop;
    {
      // The lock covers the waker, the armed flag, the generation and the token, because the
      // waiter may run on another thread.
      std::lock_guard lock(state_->mu);
      state_->waker = waker;
      // The waiter already running keeps its first source, and the `keep` and `source` of this
      // call are ignored. One `SourceWaker` must therefore serve one source only.
      if (state_->armed) return;
      state_->armed = true;
      // Generation and token are taken under the same lock as the flag, so a `stop` coming right
      // after this block both cancels this waiter and makes its generation stale.
      generation = state_->generation;
      stop = state_->stop;
    }
    // Outside the lock: the waiter may start (and find the source ready) at once.
    asio::co_spawn(waker.executor, wait(state_, generation, std::move(stop), std::move(keep), &source), asio::detached);
  }

  void stop() {
    async::CancellationToken old;
    {
      std::lock_guard lock(state_->mu);
      // A fresh token takes the place of the old one; otherwise a waiter armed after a stop would
      // be cancelled from the start.
      old = std::exchange(state_->stop, async::CancellationToken());
      state_->waker.reset();
      state_->armed = false;
      ++state_->generation;
    }
    old.cancel();  // outside the lock: the waiter takes it as it ends
  }

 private:
  // Kept apart from `SourceWaker` and shared with the waiter, which may still be finishing after
  // its owner has been destroyed.
  struct State {
    std::mutex mu;
    std::optional<Waker> waker;
    bool armed = false;
    std::uint64_t generation = 0;
    async::CancellationToken stop;
  };

  static asio::awaitable<void> wait(std::shared_ptr<State> state, std::uint64_t generation,
                                    async::CancellationToken stop, std::shared_ptr<void> keep,
                                    async::detail::SelectSource* source) {
    // Index 0 is the watched source, index 1 the stop token; only a win by index 0 runs the waker.
    std::vector<async::detail::SelectSource*> sources{source, &stop.select_source()};
    auto ready = async::detail::wait_ready(std::move(sources));
    const std::size_t winner = co_await std::move(ready);
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state->mu);
      // Example: a waiter starts at generation 0, `stop` raises it to 1, and a new `arm` starts a
      // second waiter at 1. The first one wakes, sees 0 against 1 and leaves, so the second one's
      // flag and waker stay untouched.
      if (state->generation != generation) co_return;  // stopped (and maybe armed anew) meanwhile
      // Cleared before the waker runs, so that a callback which arms again starts a new waiter
      // instead of only replacing the waker.
      state->armed = false;
      if (winner == 0) waker = std::exchange(state->waker, std::nullopt);
    }
    // Gives up the hold on the source's owner before the callback; `source` must not be used after
    // this.
    keep.reset();
    // Called outside the lock, as the callback may call `arm` or `stop`, which take the same
    // mutex.
    if (waker) waker->wake();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

IoError channel_closed_error() { return IoError(IoKind::ConnectionReset, "channel to actor is closed"); }

// Copies each transmit into a `RelayTransmit` and offers it to the relay actor's datagram channel
// without blocking. Once the channel has been seen closed, later sends fail at once.
class ChannelRelaySender final : public RelaySender {
 public:
  // The channel sender sits behind a shared pointer because its room source is watched by a waiter
  // that may outlive this object.
  explicit ChannelRelaySender(async::Sender<RelayTransmit> sender)
      : sender_(std::make_shared<async::Sender<RelayTransmit>>(std::move(sender))) {}

  std::string debug() const override { return "RelaySender { sender: Sender { .. } }"; }

  // Success means the channel took the datagrams, not that they were sent. An empty result means
  // the channel is full: the copy made here is dropped, and the caller has to offer the transmit
  // again after the wake.
  PollSend poll_send(const Waker* waker, const RelayUrl& url, const EndpointId& endpoint_id,
                     const Transmit& transmit) override {
    if (closed_) return PollSend(tl::unexpected(channel_closed_error()));
    Datagrams datagrams;
    datagrams.ecn = transmit.ecn.value_or(0);
    datagrams.segment_size = transmit.segment_size;
    // The caller reuses its buffer: one copy, taken now.
    datagrams.contents =
        platform::codec::SharedBytes(std::vector<std::uint8_t>(transmit.contents.begin(), transmit.contents.end()));
    auto sent = sender_->try_send(RelayTransmit{url, endpoint_id, std::move(datagrams)});
    if (sent) return PollSend(platform::error::Result<void, IoError>{});
    if (sent.error().kind == async::TrySendErrorKind::Closed) {
      closed_ = true;
      room_.stop();
      return PollSend(tl::unexpected(channel_closed_error()));
    }
    // Armed only after the failed attempt. If room appears in between, the waiter finds the source
    // ready and wakes the caller at once. Without a waker the caller gets no signal.
    if (waker) room_.arm(*waker, sender_, sender_->room_source());
    return std::nullopt;
  }

  // The clone feeds the same channel but has its own closed flag and waiter, so two senders
  // waiting for room do not replace each other's waker.
  std::unique_ptr<RelaySender> clone() const override { return std::make_unique<ChannelRelaySender>(*sender_); }

 private:
  std::shared_ptr<async::Sender<RelayTransmit>> sender_;
  bool closed_ = false;
  SourceWaker room_;
};

// Socket side of the relay channels: it unpacks queued relay datagrams into the caller's buffer,
// creates senders for outgoing ones and owns the actor's task. An item too large for one receive
// stays in `pending_item_` and is handed out in parts.
class ChannelRelayTransport final : public RelayTransport {
 public:
  ChannelRelayTransport(async::Receiver<RelayRecvDatagram> recv_queue, async::Sender<RelayTransmit> send_channel,
                        RelayActorSender actor_sender, async::JoinHandle<void> actor, HomeRelayWatch my_relay,
                        EndpointId my_endpoint_id)
      : relay_datagram_recv_queue_(std::make_shared<async::Receiver<RelayRecvDatagram>>(std::move(recv_queue))),
        relay_datagram_send_channel_(std::move(send_channel)),
        actor_sender_(std::move(actor_sender)),
        actor_handle_(std::move(actor)),
        my_relay_(std::move(my_relay)),
        my_endpoint_id_(my_endpoint_id) {}

  // Ends the waiter before any member is destroyed. The queue may live slightly longer through the
  // waiter's own reference.
  ~ChannelRelayTransport() override { readable_.stop(); }

  std::string debug() const override {
    return platform::text::DebugStruct("RelayTransport").field("my_endpoint_id", my_endpoint_id_.short_text()).finish();
  }
  EndpointId my_endpoint_id() const override { return my_endpoint_id_; }
  HomeRelayWatch my_relay() const override { return my_relay_; }

  // An empty optional means nothing is queued, and 1 means the buffer was filled. The value 0
  // means an item was used up without data, so the caller should poll again at once. A closed
  // queue gives an error.
  PollRecv try_recv(std::span<std::uint8_t> buffer, RecvMeta& meta, RecvInfo& info) override {
    // The rest of a split item goes out before the queue is read again, which keeps the order of
    // arrival.
    if (!pending_item_) {
      auto next = relay_datagram_recv_queue_->try_recv();
      if (!next) {
        if (next.error() == async::TryRecvError::Empty) return std::optional<std::size_t>();
        KESTRUNE_ERROR(kRelayTransportTarget, "relay_recv_channel closed");
        closed_reported_ = true;
        return tl::unexpected(IoError(IoKind::NotConnected, "connection closed"));
      }
      pending_item_ = std::move(*next);
    }
    RelayRecvDatagram& item = *pending_item_;
    const platform::codec::SharedBytes& contents = item.datagrams.contents;
    const std::size_t buffer_len = buffer.size();
    const std::size_t total = contents.size();
    if (total == 0) {  // nothing to hand on: used up
      pending_item_.reset();
      return std::optional<std::size_t>(0);
    }
    // A segment size of 0 cannot be split by: the contents are one datagram.
    const std::optional<std::size_t> segment =
        item.datagrams.segment_size && *item.datagrams.segment_size != 0
            ? std::optional<std::size_t>(*item.datagrams.segment_size)
            : std::nullopt;
    std::size_t taken = total;
    std::size_t stride = total;
    bool fits = true;
    if (!segment) {
      fits = total <= buffer_len;
    } else {
      // Only whole segments are copied. With segments of 1200, 5000 bytes and a buffer of 3000,
      // `whole` is 2, so 2400 bytes go out with stride 1200. The next call takes 2400 of the
      // remaining 2600, and the last one the final 200.
      const std::size_t whole = buffer_len / *segment;
      if (whole == 0) {
        fits = false;
      } else {
        taken = std::min(total, whole * *segment);
        // The stride is the segment size only when more than one segment was taken; a single
        // datagram reports its own length.
        stride = whole > 1 && taken > *segment ? *segment : taken;
      }
    }
    if (!fits) {
      KESTRUNE_WARN(kRelayTransportTarget, "dropping received datagram: the receive buffer is too small",
                    {"buffer_len", std::to_string(buffer_len)}, {"datagram_len", std::to_string(total)},
                    {"segment_size", platform::text::debug_option(
                                         segment ? std::optional<std::string>(std::to_string(*segment)) : std::nullopt)});
      pending_item_.reset();
      return std::optional<std::size_t>(0);  // the adapter polls again: the next item is not missed
    }
    // `taken` is at most the buffer length here: the total was checked against it, or it is capped
    // at the whole segments that fit.
    std::memcpy(buffer.data(), contents.data(), taken);
    meta = RecvMeta{};
    meta.len = taken;
    meta.stride = stride;
    info.remote = PathAddr::relay(item.url, item.src);
    info.local.reset();
    if (taken == total) {
      // `item` and `contents` refer into `pending_item_`, so the reset has to come after the copy
      // and after `info` has been filled.
      pending_item_.reset();
    } else {
      // Reached only with a segment size, since unsegmented contents are taken whole or dropped.
      // The cut falls on a segment boundary, so the rest splits the same way.
      item.datagrams.contents = contents.slice_from(taken);
      // A rest of at most one segment is a single datagram. If the size stayed set, a rest of 200
      // with segments of 1200 would be dropped by a buffer of 1000 that has room for it.
      if (item.datagrams.contents.size() <= *segment) item.datagrams.segment_size.reset();
    }
    return std::optional<std::size_t>(1);
  }

  void notify_readable(const Waker& waker) override {
    // Once the caller has seen the end, nothing can come any more: waking it again would only spin.
    if (closed_reported_) return;
    // With a rest in hand the caller can read at once, while the queue may be empty and give no
    // signal. Posting runs the wake later on its executor, not inside this call.
    if (pending_item_) {
      asio::post(waker.executor, waker.wake);
      return;
    }
    readable_.arm(waker, relay_datagram_recv_queue_, relay_datagram_recv_queue_->select_source());
  }
  void stop_notifications() override { readable_.stop(); }

  std::unique_ptr<RelaySender> create_sender() const override {
    return std::make_unique<ChannelRelaySender>(relay_datagram_send_channel_);
  }
  RelayActorSender actor_sender() const override { return actor_sender_; }

 private:
  // Shared with the waiter of `readable_`, which watches the select source inside it.
  std::shared_ptr<async::Receiver<RelayRecvDatagram>> relay_datagram_recv_queue_;
  async::Sender<RelayTransmit> relay_datagram_send_channel_;
  std::optional<RelayRecvDatagram> pending_item_;
  bool closed_reported_ = false;
  RelayActorSender actor_sender_;
  // Declared after the channel ends and so destroyed before them: the task is aborted before this
  // side's queue and senders go away.
  async::AbortOnDropHandle<void> actor_handle_;
  HomeRelayWatch my_relay_;
  EndpointId my_endpoint_id_;
  SourceWaker readable_;
};

}  // namespace

std::unique_ptr<RelayTransport> RelayTransport::create(const RelaySettings& settings, async::CancellationToken token) {
  KESTRUNE_ASSERT(settings.secret_key.has_value(), "a relay transport needs the device's secret key");
  const EndpointId my_endpoint_id = settings.secret_key->public_key();
  // A child token, so the caller's cancel stops this relay actor, while a cancel by the actor
  // during its own shutdown stays local.
  async::CancellationToken shutdown = token.child();
  // Outgoing datagrams and requests flow to the actor, received datagrams flow back. All three
  // channels are bounded.
  auto [send_tx, send_rx] = async::channel<RelayTransmit>(relay::actor::kRelayDatagramSendCapacity);
  auto [recv_tx, recv_rx] = async::channel<RelayRecvDatagram>(relay::actor::kRelayDatagramRecvCapacity);
  auto [actor_tx, actor_rx] = async::channel<RelayActorMessage>(relay::actor::kRelayActorInboxCapacity);

  std::shared_ptr<platform::netmon::Network> network = settings.network;
  if (!network) {
    // Opened here, so its dumps read this thread's network namespace.
    auto opened = platform::netmon::NetlinkNetwork::open({.receive_buffer = 0, .notifications = false});
    // A failure here does not stop the transport: `network` stays null, and the actor's connection
    // checks then do nothing.
    if (opened)
      network = std::move(*opened);
    else
      KESTRUNE_WARN(kRelayTransportTarget, "cannot read the host's interfaces, relay connections will not be checked: " +
                                               opened.error().message());
  }
  // The actor takes over the sending end of the receive queue. Once it and the relay tasks holding
  // copies are gone, `try_recv` sees the queue closed.
  auto actor = std::make_unique<relay::actor::RelayActor>(settings, std::move(network), std::move(recv_tx), shutdown);

  // The span is captured inside the block while `s` is open and then moved into the task, so the
  // actor's log lines carry it after this function has returned.
  platform::log::OwnedSpan span;
  {
    platform::log::Span s("relay-actor");
    span = platform::log::OwnedSpan::current();
  }
  // The receiving ends move into the task, so when it ends, requests and outgoing datagrams meet
  // closed channels.
  auto task = async::spawn(async::in_span(
      std::move(span), relay::actor::relay_actor_run(std::move(actor), std::move(actor_rx), std::move(send_rx))));
  return std::make_unique<ChannelRelayTransport>(std::move(recv_rx), std::move(send_tx), std::move(actor_tx),
                                                 std::move(task), settings.my_relay, my_endpoint_id);
}

}  // namespace corvane::socket::transports
