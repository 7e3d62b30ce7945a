/*
 * Feeds a socket's receive path from queues that a test fills, and captures what its send path
 * hands over. Both kinds of transport pop one step per receive and pass it to a shared function,
 * which turns it into a poll result, buffer contents and metadata. Senders take their fixed
 * outcome from the transport and share its send log with their clones, so the records stay
 * readable wherever a sender ends up. One poll log can serve several transports, and the order of
 * names in it is then the order of polling. The logs have mutexes but the scripts do not, so a
 * script must not be refilled while another thread receives.
 */
#pragma once
// Scripted relay and custom transports for the socket's tests: each receive takes the next scripted
// outcome (pending once the script is empty) and records the transport's name in a shared poll log;
// each sender answers with a fixed outcome and records what it was given.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "corvane/secret_key.h"
#include "corvane/socket/transports/custom_transport.h"
#include "corvane/socket/transports/relay_transport.h"

namespace corvane::socket::testing {

namespace tr = corvane::socket::transports;

// One scripted receive outcome.
struct Pending {};
// Ends the receive with an error of kind Other that carries this message.
struct Fail {
  std::string message = "scripted failure";
};
// Ready with a count of zero, which differs from Pending, where there is no count at all.
struct ReadyEmpty {};
// A datagram: its bytes, the stride to report (0 allowed), the source and (custom) local address.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  // Reported as given and never checked against the bytes: 3000 bytes with stride 1200 give len
  // 3000 and stride 1200.
  std::size_t stride = 0;
  tr::PathAddr remote;
  std::optional<CustomAddr> local;
};
using RecvStep = std::variant<Pending, Fail, ReadyEmpty, Datagram>;

struct PollLog {
  std::mutex mu;
  std::vector<std::string> polled;
  // Empties the log under the same lock, so the next call returns only the polls made since this
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(polled, {});
  }
};

enum class SendOutcome { Sent, Pending, Closed };

struct SentItem {
  std::string path;  // the destination as the sender saw it
  std::size_t len = 0;
};

// There is no draining method here: a reader locks mu itself while senders may still be running.
struct SendLog {
  std::mutex mu;
  std::vector<SentItem> items;
};

// The result has two layers: an error, or an optional count whose empty state means pending. Only
// a Datagram step touches the buffer, meta and info; the other steps leave them as the caller
// passed them.
inline tr::PollRecv play(const RecvStep& step, std::span<std::uint8_t> buffer, tr::RecvMeta& meta, tr::RecvInfo& info) {
  if (std::holds_alternative<Pending>(step)) return std::optional<std::size_t>();
  if (const auto* f = std::get_if<Fail>(&step))
    return tl::unexpected(platform::error::IoError(platform::error::IoKind::Other, f->message));
  if (std::holds_alternative<ReadyEmpty>(step)) return std::optional<std::size_t>(0);
  const auto& d = std::get<Datagram>(step);
  // The buffer must be at least as long as the scripted bytes, since the copy is bounded by the
  // source alone.
  std::copy(d.bytes.begin(), d.bytes.end(), buffer.begin());
  // Resetting first keeps fields of an earlier receive from showing through.
  meta = tr::RecvMeta{};
  meta.len = d.bytes.size();
  meta.stride = d.stride;
  info.remote = d.remote;
  info.local = d.local;
  // Counts filled metadata entries, not bytes: a datagram of 1200 bytes returns 1 and has its
  // length in meta.len.
  return std::optional<std::size_t>(1);
}

class ScriptedRelaySender final : public tr::RelaySender {
 public:
  ScriptedRelaySender(SendOutcome outcome, std::shared_ptr<SendLog> log) : outcome_(outcome), log_(std::move(log)) {}
  tr::PollSend poll_send(const tr::Waker*, const RelayUrl& url, const EndpointId& id, const tr::Transmit& t) override {
    // The waker is ignored, so a pending send is never woken, and a repeated poll gives the same
    // answer. Nothing is logged, as only Sent reaches the log.
    if (outcome_ == SendOutcome::Pending) return std::nullopt;
    if (outcome_ == SendOutcome::Closed)
      return tr::PollSend(tl::unexpected(
          platform::error::IoError(platform::error::IoKind::ConnectionReset, "channel to actor is closed")));
    std::lock_guard lock(log_->mu);
    log_->items.push_back({url.text() + " " + id.short_text(), t.contents.size()});
    // The outer optional being set means ready; the result inside it is the success.
    return tr::PollSend(platform::error::Result<void, platform::error::IoError>{});
  }
  std::unique_ptr<tr::RelaySender> clone() const override { return std::make_unique<ScriptedRelaySender>(outcome_, log_); }

 private:
  SendOutcome outcome_;
  std::shared_ptr<SendLog> log_;
};

class ScriptedRelayTransport final : public tr::RelayTransport {
 public:
  ScriptedRelayTransport(std::string name, std::shared_ptr<PollLog> polls, SendOutcome send = SendOutcome::Sent)
      : name_(std::move(name)), polls_(std::move(polls)), send_(send) {}

  std::deque<RecvStep> script;
  std::shared_ptr<SendLog> sends = std::make_shared<SendLog>();
  tr::HomeRelayWatch home;
  // Generated for each transport, so two of them have different ids unless a test assigns one.
  EndpointId id = SecretKey::generate().public_key();
  // Both ends live here so that a test can read what was sent through actor_sender(). The channel
  // holds 8 messages until the receiver takes some.
  std::pair<tr::RelayActorSender, platform::async::Receiver<tr::RelayActorMessage>> inbox =
      platform::async::channel<tr::RelayActorMessage>(8);

  std::string debug() const override { return "ScriptedRelayTransport(" + name_ + ")"; }
  EndpointId my_endpoint_id() const override { return id; }
  tr::HomeRelayWatch my_relay() const override { return home; }
  tr::PollRecv try_recv(std::span<std::uint8_t> buffer, tr::RecvMeta& meta, tr::RecvInfo& info) override {
    {
      std::lock_guard lock(polls_->mu);
      // Logged before the script is looked at, so a poll that finds it empty is recorded too.
      polls_->polled.push_back(name_);
    }
    if (script.empty()) return std::optional<std::size_t>();
    RecvStep step = std::move(script.front());
    script.pop_front();
    return play(step, buffer, meta, info);
  }
  // The waker is dropped, so adding steps to the script wakes no one; the test has to cause the
  // next poll itself.
  void notify_readable(const tr::Waker&) override {}
  void stop_notifications() override {}
  std::unique_ptr<tr::RelaySender> create_sender() const override {
    return std::make_unique<ScriptedRelaySender>(send_, sends);
  }
  tr::RelayActorSender actor_sender() const override { return inbox.first; }

 private:
  std::string name_;
  std::shared_ptr<PollLog> polls_;
  SendOutcome send_;
};

class ScriptedCustomSender final : public tr::CustomSender {
 public:
  ScriptedCustomSender(std::uint64_t accepts_id, SendOutcome outcome, std::shared_ptr<SendLog> log)
      : accepts_id_(accepts_id), outcome_(outcome), log_(std::move(log)) {}
  // Compares the id alone and ignores the rest of the address. poll_send does not repeat the
  // check, so callers must ask here first.
  bool is_valid_send_addr(const CustomAddr& addr) const override { return addr.id == accepts_id_; }
  tr::PollSend poll_send(const tr::Waker*, const CustomAddr& dst, const std::optional<CustomAddr>& local,
                         const tr::Transmit& t) override {
    if (outcome_ == SendOutcome::Pending) return std::nullopt;
    if (outcome_ == SendOutcome::Closed)
      return tr::PollSend(tl::unexpected(platform::error::IoError(platform::error::IoKind::NotConnected, "custom closed")));
    std::lock_guard lock(log_->mu);
    // With a local address the path reads "local->destination", otherwise just the destination.
    log_->items.push_back({(local ? local->display() + "->" : std::string()) + dst.display(), t.contents.size()});
    return tr::PollSend(platform::error::Result<void, platform::error::IoError>{});
  }
  std::unique_ptr<tr::CustomSender> clone() const override {
    return std::make_unique<ScriptedCustomSender>(accepts_id_, outcome_, log_);
  }

 private:
  std::uint64_t accepts_id_;
  SendOutcome outcome_;
  std::shared_ptr<SendLog> log_;
};

class ScriptedCustomTransport final : public tr::CustomTransport {
 public:
  ScriptedCustomTransport(std::string name, std::shared_ptr<PollLog> polls, CustomAddr local,
                          SendOutcome send = SendOutcome::Sent, std::size_t max_segments = 64)
      : name_(std::move(name)), polls_(std::move(polls)), local_(std::move(local)), send_(send), max_segments_(max_segments) {}

  std::deque<RecvStep> script;
  std::shared_ptr<SendLog> sends = std::make_shared<SendLog>();

  std::string debug() const override { return "ScriptedCustomTransport(" + name_ + ")"; }
  platform::async::Watcher<CustomAddr> local_addr_watch() const override { return local_.watch(); }
  std::unique_ptr<tr::CustomSender> create_sender() const override {
    // The sender accepts the id of the transport's own local address: with local id 7, a
    // destination with id 7 is valid and one with id 8 is not.
    return std::make_unique<ScriptedCustomSender>(local_.get().id, send_, sends);
  }
  tr::PollRecv try_recv(std::span<std::uint8_t> buffer, tr::RecvMeta& meta, tr::RecvInfo& info) override {
    {
      std::lock_guard lock(polls_->mu);
      polls_->polled.push_back(name_);
    }
    if (script.empty()) return std::optional<std::size_t>();
    RecvStep step = std::move(script.front());
    script.pop_front();
    return play(step, buffer, meta, info);
  }
  void notify_readable(const tr::Waker&) override {}
  void stop_notifications() override {}
  // Only reported to the caller; the scripted sender does not enforce it.
  std::size_t max_transmit_segments() const override { return max_segments_; }

 private:
  std::string name_;
  std::shared_ptr<PollLog> polls_;
  platform::async::Watchable<CustomAddr> local_;
  SendOutcome send_;
  std::size_t max_segments_;
};

}  // namespace corvane::socket::testing
