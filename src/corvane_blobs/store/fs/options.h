#pragma once
// How a file-system blob store is configured, and the names of every blob's files. Nothing here looks
// at the disk; the options are fixed when the store starts and shared read-only afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/store/gc/gc_config.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs {

using format::Hash;

// One of a blob's files; the values are how the delete set records them.
enum class BlobFilePart : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };

struct PathOptions {
  std::filesystem::path data_path;  // the per-blob files
  std::filesystem::path temp_path;  // temporary files of imports

  std::filesystem::path data_file(const Hash& hash) const;      // hex + ".data"
  std::filesystem::path outboard_file(const Hash& hash) const;  // hex + ".otrl4"
  std::filesystem::path sizes_file(const Hash& hash) const;     // hex + ".sizes4"
  std::filesystem::path bitfield_file(const Hash& hash) const;  // hex + ".bitfield"
  std::filesystem::path file_path(BlobFilePart part, const Hash& hash) const;
  // A fresh name in temp_path: 32 random lowercase hex digits + ".temp". Nothing is created.
  std::filesystem::path new_temp_file() const;
};

// Bounds of one metadata transaction: it ends after this many commands or this long, whichever first.
struct BatchLimits {
  std::uint64_t read_batch_commands = 10000;
  std::uint64_t write_batch_commands = 1000;
  std::chrono::nanoseconds read_batch_time = std::chrono::seconds(1);
  std::chrono::nanoseconds write_batch_time = std::chrono::milliseconds(500);
};

// Data and outboards of at most these sizes live in memory while received and inline in the metadata
// database once complete; larger ones go to files.
struct InlineLimits {
  std::uint64_t inline_data_limit = 16384;
  std::uint64_t inline_outboard_limit = 16384;
};

using gc::GcConfig;

struct StoreOptions {
  PathOptions path;
  BatchLimits batch;
  std::optional<GcConfig> gc;
  InlineLimits inline_limits;

  // root/"data" and root/"temp", the default limits, no garbage collection.
  static StoreOptions new_(const std::filesystem::path& root);
};

// The error for a per-blob request whose entity actor went away before taking it: kind other,
// "entity is dead".
platform::error::IoError entity_dead_error();

}  // namespace corvane_blobs::store::fs
