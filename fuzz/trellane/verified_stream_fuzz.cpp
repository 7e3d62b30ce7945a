// Decodes arbitrary bytes as a verified stream: the first input byte picks the requested ranges, the
// rest is the stream (any size header, any items). Decoding must end in a value or an error, never
// hand on bytes outside the stream or beyond the claimed size, and never crash on huge sizes.
#include <cstdint>
#include <cstdlib>

#include "trellane/verified_decoder.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using trellane::ChunkRangeSet;
  ChunkRangeSet ranges;
  switch (data[0] % 4) {
    case 0: ranges = ChunkRangeSet::all(); break;
    case 1: ranges = ChunkRangeSet::range(data[0] / 4, data[0] / 4 + 3); break;
    case 2: ranges = ChunkRangeSet::from(UINT64_MAX); break;
    default: ranges = ChunkRangeSet::from(data[0]); break;
  }
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  // The root of a small blob whose stream the fuzzer can find: the hash of the 3 bytes "abc".
  const auto root = platform::blake3::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  auto got = trellane::decode_ranges(stream, root, ranges, [&](std::uint64_t, std::span<const std::uint8_t> b) {
    check(b.data() >= stream.data() && b.data() + b.size() <= stream.data() + stream.size());
  });
  if (got) check(*got == 3);
  return 0;
}
