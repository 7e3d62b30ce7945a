// Reads arbitrary bytes as one blob answer (size header, then items) with the item-by-item reader,
// fed in pieces of the size the fuzzer picks, and checks it against the whole-buffer decoder: both
// accept the same bytes with the same verified data, or both refuse them (the same mismatch where the
// refusal is a hash mismatch). Nothing may crash, allocate by the claimed size or read past the blob.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_blobs/get/response_decoder.h"
#include "trellane/verified_decoder.h"

namespace {

namespace asio = boost::asio;
using corvane_blobs::get::DecodeErrorKind;
using trellane::ChunkRangeSet;

void check(bool ok) {
  if (!ok) std::abort();
}

class PieceSource final : public corvane_blobs::util::ByteSource {
 public:
  PieceSource(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  asio::awaitable<corvane_blobs::util::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

struct Outcome {
  bool ok = false;
  std::optional<corvane_blobs::get::DecodeError> error;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> leaves;
};

asio::awaitable<void> read_answer(std::span<const std::uint8_t> stream, const trellane::Hash& root,
                                  const ChunkRangeSet& ranges, std::size_t piece, Outcome& out) {
  PieceSource source(stream, piece);
  std::array<std::uint8_t, 8> header{};
  auto read = corvane_blobs::util::recv_stream_read_exact(source, header);
  if (!co_await std::move(read)) co_return;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{header[i]} << (8 * i);
  corvane_blobs::get::ResponseDecoder decoder(root, ranges, size, source);
  corvane_blobs::get::RequestCounters counters;
  std::uint64_t payload = 0;
  for (;;) {
    auto op = corvane_blobs::get::decode_blob_response(decoder, counters);
    auto step = co_await std::move(op);
    if (!step) {
      out.error = std::move(step.error());
      co_return;
    }
    if (std::holds_alternative<corvane_blobs::get::DecodedEnd>(*step)) break;
    if (auto* leaf = std::get_if<corvane_blobs::get::DecodedLeaf>(&*step)) {
      check(leaf->data.size() <= 16384);
      payload += leaf->data.size();
      const auto bytes = leaf->data.span();
      out.leaves.emplace_back(leaf->offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  check(counters.payload_bytes_read == payload);
  check(8 + counters.payload_bytes_read + counters.other_bytes_read == source.consumed());
  out.ok = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ChunkRangeSet ranges;
  switch (data[0] % 4) {
    case 0: ranges = ChunkRangeSet::all(); break;
    case 1: ranges = ChunkRangeSet::range(data[0] / 4, data[0] / 4 + 3); break;
    case 2: ranges = ChunkRangeSet::from(UINT64_MAX); break;
    default: ranges = ChunkRangeSet::from(data[0]); break;
  }
  const std::size_t piece = 1 + (data[0] >> 5) * 97;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  // The root of a small blob whose answer the fuzzer can find: the hash of the 3 bytes "abc".
  const auto root = platform::blake3::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));

  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> whole;
  auto w = trellane::decode_ranges(stream, root, ranges, [&](std::uint64_t offset, std::span<const std::uint8_t> b) {
    whole.emplace_back(offset, std::vector<std::uint8_t>(b.begin(), b.end()));
  });

  Outcome got;
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, read_answer(stream, root, ranges, piece, got), [&](std::exception_ptr e) { failure = e; });
  io.run();
  check(!failure);

  check(got.ok == w.has_value());
  if (got.ok) {
    check(got.leaves == whole);
  } else if (got.error && (got.error->kind() == DecodeErrorKind::LeafHashMismatch ||
                           got.error->kind() == DecodeErrorKind::ParentHashMismatch)) {
    const auto expected = corvane_blobs::get::DecodeError::from_tree(w.error());
    check(got.error->kind() == expected.kind() && got.error->value() == expected.value());
  }
  return 0;
}
