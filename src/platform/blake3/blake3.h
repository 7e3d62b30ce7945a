#pragma once
// BLAKE3: hashing, keyed hashing, key derivation and the tree primitives the verified-streaming tree
// builds on. Every function here is pure and thread-safe; the backend (portable code or SSE4.1, AVX2,
// AVX-512, chosen once from what the CPU supports) changes speed only, never a result.
//
// Streaming input and extendable output: see hasher.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

// The 32-byte hash of `input`.
Digest hash(std::span<const std::uint8_t> input);

// The keyed hash (a MAC) of `input` under `key`.
Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input);

// 32 bytes of key material derived from `key_material` for the application context `context` (a fixed,
// globally unique string; never secret). Longer outputs: Hasher::new_derive_key.
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// The value of the subtree of the BLAKE3 tree whose bytes are `input` and whose first chunk has the
// chunk counter `start_chunk` (counters do not restart inside a blob). With is_root the result is the
// root output, which equals hash(input) when start_chunk is 0. For the value to fit into a larger
// tree, the input must be a whole subtree of it: start_chunk a multiple of the power of two of chunks
// that covers the input. Precondition: input is non-empty unless is_root (empty input has only a
// root).
Digest subtree_chaining_value(std::span<const std::uint8_t> input, std::uint64_t start_chunk, bool is_root);

// Non-root values of consecutive subtrees of 2^log2_chunks chunks each that tile `input` (the last one
// may be shorter), the first starting at chunk `start_chunk`; out[i] receives subtree i. The same
// results as calling subtree_chaining_value per subtree, computed many subtrees side by side.
// Preconditions: input non-empty, start_chunk a multiple of 2^log2_chunks, log2_chunks < 64, and
// out.size() equal to the number of subtrees (ceil(input.size() / (1024 << log2_chunks))).
void subtree_chaining_values(std::span<const std::uint8_t> input, std::uint64_t start_chunk, unsigned log2_chunks,
                             std::span<Digest> out);

// Non-root values of starts.size() whole subtrees of 2^log2_chunks chunks each that need not be
// adjacent in memory: subtree i is the 1024 << log2_chunks bytes at starts[i], its first chunk has
// counter start_chunk + i × 2^log2_chunks. Hashed side by side. Preconditions: log2_chunks <= 8,
// start_chunk a multiple of 2^log2_chunks, out.size() == starts.size().
void subtree_chaining_values_at(std::span<const std::uint8_t* const> starts, std::uint64_t start_chunk,
                                unsigned log2_chunks, std::span<Digest> out);

// The value of the parent node over two children's values: its chaining value, or with is_root the
// root hash of the tree it tops.
Digest parent_cv(const Digest& left, const Digest& right, bool is_root);

// Backends, for tests and benchmarks that compare them. The active backend is process-wide.
enum class Backend { Portable, Sse41, Avx2, Avx512 };
std::string_view backend_name(Backend backend);
// The backends this CPU can run, portable first, best last.
std::vector<Backend> available_backends();
Backend active_backend();
// Switches the process to `backend`; false (and no change) when the CPU cannot run it. Not meant to be
// called while other threads hash.
bool use_backend(Backend backend);

}  // namespace platform::blake3
