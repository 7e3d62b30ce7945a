// AVX2 backend: hash_many eight inputs wide, one 256-bit vector per state word.

#include <immintrin.h>

#include "platform/blake3/detail/impl.h"

// Enables AVX2 per function, so the rest of the program needs no AVX2 compiler flag. Helpers carry
// it too, as they use the intrinsics and are inlined into functions that have it.
#define KESTRUNE_AVX2 __attribute__((target("avx2")))

namespace platform::blake3::detail {
namespace {

KESTRUNE_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KESTRUNE_AVX2 inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotating right by 16 swaps the halves of each word, 0x11223344 to 0x33441122, which one byte
// shuffle can do. The index pattern appears twice because the shuffle works within each 128-bit
// lane.
KESTRUNE_AVX2 inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// AVX2 has no 32-bit rotate, and 12 is not a whole number of bytes, so two shifts adding up to 32
// are combined.
KESTRUNE_AVX2 inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
// A whole-byte rotation, so again a single shuffle: 0x11223344 becomes 0x44112233.
KESTRUNE_AVX2 inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KESTRUNE_AVX2 inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// The BLAKE3 mixing function on eight independent inputs at once: lane i of every vector belongs
// to input i. Each step uses the result of the one before, so the order is fixed.
KESTRUNE_AVX2 inline void g(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx, __m256i my) {
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

template <int R>
KESTRUNE_AVX2 inline void round8(__m256i v[16], const __m256i m[16]) {
  // Compile-time word indices let the compiler keep the message words in fixed places.
  constexpr const std::uint8_t* r = kSchedule.r[R];
  // These four calls mix the columns of the 4 x 4 state and touch disjoint words.
  g(v[0], v[4], v[8], v[12], m[r[0]], m[r[1]]);
  g(v[1], v[5], v[9], v[13], m[r[2]], m[r[3]]);
  g(v[2], v[6], v[10], v[14], m[r[4]], m[r[5]]);
  g(v[3], v[7], v[11], v[15], m[r[6]], m[r[7]]);
  // The diagonals come next and need the column results.
  g(v[0], v[5], v[10], v[15], m[r[8]], m[r[9]]);
  g(v[1], v[6], v[11], v[12], m[r[10]], m[r[11]]);
  g(v[2], v[7], v[8], v[13], m[r[12]], m[r[13]]);
  g(v[3], v[4], v[9], v[14], m[r[14]], m[r[15]]);
}

// Rows r[0..7] (eight words of one input each) become columns (word k of all eight inputs).
KESTRUNE_AVX2 inline void transpose8(__m256i r[8]) {
  // Interleaves words of neighbouring rows, then pairs of words, within each 128-bit lane.
  // Afterwards u0 holds word 0 of rows 0 to 3 in its low lane and word 4 of the same rows in its
  // high lane; u4 holds the same for rows 4 to 7.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the two low lanes, giving word 0 of all eight rows; 0x31 joins the high lanes,
  // giving word 4.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Runs eight inputs of `blocks` full blocks each in lockstep and writes their 32-byte results back
// to back to `out`.
KESTRUNE_AVX2 void hash8(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
                         const std::uint64_t counters[8], std::uint8_t flags, std::uint8_t flags_start,
                         std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8], hi[8];
  // The state has 32-bit words, so each 64-bit counter is split: 0x100000002 gives lo 2 and hi 1.
  for (int i = 0; i < 8; ++i) {
    lo[i] = static_cast<std::uint32_t>(counters[i]);
    hi[i] = static_cast<std::uint32_t>(counters[i] >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    // With a single block, the start and end flags both apply to it.
    if (b + 1 == blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m256i m[16];
    // Fetches two blocks ahead. Near the end the address lies past the input, which a prefetch
    // hint tolerates without faulting.
    for (int i = 0; i < 8; ++i) _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + 128), _MM_HINT_T0);
    // Each block is loaded as two halves of eight words, so that two 8 x 8 transposes leave word k
    // of all eight inputs in m[k].
    for (int i = 0; i < 8; ++i) {
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + off));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + off + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    __m256i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = ctr_lo;
    v[13] = ctr_hi;
    v[14] = _mm256_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm256_set1_epi32(block_flags);
    round8<0>(v, m);
    round8<1>(v, m);
    round8<2>(v, m);
    round8<3>(v, m);
    round8<4>(v, m);
    round8<5>(v, m);
    round8<6>(v, m);
    // Folding the two state halves together gives the chaining value that the next block starts
    // from.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    // Drops the start flag after the first block.
    block_flags = flags;
  }
  // h[k] holds word k of all eight inputs; transposing again puts each input's own eight words in
  // one row, ready to store.
  transpose8(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

KESTRUNE_AVX2 void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                                  const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                                  std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                  std::uint8_t* out) {
  std::size_t i = 0;
  // Takes full groups of eight only: of 19 inputs, 16 are hashed here and 3 are left.
  for (; i + 8 <= num_inputs; i += 8) {
    std::uint64_t counters[8];
    // Without increment_counter, all inputs share the same counter.
    for (int k = 0; k < 8; ++k) counters[k] = counter + (increment_counter ? i + k : 0);
    hash8(inputs + i, blocks, key, counters, flags, flags_start, flags_end, out + 32 * i);
  }
  // The narrower backend finishes the rest, with the counter moved past the inputs already done,
  // by 16 in the example of 19.
  if (i < num_inputs) {
    sse41_hash_many_entry(inputs + i, num_inputs - i, blocks, key, counter + (increment_counter ? i : 0),
                          increment_counter, flags, flags_start, flags_end, out + 32 * i);
  }
}

}  // namespace

// Gives the file-local function external linkage, so that the AVX-512 backend can hand over its
// own remainder.
void avx2_hash_many_entry(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                          const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                          std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  avx2_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

const Impl* avx2_impl() {
  // Single-block compression gains nothing from eight lanes and is borrowed from SSE4.1, which is
  // why both CPU features are checked. Null means that this CPU can't run the backend.
  static const Impl impl{"avx2", 8, sse41_compress_in_place_entry, sse41_compress_xof_entry, avx2_hash_many};
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1") ? &impl : nullptr;
}

}  // namespace platform::blake3::detail
