// AVX-512 backend: hash_many sixteen inputs wide, one 512-bit vector per state word; rotations use
// the native rotate instruction.

#include <immintrin.h>

#include "platform/blake3/detail/impl.h"

#define KESTRUNE_AVX512 __attribute__((target("avx512f,avx512vl,avx2")))

namespace platform::blake3::detail {
namespace {

KESTRUNE_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
KESTRUNE_AVX512 inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

KESTRUNE_AVX512 inline void g(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i mx, __m512i my) {
  a = add(add(a, b), mx);
  d = _mm512_ror_epi32(xor_(d, a), 16);
  c = add(c, d);
  b = _mm512_ror_epi32(xor_(b, c), 12);
  a = add(add(a, b), my);
  d = _mm512_ror_epi32(xor_(d, a), 8);
  c = add(c, d);
  b = _mm512_ror_epi32(xor_(b, c), 7);
}

template <int R>
KESTRUNE_AVX512 inline void round16(__m512i v[16], const __m512i m[16]) {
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

// 16 x 16 transpose of 32-bit words: r[i] holds the 16 words of input i on entry and word i of all
// sixteen inputs on return. First a 4 x 4 transpose inside every 128-bit lane of each group of four
// rows, then a 4 x 4 transpose of the 128-bit lanes across the groups.
KESTRUNE_AVX512 inline void transpose16(__m512i r[16]) {
  __m512i a[16];
  for (int q = 0; q < 4; ++q) {
    __m512i t0 = _mm512_unpacklo_epi32(r[4 * q], r[4 * q + 1]);
    __m512i t1 = _mm512_unpackhi_epi32(r[4 * q], r[4 * q + 1]);
    __m512i t2 = _mm512_unpacklo_epi32(r[4 * q + 2], r[4 * q + 3]);
    __m512i t3 = _mm512_unpackhi_epi32(r[4 * q + 2], r[4 * q + 3]);
    // a[4q + k], lane l: word 4l + k of rows 4q .. 4q + 3
    a[4 * q + 0] = _mm512_unpacklo_epi64(t0, t2);
    a[4 * q + 1] = _mm512_unpackhi_epi64(t0, t2);
    a[4 * q + 2] = _mm512_unpacklo_epi64(t1, t3);
    a[4 * q + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int k = 0; k < 4; ++k) {
    __m512i b0 = _mm512_shuffle_i32x4(a[k], a[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
    __m512i b1 = _mm512_shuffle_i32x4(a[k], a[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
    __m512i b2 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
    __m512i b3 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
    r[0 + k] = _mm512_shuffle_i32x4(b0, b2, _MM_SHUFFLE(2, 0, 2, 0));
    r[4 + k] = _mm512_shuffle_i32x4(b0, b2, _MM_SHUFFLE(3, 1, 3, 1));
    r[8 + k] = _mm512_shuffle_i32x4(b1, b3, _MM_SHUFFLE(2, 0, 2, 0));
    r[12 + k] = _mm512_shuffle_i32x4(b1, b3, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// `next` (or null) names the inputs of the following call, whose first blocks are fetched early.
KESTRUNE_AVX512 void hash16(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
                            const std::uint64_t counters[16], std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out, const std::uint8_t* const* next) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) std::uint32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    lo[i] = static_cast<std::uint32_t>(counters[i]);
    hi[i] = static_cast<std::uint32_t>(counters[i] >> 32);
  }
  const __m512i ctr_lo = _mm512_load_si512(lo);
  const __m512i ctr_hi = _mm512_load_si512(hi);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m512i m[16];
    // Sixteen input streams 1 KiB apart defeat the hardware prefetcher; fetch a few blocks ahead.
    if (b + 2 < blocks) {
      for (int i = 0; i < 16; ++i) _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + 128), _MM_HINT_T0);
    } else if (next != nullptr) {
      const std::size_t ahead = (b + 2 - blocks) * kBlockLen;
      for (int i = 0; i < 16; ++i) _mm_prefetch(reinterpret_cast<const char*>(next[i] + ahead), _MM_HINT_T0);
    }
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + off);
    transpose16(m);
    __m512i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = ctr_lo;
    v[13] = ctr_hi;
    v[14] = _mm512_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm512_set1_epi32(block_flags);
    round16<0>(v, m);
    round16<1>(v, m);
    round16<2>(v, m);
    round16<3>(v, m);
    round16<4>(v, m);
    round16<5>(v, m);
    round16<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int lane = 0; lane < 16; ++lane)
    for (int w = 0; w < 8; ++w) store32(out + 32 * lane + 4 * w, words[w][lane]);
}

KESTRUNE_AVX512 void avx512_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                                      std::uint8_t flags_end, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= num_inputs; i += 16) {
    std::uint64_t counters[16];
    for (int k = 0; k < 16; ++k) counters[k] = counter + (increment_counter ? i + k : 0);
    hash16(inputs + i, blocks, key, counters, flags, flags_start, flags_end, out + 32 * i,
           i + 32 <= num_inputs ? inputs + i + 16 : nullptr);
  }
  if (i < num_inputs) {
    avx2_hash_many_entry(inputs + i, num_inputs - i, blocks, key, counter + (increment_counter ? i : 0),
                         increment_counter, flags, flags_start, flags_end, out + 32 * i);
  }
}

}  // namespace

const Impl* avx512_impl() {
  static const Impl impl{"avx512", 16, sse41_compress_in_place_entry, sse41_compress_xof_entry, avx512_hash_many};
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2")
             ? &impl
             : nullptr;
}

}  // namespace platform::blake3::detail
