/*
 * Finds free slots through a tree of 64-bit words: a search starts at the single root word and
 * follows the first clear bit of each level down to a leaf. Changing a leaf bit therefore has to
 * repair the bits above it, which set and clear do at once. Bits past a level's length are kept at
 * one, because both the searches and the test for a full word read whole words. A serialised
 * record is checked for its shape, and its upper levels are then recomputed from the leaves.
 */
#include "mosk/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace mosk::tree_store::page_store {

using detail::load_le;
using detail::store_le;

namespace {
constexpr std::uint64_t kFull = ~0ULL;
// Rounds up, so 0 bits need 0 words, 64 need 1 and 65 need 2. The 64-bit parameter keeps the
// addition of 63 from wrapping for lengths near the top of 32 bits.
std::uint32_t words_for(std::uint64_t bits) { return static_cast<std::uint32_t>((bits + 63) / 64); }
std::uint32_t up(std::uint64_t bits) { return static_cast<std::uint32_t>((bits + 63) / 64); }
}  // namespace

PageBitmap::PageBitmap(std::uint32_t len, std::uint32_t max_capacity) {
  std::size_t height = 1;
  // Counts levels until one word can hold the top one. A capacity of 1048576 goes 16384, 256, 4,
  // which gives a height of 4.
  for (std::uint32_t c = max_capacity; c > 64; c = up(c)) ++height;
  // Levels are listed leaves first while building, then reversed.
  std::vector<Level> built;
  std::uint32_t bits = len;
  // All levels are built even when the present length needs fewer, so later growth finds them in
  // place. A length of 100 with height 3 gives levels of 100, 2 and 1 bits.
  for (std::size_t i = 0; i < height; ++i) {
    Level l;
    l.len = bits;
    l.words.assign(words_for(bits), kFull);
    built.push_back(std::move(l));
    bits = up(bits);
  }
  // A bitmap whose length already exceeds what its height can summarise (only when len > max_capacity)
  // gets the levels it needs.
  while (built.back().len > 64) {
    Level l;
    l.len = up(built.back().len);
    l.words.assign(words_for(l.len), kFull);
    built.push_back(std::move(l));
  }
  levels_.assign(built.rbegin(), built.rend());
}

bool PageBitmap::get(std::uint32_t i) const {
  KESTRUNE_ASSERT(i < len(), "bitmap index lies below its length");
  return (levels_.back().words[i / 64] >> (i % 64)) & 1;
}

void PageBitmap::set(std::uint32_t i) {
  KESTRUNE_ASSERT(i < len(), "bitmap index lies below its length");
  auto& w = levels_.back().words[i / 64];
  w |= 1ULL << (i % 64);
  // Only a leaf word that has just become all ones can set bits higher up; otherwise the walk
  // clears them.
  update_to_root(i, w == kFull);
}

void PageBitmap::clear(std::uint32_t i) {
  if (i >= len()) platform::error::panic(fmt::format("{} must be less than {}", i, len()));
  levels_.back().words[i / 64] &= ~(1ULL << (i % 64));
  update_to_root(i, false);
}

// The index of a word in one level is the index of its bit in the level above. For leaf bit 4100
// the walk touches bit 64 of the next level (word 1, bit 0), then bit 1 of the level over that.
void PageBitmap::update_to_root(std::uint32_t i, bool full) {
  for (std::size_t l = levels_.size() - 1; l-- > 0;) {
    i /= 64;
    auto& w = levels_[l].words[i / 64];
    if (full) {
      w |= 1ULL << (i % 64);
      // Fullness travels on only while each summary word fills up too. Once it is false, the
      // remaining ancestors have their bits cleared.
      full = w == kFull;
    } else {
      w &= ~(1ULL << (i % 64));
    }
  }
}

std::optional<std::uint32_t> PageBitmap::find_first_unset() const {
  const Level& root = levels_.front();
  // A bitmap of length 0 has no words at all, so the emptiness tests must come before the read of
  // word 0.
  if (root.len == 0 || root.words.empty() || root.words[0] == kFull) return std::nullopt;
  std::uint32_t b = static_cast<std::uint32_t>(std::countr_one(root.words[0]));
  for (std::size_t l = 1; l < levels_.size(); ++l) {
    const std::uint64_t w = levels_[l].words[b];
    KESTRUNE_ASSERT(w != kFull, "bitmap summary levels agree with the level below");
    // The clear bit found in one level picks the word to read in the next. If the root gives 3 and
    // word 3 below has its five lowest bits set, the result is 3 * 64 + 5 = 197.
    b = b * 64 + static_cast<std::uint32_t>(std::countr_one(w));
  }
  return b;
}

std::optional<std::uint32_t> PageBitmap::find_first_unset_in(std::uint32_t start, std::uint32_t end) const {
  const Level& leaf = levels_.back();
  end = std::min(end, leaf.len);
  if (start >= end) return std::nullopt;
  const Level* parent = levels_.size() >= 2 ? &levels_[levels_.size() - 2] : nullptr;
  // A mask of the bits lower than `bit`, so 5 gives 0x1F. Zero is handled apart because shifting a
  // 64-bit value by 64 is undefined.
  const auto below = [](std::uint32_t bit) { return bit == 0 ? 0 : (~0ULL >> (64 - bit)); };
  std::uint32_t w = start / 64;
  // Slots before `start` are treated as taken, so the first word needs no separate search.
  std::uint64_t bits = leaf.words[w] | below(start % 64);
  for (;;) {
    if (bits != kFull) {
      const std::uint32_t i = w * 64 + static_cast<std::uint32_t>(std::countr_one(bits));
      // The first clear bit at or past `end` settles the search, since later words hold only
      // higher indexes.
      if (i < end) return i;
      return std::nullopt;
    }
    ++w;
    if (static_cast<std::uint64_t>(w) * 64 >= end) return std::nullopt;
    if (parent != nullptr) {
      // A set bit of the level above marks a full leaf word.
      for (;;) {
        const std::uint32_t pw = w / 64;
        if (pw >= parent->words.size()) return std::nullopt;
        // Summary bits for leaf words already passed are masked out. At w = 70 this reads parent
        // word 1 and ignores its six lowest bits.
        const std::uint64_t pbits = parent->words[pw] | below(w % 64);
        if (pbits != kFull) {
          w = pw * 64 + static_cast<std::uint32_t>(std::countr_one(pbits));
          break;
        }
        w = (pw + 1) * 64;
        if (static_cast<std::uint64_t>(w) * 64 >= end) return std::nullopt;
      }
      // The parent knows nothing of `end`, so the word it names has to be checked against the
      // range again.
      if (static_cast<std::uint64_t>(w) * 64 >= end || w >= leaf.words.size()) return std::nullopt;
    }
    bits = leaf.words[w];
  }
}

bool PageBitmap::any_unset() const {
  // Reads whole words, so a clear bit left past the length would count as free.
  for (std::uint64_t w : levels_.back().words) {
    if (w != kFull) return true;
  }
  return false;
}

// Works from the leaves to the root, each new length following from the one below. Bits cut off by
// a shrink are not set here, so the caller must have set them first. Words are never released,
// which is why serialising and comparing count words from the length and not from the vector.
void PageBitmap::resize(std::uint32_t new_len) {
  std::uint32_t n = new_len;
  for (std::size_t l = levels_.size(); l-- > 0;) {
    Level& level = levels_[l];
    const std::uint32_t need = words_for(n);
    if (level.words.size() < need) level.words.resize(need, kFull);
    const std::uint32_t old = level.len;
    level.len = n;
    for (std::uint32_t i = old; i < n; ++i) level.words[i / 64] |= 1ULL << (i % 64);
    n = up(n);
  }
  // Bitmaps built by this engine never get here; one loaded with fewer levels than its region needs
  // gains levels on top instead of breaking the search.
  if (levels_.front().len > 64) {
    while (levels_.front().len > 64) {
      Level l;
      l.len = up(levels_.front().len);
      l.words.assign(words_for(l.len), kFull);
      levels_.insert(levels_.begin(), std::move(l));
    }
    // The added levels start as all ones although words below them may have clear bits, so the
    // summaries must be recomputed before a search.
    rebuild_summaries();
  }
}

std::size_t PageBitmap::serialized_len() const {
  // The height and one end offset per level, then a length and the words of each level. A bitmap
  // of 100 bits in two levels takes 12 + 12 + 20 = 44 bytes.
  std::size_t n = 4 + 4 * levels_.size();
  for (const Level& l : levels_) n += 4 + 8 * static_cast<std::size_t>(words_for(l.len));
  KESTRUNE_ASSERT(n <= UINT32_MAX, "a serialised bitmap fits in u32");
  return n;
}

void PageBitmap::to_bytes(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  out.resize(start + serialized_len());
  // Taken after the resize, which may move the buffer. Offsets are counted from this point, so a
  // record can be appended behind other data.
  std::uint8_t* p = out.data() + start;
  store_le<std::uint32_t>(p, static_cast<std::uint32_t>(levels_.size()));
  std::size_t at = 4 + 4 * levels_.size();
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    const Level& level = levels_[l];
    store_le<std::uint32_t>(p + at, level.len);
    at += 4;
    for (std::uint32_t w = 0; w < words_for(level.len); ++w, at += 8) store_le<std::uint64_t>(p + at, level.words[w]);
    // Stores where the level ends; the next one starts there. In the 44-byte example the offsets
    // are 24 and 44.
    store_le<std::uint32_t>(p + 4 + 4 * l, static_cast<std::uint32_t>(at));
  }
}

Result<PageBitmap, StorageError> PageBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [](const char* what) {
    return unexpected(StorageError::corrupted(std::string("Allocator state: page bitmap ") + what));
  };
  if (bytes.size() < 4) return bad("is truncated");
  const std::uint32_t height = load_le<std::uint32_t>(bytes.data());
  if (height == 0 || height > 8 || bytes.size() < 4 + 4ULL * height) return bad("has an invalid height");
  PageBitmap bm;
  std::size_t start = 4 + 4ULL * height;
  for (std::uint32_t l = 0; l < height; ++l) {
    const std::size_t end = load_le<std::uint32_t>(bytes.data() + 4 + 4 * l);
    // The first comparison guards the subtraction in the last one, which would wrap for an end too
    // close to the start.
    if (end < start + 4 || end > bytes.size() || (end - start - 4) % 8 != 0) return bad("has invalid level offsets");
    Level level;
    level.len = load_le<std::uint32_t>(bytes.data() + start);
    const std::size_t words = (end - start - 4) / 8;
    // Ties the word count to bytes that are present, so a damaged length cannot ask for a huge
    // allocation.
    if (words != words_for(level.len)) return bad("has a level whose words do not match its length");
    level.words.resize(words);
    for (std::size_t w = 0; w < words; ++w) level.words[w] = load_le<std::uint64_t>(bytes.data() + start + 4 + 8 * w);
    bm.levels_.push_back(std::move(level));
    start = end;
  }
  // Each level must summarise exactly the one below it, and the root must fit one word.
  if (bm.levels_.front().len > 64) return bad("has a root level wider than one word");
  // Nesting lengths are what let a search use a bit index from one level as a word index in the
  // next.
  for (std::size_t l = 0; l + 1 < bm.levels_.size(); ++l) {
    if (bm.levels_[l].len != up(bm.levels_[l + 1].len)) return bad("has levels that do not nest");
  }
  bm.rebuild_summaries();
  return bm;
}

void PageBitmap::rebuild_summaries() {
  for (std::size_t l = levels_.size(); l-- > 0;) {
    Level& level = levels_[l];
    // Bits past len stay set, so a short last word never reads as free.
    if (level.len % 64 != 0 && !level.words.empty()) level.words.back() |= kFull << (level.len % 64);
    if (l == 0) break;
    Level& above = levels_[l - 1];
    for (std::uint32_t w = 0; w < level.words.size(); ++w) {
      auto& aw = above.words[w / 64];
      if (level.words[w] == kFull) {
        aw |= 1ULL << (w % 64);
      } else {
        aw &= ~(1ULL << (w % 64));
      }
    }
  }
}

bool operator==(const PageBitmap& a, const PageBitmap& b) {
  if (a.levels_.size() != b.levels_.size()) return false;
  for (std::size_t l = 0; l < a.levels_.size(); ++l) {
    const auto& x = a.levels_[l];
    const auto& y = b.levels_[l];
    if (x.len != y.len) return false;
    // Spare words kept after a shrink are left out, so two bitmaps with different histories can
    // still be equal.
    for (std::uint32_t w = 0; w < (x.len + 63) / 64; ++w) {
      if (x.words[w] != y.words[w]) return false;
    }
  }
  return true;
}

}  // namespace mosk::tree_store::page_store
