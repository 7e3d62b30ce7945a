#pragma once
// Reassembly of one stream's received data (or of one encryption level's CRYPTO data): frames may
// arrive out of order, duplicated or overlapping; the reader takes contiguous bytes from the front.
//
// Final-size rules: once a FIN or reset fixed the final size, data beyond it or a different final
// size is a FINAL_SIZE_ERROR, and so is a FIN below data already received. Memory is bounded by the
// flow-control window the caller enforces before `insert` (bytes beyond what was read are kept
// once, overlapping copies are trimmed), plus one chunk being filled in order and the spent ones
// kept for reuse (64 KiB each): two, or as many as a reader taking whole chunks gave back (at most
// kReturnedSpares).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/transport_error.h"
#include "platform/quic/wire.h"

namespace platform::quic {

class RecvStreamBuffer {
 public:
  // Errors: FINAL_SIZE_ERROR as described above.
  tl::expected<void, TransportError> insert(std::uint64_t offset, ByteSpan data, bool fin);
  // A RESET_STREAM with `final_size`. Errors: FINAL_SIZE_ERROR.
  tl::expected<void, TransportError> reset(std::uint64_t final_size);

  // Contiguous bytes available at the read offset.
  std::size_t readable() const;
  bool has_readable() const noexcept { return !chunks_.empty() && chunks_.begin()->first <= read_; }
  // At least `n` contiguous bytes wait at the read offset, or fewer but all of them up to a known
  // final size (a read now takes all that will ever come).
  bool readable_at_least(std::size_t n) const;
  // Moves up to `max` contiguous bytes into `out`; returns how many.
  std::size_t read(Bytes& out, std::size_t max);
  // Copies up to `out.size()` contiguous bytes into `out` and takes them; returns how many.
  std::size_t read_into(std::span<std::uint8_t> out);

  // Bytes taken out of the buffer for the reader to copy later, where no lock is held: bytes
  // [from, from + size) of `chunk` belong at offset `at` of the reader's buffer.
  struct Piece {
    Bytes chunk;
    std::size_t from = 0;
    std::size_t size = 0;
    std::size_t at = 0;
  };
  // read_into, but a chunk whose readable rest fits in `out` whole is moved into `pieces` instead of
  // being copied (only a chunk that fits partly is copied now): the caller copies each piece to
  // `out` before it reads `out`. Returns how many bytes were taken, pieces included.
  std::size_t read_into_deferred(std::span<std::uint8_t> out, std::vector<Piece>& pieces);
  // The chunks of copied pieces come back for reuse, up to kReturnedSpares; `pieces` ends empty.
  void give_back(std::vector<Piece>& pieces);
  static constexpr std::size_t kReturnedSpares = 24;
  std::uint64_t read_offset() const noexcept { return read_; }
  std::uint64_t highest() const noexcept { return highest_; }
  std::optional<std::uint64_t> final_size() const noexcept { return final_; }
  // Everything up to the final size has been read.
  bool finished() const noexcept { return final_ && read_ == *final_; }
  // Bytes received and held for the reader (not read yet).
  std::uint64_t held() const noexcept { return held_; }
  // The reader is gone: what is held is dropped, and later data is checked against the final-size
  // rules and then dropped too.
  void discard();

 private:
  // Disjoint, keyed by their first byte; all above read_ except the front one, which may have been
  // read partly (read_ lies inside it: a partial read moves no bytes).
  std::map<std::uint64_t, Bytes> chunks_;
  std::vector<Bytes> spare_;               // spent chunks of full capacity, empty
  std::uint64_t read_ = 0;
  std::uint64_t highest_ = 0;
  std::optional<std::uint64_t> final_;
  std::uint64_t held_ = 0;
  bool discarding_ = false;

  // The readable bytes of the front chunk (empty when none is at read_).
  ByteSpan front_bytes() const;
  // Takes `n` bytes (at most front_bytes().size()) from the front chunk; a spent chunk goes.
  void consume_front(std::size_t n);
};

}  // namespace platform::quic
