// SSE4.1 backend: one compression with the state held as four rows, and hash_many four inputs wide
// with one vector per state word (lane i belongs to input i).

#include <immintrin.h>

#include <cstring>

#include "platform/blake3/detail/impl.h"

// Enables the instructions per function, so the rest of the program need not be built for SSE4.1.
// Each helper carries it too, since the intrinsics need it and a helper must match its caller's
// target to be inlined.
#define KESTRUNE_SSE41 __attribute__((target("sse4.1,ssse3")))

namespace platform::blake3::detail {
namespace {

KESTRUNE_SSE41 inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
KESTRUNE_SSE41 inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// Rotating by 16 swaps the two halves of each 32-bit lane, so one byte shuffle replaces two shifts
// and an OR.
KESTRUNE_SSE41 inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
KESTRUNE_SSE41 inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
// Moves each lane's lowest byte to the top: 0x44332211 is stored as 11 22 33 44, becomes 22 33 44
// 11, and reads back as 0x11443322, the value rotated right by 8.
KESTRUNE_SSE41 inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KESTRUNE_SSE41 inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// Runs four independent mixing steps at once. What a lane means is up to the caller: a column or
// diagonal of one state in compress_rows, a separate input in round4.
KESTRUNE_SSE41 inline void g(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// Gathers the message words for four parallel g calls; a to d are positions in the round's order
// r, not word numbers, and a ends up in lane 0.
KESTRUNE_SSE41 inline __m128i words(const std::uint32_t* m, const std::uint8_t* r, int a, int b, int c, int d) {
  return _mm_setr_epi32(static_cast<int>(m[r[a]]), static_cast<int>(m[r[b]]), static_cast<int>(m[r[c]]),
                        static_cast<int>(m[r[d]]));
}

// Row k holds state words 4k to 4k+3, so lane i across the four rows is column i of the state. The
// rows are returned unfolded, because the two callers combine them differently.
KESTRUNE_SSE41 void compress_rows(__m128i rows[4], const std::uint32_t cv[8], const std::uint8_t block[64],
                                  std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  std::memcpy(m, block, 64);  // x86 is little-endian
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  // Lane 0 comes first in setr, so the lanes are state words 12 to 15: counter low, counter high,
  // block length, flags.
  __m128i r3 = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                              static_cast<int>(static_cast<std::uint32_t>(counter >> 32)), block_len, flags);
  for (const auto& r : kSchedule.r) {
    // The scalar column calls take schedule positions (0,1), (2,3), (4,5), (6,7); the even ones
    // are the four mx values and the odd ones the four my values.
    g(r0, r1, r2, r3, words(m, r, 0, 2, 4, 6), words(m, r, 1, 3, 5, 7));
    // Rotates the rows so that the diagonals stand in columns: r1 becomes words 5 6 7 4, r2
    // becomes 10 11 8 9 and r3 becomes 15 12 13 14. Lane 0 then holds words 0, 5, 10, 15, the
    // first diagonal.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    g(r0, r1, r2, r3, words(m, r, 8, 10, 12, 14), words(m, r, 9, 11, 13, 15));
    // Undoes the rotation. Otherwise the next round would mix the wrong words as columns, and
    // after the last round the rows would leave in the wrong order.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
  }
  rows[0] = r0;
  rows[1] = r1;
  rows[2] = r2;
  rows[3] = r3;
}

KESTRUNE_SSE41 void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64],
                                            std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // Rows 0 and 2 hold words 0 to 3 and 8 to 11, so this xor is s[i] ^ s[i + 8] for four words at
  // once; the next line does the other four.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), xor_(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), xor_(rows[1], rows[3]));
}

KESTRUNE_SSE41 void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64],
                                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                                       std::uint8_t out[64]) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), xor_(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), xor_(rows[1], rows[3]));
  // The upper half of the output xors state words 8 to 15 with the input chaining value, not with
  // the lower rows.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), xor_(rows[2], c0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), xor_(rows[3], c1));
}

// One round for four inputs, making the same eight g calls as the scalar code. No row rotation is
// needed for the diagonals, since every state word has its own vector and can be named directly.
template <int R>
KESTRUNE_SSE41 inline void round4(__m128i v[16], const __m128i m[16]) {
  // Compile-time word indices let the compiler keep the message words in fixed places.
  constexpr const std::uint8_t* r = kSchedule.r[R];
  g(v[0], v[4], v[8], v[12], m[r[0]], m[r[1]]);
  g(v[1], v[5], v[9], v[13], m[r[2]], m[r[3]]);
  g(v[2], v[6], v[10], v[14], m[r[4]], m[r[5]]);
  g(v[3], v[7], v[11], v[15], m[r[6]], m[r[7]]);
  g(v[0], v[5], v[10], v[15], m[r[8]], m[r[9]]);
  g(v[1], v[6], v[11], v[12], m[r[10]], m[r[11]]);
  g(v[2], v[7], v[8], v[13], m[r[12]], m[r[13]]);
  g(v[3], v[4], v[9], v[14], m[r[14]], m[r[15]]);
}

// Turns four rows of four words into four columns: afterwards a holds the first word of each old
// row, b the second, and so on. It is its own inverse, so hash4 uses it both to spread the message
// over the lanes and to collect the results.
KESTRUNE_SSE41 inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1; joining their low halves gives a0 b0 c0 d0, joining
  // their high halves a1 b1 c1 d1.
  __m128i t0 = _mm_unpacklo_epi32(a, b);
  __m128i t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d);
  __m128i t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

// Four inputs of `blocks` blocks each, side by side.
KESTRUNE_SSE41 void hash4(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
                          const std::uint64_t counters[4], std::uint8_t flags, std::uint8_t flags_start,
                          std::uint8_t flags_end, std::uint8_t* out) {
  // h[w] holds word w of all four chaining values, and each lane starts from the same key.
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  // The alignment is required by _mm_load_si128 below, which may fault on an address that is not a
  // multiple of 16.
  alignas(16) std::uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    lo[i] = static_cast<std::uint32_t>(counters[i]);
    hi[i] = static_cast<std::uint32_t>(counters[i] >> 32);
  }
  const __m128i ctr_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i ctr_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  // Follows the same flag pattern as hash_one: start on the first block, end on the last, both
  // when there is just one.
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m128i m[16];
    for (int q = 0; q < 4; ++q) {
      // q selects a 16-byte quarter of the block. For q = 2, m[8] to m[11] first hold bytes 32 to
      // 47 of inputs 0 to 3; after the transpose m[8] holds word 8 of all four inputs, m[9] word
      // 9, and so on.
      for (int i = 0; i < 4; ++i) m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i] + off + 16 * q));
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    __m128i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = ctr_lo;
    v[13] = ctr_hi;
    // Inputs here consist of whole blocks, so the length is the same constant in each lane.
    v[14] = _mm_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm_set1_epi32(block_flags);
    round4<0>(v, m);
    round4<1>(v, m);
    round4<2>(v, m);
    round4<3>(v, m);
    round4<4>(v, m);
    round4<5>(v, m);
    round4<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // After both transposes h[i] holds words 0 to 3 of input i and h[4 + i] words 4 to 7, which is
  // why the store loop pairs them into 32 contiguous bytes per input.
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[4 + i]);
  }
}

// Takes inputs in groups of four and hashes the remainder singly. Seven inputs give one hash4 call
// for 0 to 3 and three hash_one calls for 4 to 6, with results and counters still following the
// input index.
KESTRUNE_SSE41 void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                    std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 4 <= num_inputs; i += 4) {
    std::uint64_t counters[4];
    for (int k = 0; k < 4; ++k) counters[k] = counter + (increment_counter ? i + k : 0);
    hash4(inputs + i, blocks, key, counters, flags, flags_start, flags_end, out + 32 * i);
  }
  for (; i < num_inputs; ++i) {
    hash_one(inputs[i], blocks, key, counter + (increment_counter ? i : 0), flags, flags_start, flags_end,
             out + 32 * i, sse41_compress_in_place);
  }
}

}  // namespace

// Shared with the wider backends, which fall back to four lanes and single compressions for tails.
void sse41_hash_many_entry(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                           const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                           std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  // The entry functions give external linkage to code in the unnamed namespace. They do not check
  // the CPU, so a caller must already know that SSE4.1 is present.
  sse41_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}
void sse41_compress_in_place_entry(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                   std::uint64_t counter, std::uint8_t flags) {
  sse41_compress_in_place(cv, block, block_len, counter, flags);
}
void sse41_compress_xof_entry(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  sse41_compress_xof(cv, block, block_len, counter, flags, out);
}

const Impl* sse41_impl() {
  static const Impl impl{"sse4.1", 4, sse41_compress_in_place, sse41_compress_xof, sse41_hash_many};
  return __builtin_cpu_supports("sse4.1") ? &impl : nullptr;
}

}  // namespace platform::blake3::detail
