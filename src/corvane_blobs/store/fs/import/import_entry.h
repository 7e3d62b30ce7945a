#pragma once
// What every import (a file path, a byte stream, a buffer) produces and the hash's entity consumes to
// make the blob complete: the hash, where the data lies and where the outboard lies. The open files
// travel with the entry; dropping an entry closes them and deletes nothing (a temporary file stays in
// the temporary directory).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/util/temp_tag.h"

namespace corvane_blobs::store::fs::import {

inline constexpr const char* kLogTarget = "corvane_blobs::store::fs::import";

using ::corvane_blobs::util::Bytes;

namespace detail {
struct SourceTempFile {
  std::filesystem::path path;
  std::shared_ptr<BlobFile> file;
  std::uint64_t size = 0;
};
struct SourceExternal {
  std::filesystem::path path;
  std::shared_ptr<BlobFile> file;
  std::uint64_t size = 0;
};
struct SourceMemory {
  Bytes data;
};
struct OutboardMem {
  Bytes data;
};
struct OutboardFile {
  std::filesystem::path path;
};
}  // namespace detail

// Where the data of an import lies.
struct ImportSource {
  // A temporary import file of the store, to become the blob's own data file.
  using TempFile = detail::SourceTempFile;
  // An outside file that the store refers to where it is.
  using External = detail::SourceExternal;
  using Memory = detail::SourceMemory;

  std::variant<TempFile, External, Memory> value;

  std::uint64_t size() const noexcept;
  // "TempFile(\"/p\")", "External(/p)", "Memory(12)".
  std::string debug() const;
};

// Where the outboard of an import lies: in memory (empty for a blob of at most one chunk group) or in
// a temporary file of the store.
struct ImportOutboard {
  using Mem = detail::OutboardMem;
  using File = detail::OutboardFile;

  std::variant<Mem, File> value;

  // "File", or "Mem(size=" length ",addr=" a fingerprint of the buffer's address ")".
  std::string debug() const;
};

struct ImportEntry {
  format::Hash hash;
  format::ContentFormat format = format::ContentFormat::Raw;
  ::corvane_blobs::util::Scope scope;
  ImportSource source;
  ImportOutboard outboard;

  // "ImportEntry { hash: Hash(..), format: Raw, scope: Global, source: .., outboard: .. }".
  std::string debug() const;
};

}  // namespace corvane_blobs::store::fs::import
