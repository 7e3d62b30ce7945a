#pragma once
// The requests of a two-connection fetch of one blob, and the rate its report shows.
//
// Each request asks for ranges of the blob itself (child 0) and nothing of any child:
//   size probe  the last chunk, whatever the size (a lone start at chunk 2^64 - 1), which proves it;
//   half A      bytes [0, size / 2) as chunks [0, ceil(half / 1024)), nothing for sizes 0 and 1;
//   half B      bytes from size / 2 to the end, as chunks from floor(half / 1024) on, open.
// When size / 2 is not a multiple of 1024, the chunk holding that byte is in both halves.

#include <cstdint>

#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"

namespace core::turbo {

struct Stripes {
  corvane_blobs::protocol::GetRequest half_a;
  corvane_blobs::protocol::GetRequest half_b;
};

corvane_blobs::protocol::GetRequest size_probe_request(const corvane_blobs::format::Hash& hash);
// `size`: the blob's size as the store knows it after the probe.
Stripes stripe_requests(const corvane_blobs::format::Hash& hash, std::uint64_t size);

// Bytes a second: `size / seconds` truncated; 0 when `seconds` is not above 0 (or the quotient is not
// a number), 2^64 - 1 when the quotient does not fit.
std::uint64_t transfer_rate(std::uint64_t size, double seconds);

}  // namespace core::turbo
