#pragma once
// What the store knows about one blob, and the byte form in which the metadata table "blobs-0" keeps it.
//
// Inside the store the two `Inline` locations carry their bytes; the stored form carries only the
// variant index (the bytes live in the inline tables). Stored numbers are varints: 7-bit groups, least
// significant first, high bit set on every byte but the last, always written in the shortest form.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvane_blobs/format/hash_and_format.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Data in table "inline-data-0". `bytes` is null in a decoded state.
struct InlineData {
  SharedBytes bytes;
};
// Data in the store's own ".data" file.
struct OwnedData {
  std::uint64_t size = 0;
};
// Data in files outside the store. Paths are UTF-8 text (a path that is not is refused before storing).
struct ExternalData {
  std::vector<std::string> paths;
  std::uint64_t size = 0;
};
using DataLocation = std::variant<InlineData, OwnedData, ExternalData>;

struct InlineOutboard {
  SharedBytes bytes;
};
struct OwnedOutboard {};
struct NotNeededOutboard {};
using OutboardLocation = std::variant<InlineOutboard, OwnedOutboard, NotNeededOutboard>;

// An encoded entry state: up to 128 bytes stay inside the object; only longer ones (outside data with
// long paths) use the heap.
class EncodedEntryState {
 public:
  static constexpr std::size_t kInline = 128;
  void push_back(std::uint8_t b) { append(std::span(&b, 1)); }
  void append(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const noexcept {
    return heap_.empty() ? std::span<const std::uint8_t>(inline_.data(), len_) : std::span<const std::uint8_t>(heap_);
  }
  std::vector<std::uint8_t> to_vector() const { return {bytes().begin(), bytes().end()}; }
  bool on_heap() const noexcept { return !heap_.empty(); }

 private:
  std::array<std::uint8_t, kInline> inline_{};
  std::size_t len_ = 0;
  std::vector<std::uint8_t> heap_;
};

struct EntryState {
  struct Complete {
    DataLocation data_location;
    OutboardLocation outboard_location;
  };
  struct Partial {
    std::optional<std::uint64_t> size;
  };
  std::variant<Complete, Partial> value;

  static EntryState complete(DataLocation data, OutboardLocation outboard) {
    return EntryState{Complete{std::move(data), std::move(outboard)}};
  }
  static EntryState partial(std::optional<std::uint64_t> size) { return EntryState{Partial{size}}; }

  bool is_complete() const noexcept { return std::holds_alternative<Complete>(value); }
  const Complete* as_complete() const noexcept { return std::get_if<Complete>(&value); }
  const Partial* as_partial() const noexcept { return std::get_if<Partial>(&value); }

  // Refuses a state that cannot be recorded faithfully: an external path that is not valid UTF-8
  // (kind invalid input, naming the path in escaped form). Callers check before a state is recorded.
  platform::error::Result<void, platform::error::IoError> check_storable() const;

  // The stored form; fails only as `check_storable` does.
  platform::error::Result<EncodedEntryState, platform::error::IoError> to_bytes() const;

  // Reads the stored form; bytes after the last field are ignored. Truncated input, an over-long or
  // overflowing varint, an unknown variant index or option byte, or a path that is not UTF-8 fail with
  // kind invalid data: the database is damaged.
  static platform::error::Result<EntryState, platform::error::IoError> from_bytes(std::span<const std::uint8_t> bytes);

  // "Partial { size: Some(1000) }", "Complete { data: Owned(20000), outboard: Owned }", ...
  std::string describe() const;
};

// The 33-byte stored value of table "tags-0": the hash, then the format byte.
std::array<std::uint8_t, 33> hash_and_format_to_stored(const format::HashAndFormat& value);
// Anything but 33 bytes ending in a known format byte is damage (kind invalid data).
platform::error::Result<format::HashAndFormat, platform::error::IoError> hash_and_format_from_stored(
    std::span<const std::uint8_t> bytes);

// Rust-like debug rendering of one text: quoted, with \" \\ \n \r \t \0 and \u{..} for other controls
// and for bytes that are not UTF-8 (shown as \x..).
std::string debug_quoted(std::string_view text);

}  // namespace corvane_blobs::store::fs
