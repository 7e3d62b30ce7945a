// NAT traversal of `Connection`: candidate advertisement both ways, the client's reach-out rounds
// (PUNCH_ME_NOW plus a path to each remote candidate) and the server's punches towards the client's
// candidates.

#include <algorithm>

#include "platform/quic/connection.h"
#include "platform/quic/connection_space.h"

namespace platform::quic {
namespace {

bool is_v4(const PeerAddress& a) {
  static const std::array<std::uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), a.ip.begin());
}

tl::unexpected<NatTraversalFailure> failure(NatTraversalError e, std::optional<OpenPathError> path = std::nullopt) {
  return tl::unexpected(NatTraversalFailure{e, path});
}

}  // namespace

// Both sides have to offer it: a nonzero limit here and a value in the peer's transport
// parameters. It stays false until those parameters are there, so true also means that
// `peer_params_->nat_traversal` may be dereferenced.
bool Connection::nat_traversal() const {
  return config_.nat_traversal_limit > 0 && peer_params_ && peer_params_->nat_traversal.has_value();
}

// The state is tested first, so a connection that is neither handshaking nor established reports
// ConnectionClosed even if the extension was never negotiated.
std::optional<NatTraversalFailure> Connection::nat_unusable() const {
  if (state_ != ConnectionState::Established && state_ != ConnectionState::Handshaking)
    return NatTraversalFailure{NatTraversalError::ConnectionClosed, std::nullopt};
  if (!nat_traversal()) return NatTraversalFailure{NatTraversalError::NotNegotiated, std::nullopt};
  return std::nullopt;
}

tl::expected<std::vector<PeerAddress>, NatTraversalFailure> Connection::local_candidates() const {
  if (auto e = nat_unusable()) return tl::unexpected(*e);
  return nat_.local();
}

tl::expected<void, NatTraversalFailure> Connection::add_local_candidate(const PeerAddress& address) {
  if (auto e = nat_unusable()) return tl::unexpected(*e);
  auto f = nat_.add_local(address);
  if (!f) return failure(f.error());
  // Success without a frame means there is nothing to tell the peer; the call still succeeds.
  if (*f) control_.push_back(encode_frame(**f));
  return {};
}

tl::expected<void, NatTraversalFailure> Connection::remove_local_candidate(const PeerAddress& address) {
  if (auto e = nat_unusable()) return tl::unexpected(*e);
  if (auto f = nat_.remove_local(address)) control_.push_back(encode_frame(*f));
  return {};
}

tl::expected<std::vector<PeerAddress>, NatTraversalFailure> Connection::remote_candidates() const {
  if (auto e = nat_unusable()) return tl::unexpected(*e);
  std::vector<PeerAddress> out;
  for (const auto& [seq, a] : nat_.remote()) out.push_back(a);
  return out;
}

std::optional<CandidateNotice> Connection::poll_candidate_notice() { return nat_.poll_notice(); }

tl::expected<std::vector<PeerAddress>, NatTraversalFailure> Connection::initiate_nat_traversal(Instant now) {
  if (auto e = nat_unusable()) return tl::unexpected(*e);
  if (side_ != Side::Client) return failure(NatTraversalError::NotAllowedForThisSide);
  const std::vector<PeerAddress> local = nat_.local();
  if (local.empty() || nat_.remote().empty()) return failure(NatTraversalError::NotEnoughAddresses);
  // Taken after the checks above, so a call they refuse does not start a round.
  const std::uint64_t round = nat_.start_round();
  const std::uint64_t limit = *peer_params_->nat_traversal;
  std::vector<PeerAddress> probed;
  std::optional<OpenPathError> first_error;
  bool paired = false;
  for (const auto& candidate : nat_.remote()) {
    const auto seq = candidate.first;
    const PeerAddress& remote = candidate.second;
    if (probed.size() >= limit) break;
    // The first local candidate of the same address family is used. A remote IPv4 candidate is
    // skipped when we have only IPv6 ones, as no packet could pass between the two.
    auto mine = std::find_if(local.begin(), local.end(), [&](const PeerAddress& l) { return is_v4(l) == is_v4(remote); });
    if (mine == local.end()) continue;
    // Tells the two failures after the loop apart: no pair of one family at all, or pairs for
    // which no path could be opened.
    paired = true;
    // The peer probes our candidate while we probe theirs: each side's packet opens its own NAT for
    // the other's.
    control_.push_back(encode_frame(PunchMeNowFrame{round, seq, *mine}));
    auto id = open_path(NetworkPath{remote, std::nullopt}, PathStatus::Backup, now);
    if (!id) {
      // One path that fails to open does not end the round. The first error is kept and reported
      // only if no other candidate gets a path.
      if (!first_error) first_error = id.error();
      continue;
    }
    probed.push_back(remote);
  }
  if (!paired) return failure(NatTraversalError::NotEnoughAddresses);
  if (probed.empty()) return failure(NatTraversalError::FailedToEstablishPaths, first_error);
  return probed;
}

tl::expected<void, TransportError> Connection::on_nat_frame(const Frame& frame, std::uint64_t type) {
  if (!nat_traversal())
    return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation, "NAT traversal not negotiated", type));
  if (auto* add = std::get_if<AddAddressFrame>(&frame)) {
    nat_.on_add(*add);
  } else if (auto* remove = std::get_if<RemoveAddressFrame>(&frame)) {
    nat_.on_remove(*remove);
  } else if (auto* punch = std::get_if<PunchMeNowFrame>(&frame)) {
    if (side_ == Side::Client)
      return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation, "PUNCH_ME_NOW to a client", type));
    // A newer round cancels what is left of the earlier ones; within a round only as many probes as
    // we announced.
    if (punch->round < punch_round_) return {};
    // With round 3 current, a frame of round 2 was dropped above, while one of round 4 empties the
    // queue and restarts the count.
    if (punch->round > punch_round_) {
      punch_round_ = punch->round;
      punches_.clear();
      punches_this_round_ = 0;
    }
    // The count is compared, not the queue length, because `poll_path_response` removes punches as
    // it sends them. With a limit of 2, a third frame of the round is ignored even when the first
    // two have already left the queue.
    if (punches_this_round_ >= config_.nat_traversal_limit) return {};
    ++punches_this_round_;
    punches_.push_back(punch->address);
  }
  return {};
}

}  // namespace platform::quic
