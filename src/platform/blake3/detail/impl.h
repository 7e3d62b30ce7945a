#pragma once
// Internal to platform::blake3: the compression function's constants and the table of one
// instruction-set backend. Other modules use blake3.h / hasher.h only.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/blake3/blake3.h"

namespace platform::blake3::detail {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// Message word order of each of the 7 rounds: round 0 takes the words in order, every later round
// applies the fixed message permutation once more to the previous round's order.
struct Schedule {
  std::uint8_t r[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.r[0][i] = static_cast<std::uint8_t>(i);
  for (int round = 1; round < 7; ++round)
    for (int i = 0; i < 16; ++i) s.r[round][i] = s.r[round - 1][kPerm[i]];
  return s;
}
inline constexpr Schedule kSchedule = make_schedule();

inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One backend. All backends compute bit-identical results; they differ in speed only.
struct Impl {
  const char* name;
  // Number of inputs hash_many processes side by side at its widest.
  std::size_t degree;
  // cv <- first 8 words of compress(cv, block, block_len, counter, flags).
  void (*compress_in_place)(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                            std::uint64_t counter, std::uint8_t flags);
  // The full 64-byte output of one compression (the extended output block).
  void (*compress_xof)(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);
  // Hashes num_inputs inputs of `blocks` whole 64-byte blocks each, every one starting from `key`;
  // input i uses counter + i when increment_counter, else counter. The first block adds flags_start,
  // the last flags_end. Writes 32 bytes per input to out, in input order.
  void (*hash_many)(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
};

const Impl& portable_impl();
// Null when the build or the CPU lacks the instruction set.
const Impl* sse41_impl();
const Impl* avx2_impl();
const Impl* avx512_impl();

// The backend in use (the best the CPU supports unless a test chose another).
const Impl& active_impl();

// Portable pieces that the vector backends reuse for their tails.
void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                std::uint64_t counter, std::uint8_t flags);
void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                           std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);
// One input of hash_many, with the given single-block compression.
void hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
              std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t out[32],
              void (*compress)(std::uint32_t*, const std::uint8_t*, std::uint8_t, std::uint64_t, std::uint8_t));

// The SSE4.1 backend's functions, which the wider backends use for inputs that do not fill their lanes.
void sse41_hash_many_entry(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                           const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                           std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
void sse41_compress_in_place_entry(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                   std::uint64_t counter, std::uint8_t flags);
void sse41_compress_xof_entry(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);
void avx2_hash_many_entry(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                          const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                          std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

}  // namespace platform::blake3::detail
