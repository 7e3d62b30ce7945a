#pragma once
// The chunk store: content-defined chunks of the files this device sends and receives, one file per
// distinct chunk in the folder "chunkstore" beside history.db, trimmed to CHUNK_STORE_LIMIT bytes,
// oldest first. Format: docs/formats/chunk-store.md.
//
// Only files named as chunks (64 lower-case hex digits) are chunks. A chunk file appears under its
// name whole or not at all: it is written to a temporary file whose name begins with "." and renamed
// into place, so a run cut off anywhere leaves at most a stray temporary file, which a later trim
// removes once it is an hour old. Several runs, in one process or many, may work on one store at
// once. Every call here is synchronous and blocking (file I/O); any thread may call it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace core {

inline constexpr std::uint64_t CHUNK_STORE_LIMIT = 2'147'483'648ULL;

struct ChunkRef {
  std::string name;  // 64 lower-case hex digits: BLAKE3 of the chunk's bytes
  std::uint32_t length = 0;
};

struct ChunkPlan {
  std::vector<ChunkRef> chunks;  // in file order
  std::uint64_t size = 0;        // the file's length when it was opened
};

// The store's folder, "chunkstore" beside history.db, created with missing parents. Errors: the data
// directory's ("cannot determine a data directory"), "no data dir" when history.db has no parent
// folder, the I/O error of creating it.
platform::error::Result<std::filesystem::path> chunk_store_dir();

// Whether `name` has the form of a chunk name.
bool is_chunk_name(std::string_view name) noexcept;

// Cuts the file and names every chunk, storing nothing. Errors: "reading {path}" with the I/O error
// of opening it or reading its length; "chunking" with the I/O error of a read (a folder fails here).
platform::error::Result<ChunkPlan> plan_chunks(const std::filesystem::path& path);

// Whether something is stored under the chunk name `name`; false for any other name.
bool chunk_exists(const std::filesystem::path& dir, std::string_view name);

// Cuts the file again, stores each chunk not yet present (names computed from the bytes read now),
// then trims the store. Errors: the I/O errors of opening or examining the file; "chunking" with a
// read error; the first failing write_chunk; the I/O error of listing the store.
platform::error::Result<void> chunk_and_store(const std::filesystem::path& dir, const std::filesystem::path& path);

// Stores `bytes` under `name` unless something is already there: tag 0x01 and one zstd frame when
// compress_chunk gives one, else tag 0x00 and the bytes. Errors: the I/O errors of creating, writing
// or renaming the temporary file (which is then removed).
platform::error::Result<void> write_chunk(const std::filesystem::path& dir, std::string_view name,
                                          std::span<const std::uint8_t> bytes);

// One zstd frame of the chunk at level 6, or nothing when the chunk is under 128 bytes, its first
// min(length, 4096) bytes have a byte entropy above 7.4 bits, the compressor fails, or the frame is
// more than 95 % of the chunk's length.
std::optional<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> bytes);

// Deletes chunk files, oldest modification first (ties by name), while their sizes sum to more than
// `limit`; one that cannot be deleted is skipped and its size still counts. Removes temporary files
// older than an hour. Error: the I/O error of listing the folder.
platform::error::Result<void> trim_chunk_store(const std::filesystem::path& dir,
                                               std::uint64_t limit = CHUNK_STORE_LIMIT);

}  // namespace core
