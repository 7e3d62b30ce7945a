#pragma once
// A bitmap with 64-way summary levels: a set leaf bit means "not free", and a bit of a summary level is
// set exactly when the word it summarises is all ones. Finding the lowest clear leaf bit reads one word
// per level. Heights are fixed at construction by a maximum capacity, so growth never adds a level.
// Serialised form in docs/formats/mosk.md.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosk/error.h"

namespace mosk::tree_store::page_store {

class PageBitmap {
 public:
  // `len` bits, all set, with levels for up to `max_capacity` leaf bits.
  PageBitmap(std::uint32_t len, std::uint32_t max_capacity);

  std::uint32_t len() const noexcept { return levels_.back().len; }
  std::size_t height() const noexcept { return levels_.size(); }
  bool get(std::uint32_t i) const;
  void set(std::uint32_t i);
  void clear(std::uint32_t i);
  std::optional<std::uint32_t> find_first_unset() const;
  // The lowest clear leaf bit in [start, end), skipping full words through the level above.
  std::optional<std::uint32_t> find_first_unset_in(std::uint32_t start, std::uint32_t end) const;
  // True when any leaf bit below len is clear.
  bool any_unset() const;
  // The leaf level's words (ceil(len / 64) of them at least); bits past len are set.
  std::span<const std::uint64_t> leaf_words() const noexcept { return levels_.back().words; }
  void resize(std::uint32_t new_len);

  std::size_t serialized_len() const;
  void to_bytes(std::vector<std::uint8_t>& out) const;
  // Reads a serialised bitmap. Damaged records (offsets out of order or out of bounds, words missing,
  // levels that do not nest) are `Corrupted`; the summary levels are rebuilt from the leaves, so a
  // loaded bitmap always satisfies the search's invariant.
  static Result<PageBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const PageBitmap& a, const PageBitmap& b);

 private:
  struct Level {
    std::vector<std::uint64_t> words;
    std::uint32_t len = 0;
  };
  PageBitmap() = default;
  void update_to_root(std::uint32_t i, bool full);
  void rebuild_summaries();

  std::vector<Level> levels_;  // root first, leaves last
};

}  // namespace mosk::tree_store::page_store
