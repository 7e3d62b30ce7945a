/*
 * Keeps two tables of candidate addresses keyed by sequence number, ours and the peer's, and a
 * queue of notices about changes to the peer's. Adding or removing one of ours returns the frame
 * for the caller to send; a frame from the peer updates its table and reports the change through
 * the queue, which poll_notice drains. Both tables share one limit value, so a default-constructed
 * object, with limit 0, takes no candidates.
 */
#include "platform/quic/nat_traversal.h"

#include <algorithm>

namespace platform::quic {

std::string_view to_string(NatTraversalError e) {
  switch (e) {
    case NatTraversalError::TooManyAddresses: return "too many addresses";
    case NatTraversalError::NotAllowedForThisSide: return "not allowed for this side of the connection";
    case NatTraversalError::NotNegotiated: return "NAT traversal not negotiated";
    case NatTraversalError::NotEnoughAddresses: return "not enough addresses";
    case NatTraversalError::FailedToEstablishPaths: return "failed to establish paths";
    case NatTraversalError::ConnectionClosed: return "connection closed";
  }
  return "unknown";
}

std::vector<PeerAddress> NatCandidates::local() const {
  std::vector<PeerAddress> out;
  for (const auto& [seq, a] : local_) out.push_back(a);
  return out;
}

tl::expected<std::optional<AddAddressFrame>, NatTraversalError> NatCandidates::add_local(const PeerAddress& a) {
  for (const auto& [seq, have] : local_)
    if (have == a) return std::optional<AddAddressFrame>{};
  // Tested after the duplicate search, so advertising a known address again succeeds with no frame
  // even when the table is full.
  if (local_.size() >= limit_) return tl::unexpected(NatTraversalError::TooManyAddresses);
  const std::uint64_t seq = next_local_sequence_++;
  local_.emplace(seq, a);
  return std::optional<AddAddressFrame>(AddAddressFrame{seq, a});
}

std::optional<RemoveAddressFrame> NatCandidates::remove_local(const PeerAddress& a) {
  for (auto it = local_.begin(); it != local_.end(); ++it) {
    if (!(it->second == a)) continue;
    RemoveAddressFrame f{it->first};
    local_.erase(it);
    return f;
  }
  return std::nullopt;
}

void NatCandidates::on_add(const AddAddressFrame& f) {
  auto it = remote_.find(f.sequence);
  if (it != remote_.end()) {
    if (it->second == f.address) return;  // a retransmission
    // A known number with a new address replaces the entry, so it is exempt from the limit and
    // reads as Removed, then Added.
    notice(CandidateNotice{CandidateNotice::Kind::Removed, it->second, 0});
    it->second = f.address;
  } else {
    if (remote_.size() >= limit_) return;
    remote_.emplace(f.sequence, f.address);
  }
  notice(CandidateNotice{CandidateNotice::Kind::Added, f.address, 0});
}

void NatCandidates::on_remove(const RemoveAddressFrame& f) {
  auto it = remote_.find(f.sequence);
  if (it == remote_.end()) return;
  const PeerAddress gone = it->second;
  remote_.erase(it);
  notice(CandidateNotice{CandidateNotice::Kind::Removed, gone, 0});
}

void NatCandidates::notice(CandidateNotice n) {
  if (notices_.size() == kNoticeCapacity) {
    notices_.pop_front();
    ++missed_;
  }
  notices_.push_back(n);
}

std::optional<CandidateNotice> NatCandidates::poll_notice() {
  // The count is reset as it is reported: after 66 unpolled notices, one Lagged notice with 2
  // comes first, then the 64 kept.
  if (missed_ > 0) {
    CandidateNotice lag;
    lag.kind = CandidateNotice::Kind::Lagged;
    lag.missed = std::exchange(missed_, 0);
    return lag;
  }
  if (notices_.empty()) return std::nullopt;
  CandidateNotice n = notices_.front();
  notices_.pop_front();
  return n;
}

}  // namespace platform::quic
