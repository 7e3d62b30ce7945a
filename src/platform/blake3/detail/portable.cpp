// The compression function in plain C++: the reference every vector backend must match.

#include <cstring>

#include "platform/blake3/detail/impl.h"

namespace platform::blake3::detail {
namespace {

// n must stay within 1 to 31, because a shift by 32 is undefined for a 32-bit value; the callers
// use 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// a, b, c and d are indices into the state, not values. The steps depend on each other in this
// order, and unsigned addition wraps modulo 2^32 as the function requires.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Leaves all 16 state words unfolded, so that one caller can reduce them to 8 words and the other
// can expand them to 64 bytes. The block is read through load32, which gives the same words on any
// byte order.
void compress_state(std::uint32_t s[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                    std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = kIv[i];
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  for (const auto& r : kSchedule.r) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals. Within
    // each group of four no state word is shared, which is what lets a vector backend run the
    // group in one step.
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
}

void portable_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < num_inputs; ++i) {
    hash_one(inputs[i], blocks, key, counter + (increment_counter ? i : 0), flags, flags_start, flags_end,
             out + 32 * i, portable_compress_in_place);
  }
}

}  // namespace

void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags);
  // Writing cv is fine only now: compress_state has copied it into the state and does not need it
  // again.
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                           std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    // The first 32 bytes equal the result of portable_compress_in_place in little-endian form; the
    // second 32 mix in the input cv, which therefore must still be unchanged.
    store32(out + 4 * i, s[i] ^ s[i + 8]);
    store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

void hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
              std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t out[32],
              void (*compress)(std::uint32_t*, const std::uint8_t*, std::uint8_t, std::uint64_t, std::uint8_t)) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  // The start flag goes to the first block only, since the loop resets block_flags after each
  // compression. With 16 blocks, block 0 gets flags_start and block 15 gets flags_end; with a
  // single block, that block gets both.
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    compress(cv, input + b * kBlockLen, static_cast<std::uint8_t>(kBlockLen), counter, block_flags);
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

const Impl& portable_impl() {
  static const Impl impl{"portable", 1, portable_compress_in_place, portable_compress_xof, portable_hash_many};
  return impl;
}

}  // namespace platform::blake3::detail
