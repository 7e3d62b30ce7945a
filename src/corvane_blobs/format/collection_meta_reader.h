#pragma once
// `CollectionMetaReader`: the decoder of a collection's metadata blob (docs/formats/collection.md)
// that takes the blob in pieces and hands out one name at a time, so a reader of a collection whose
// size a sender chose holds a window and one name, never the whole blob or all its names.
//
// Sans-I/O: the caller feeds the blob's bytes in order with `push` (any piece sizes; `kWindow` is the
// size a caller reading from a store should ask for), and calls `next` to learn what comes next:
//   NeedMore  feed the next piece (the bytes from `fed()` on) and call `next` again;
//   Name      `name()` holds the next name until the next call;
//   End       every name was given; bytes after the last name are ignored.
// The reader keeps the bytes fed but not yet decoded, at most one piece plus one unfinished name.
//
// Errors of `next` (the reader stays failed): "invalid collection metadata" with the compact
// encoding's DecodeError as cause: UnexpectedEnd (a blob shorter than the 13 header bytes, a count of
// names that cannot fit in what remains, a name or length cut by the blob's end), VarintOverflow,
// InvalidUtf8; and, when a limit is set, an IoError of kind InvalidInput with the system's own text
// "File name too long" for a name longer than the limit, raised as soon as its length is read.
//
// `Collection::from_blobs` decodes with this reader over the whole blob as one piece.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvane_blobs::format {

class CollectionMetaReader {
 public:
  static constexpr std::size_t kWindow = 16 * 1024;
  // The longest name a Linux path can hold: what a receive limits names to.
  static constexpr std::size_t kMaxPathName = 4096;

  enum class Step { NeedMore, Name, End };

  // `total_size`: the blob's size in bytes. `max_name`: the longest name accepted, none for no limit.
  explicit CollectionMetaReader(std::uint64_t total_size, std::optional<std::size_t> max_name = std::nullopt);

  // The next bytes of the blob (in order; nothing beyond `total_size` in all).
  void push(std::span<const std::uint8_t> bytes);
  // Bytes fed so far: the offset of the next piece.
  std::uint64_t fed() const noexcept { return fed_; }
  // How many bytes the next piece should hold: `kWindow`, or what remains of the blob.
  std::size_t next_piece_size() const noexcept;

  platform::error::Result<Step> next();

  // The count of names, once the header and the count were decoded.
  std::optional<std::uint64_t> count() const noexcept { return count_; }
  // Valid after `next` returned Name, until the next call.
  const std::string& name() const noexcept { return name_; }

  // The most bytes the reader's buffer ever held (capacity), for memory checks.
  std::size_t peak_buffer() const noexcept { return peak_; }

 private:
  platform::error::Result<Step> fail(platform::error::Error e);

  std::uint64_t total_;
  std::optional<std::size_t> max_name_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;       // first undecoded byte in buf_
  std::uint64_t fed_ = 0;     // bytes pushed
  std::uint64_t decoded_ = 0; // bytes of the blob decoded (blob offset of buf_[pos_])
  enum class State { Header, Count, Names, Done, Failed } state_ = State::Header;
  std::optional<std::uint64_t> count_;
  std::uint64_t given_ = 0;
  std::string name_;
  std::size_t peak_ = 0;
  std::optional<platform::error::Error> error_;
};

}  // namespace corvane_blobs::format
