/*
 * Builds repeatable blobs, cuts them into the parent and leaf items a batch carries, and gives
 * each test a temporary store to write them to. A test makes a blob, picks 16384-byte groups by
 * number, passes items and bitfield with the context from StoreDir to the storage code, then
 * inspects the files, the operation log and the recorded deletions. Groups must exist in the blob,
 * as the helpers cap the end of a range but not its start.
 */
#pragma once
// Blobs with their outboards, the verified items that carry them, and a store directory for the
// per-blob storage tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"
#include "support/fs/faulty_file_system.h"
#include "trellane/outboard.h"

namespace corvane_blobs::store::fs::trellane_file::testing {

struct TestBlob {
  std::vector<std::uint8_t> data;
  Hash hash;
  std::vector<std::uint8_t> outboard;

  std::uint64_t size() const { return data.size(); }
  std::uint64_t groups() const { return (data.size() + 16383) / 16384; }
};

inline TestBlob make_blob(std::uint64_t size, std::uint8_t seed = 1) {
  TestBlob b;
  b.data.resize(size);
  // The generator would stay at zero forever if it started there. The sum is taken in 32 bits, so
  // seed 255 gives 256 rather than wrapping to 0, and the odd factor keeps the product nonzero.
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& byte : b.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  auto computed = trellane::compute_outboard(b.data);
  b.hash = Hash(computed.root);
  b.outboard = std::move(computed.outboard);
  return b;
}

// Every stored parent pair of the blob as items (chunk-unit nodes).
inline std::vector<ContentItem> parent_items(const TestBlob& b) {
  std::vector<ContentItem> out;
  for (std::uint64_t g = 0; g < 2 * b.groups(); ++g) {
    auto off = trellane::outboard_offset(trellane::TreeNode{g}, b.size());
    // Nodes without a stored pair have no offset; a blob of one group yields no items at all.
    if (!off) continue;
    ParentItem p;
    // Turns a group-unit node into chunk units, 16 chunks to a group: 0 becomes 15, 1 becomes 31.
    p.node = g * 16 + 15;
    std::copy(b.outboard.begin() + static_cast<std::ptrdiff_t>(*off),
              b.outboard.begin() + static_cast<std::ptrdiff_t>(*off + 64), p.pair.begin());
    out.emplace_back(p);
  }
  return out;
}

inline LeafItem leaf_item(const TestBlob& b, std::uint64_t group) {
  const std::uint64_t start = group * 16384;
  // The last group may be short: group 6 of 100000 bytes runs from 98304 to 100000, 1696 bytes.
  const std::uint64_t end = std::min<std::uint64_t>(start + 16384, b.size());
  return LeafItem{start, ::corvane_blobs::util::Bytes(std::vector<std::uint8_t>(b.data.begin() + static_cast<std::ptrdiff_t>(start),
                                                                     b.data.begin() + static_cast<std::ptrdiff_t>(end)))};
}

// The bitfield a batch of these groups announces.
inline api::blobs::Bitfield received(const TestBlob& b, std::initializer_list<std::uint64_t> groups) {
  api::blobs::ChunkRangeSet r;
  for (auto g : groups) r.add(g * 16, api::blobs::chunk_count(std::min<std::uint64_t>(g * 16384 + 16384, b.size())));
  return api::blobs::Bitfield(std::move(r), b.size());
}

// Parents (optionally) and the given groups' leaves, as one batch.
inline std::vector<ContentItem> batch(const TestBlob& b, bool with_parents, std::initializer_list<std::uint64_t> groups) {
  std::vector<ContentItem> out = with_parents ? parent_items(b) : std::vector<ContentItem>{};
  for (auto g : groups) out.emplace_back(leaf_item(b, g));
  return out;
}

class RecordingDeletions final : public PendingDeletions {
 public:
  // Adds up the parts over all calls, not the calls themselves.
  void protect(const Hash&, std::span<const BlobFilePart> parts) override { protected_calls += parts.size(); }
  std::size_t protected_calls = 0;
};

struct StoreDir {
  StoreDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kestrune-blobs-XXXXXX";
    root = mkdtemp(tmpl);
    options = StoreOptions::new_(root);
    std::filesystem::create_directories(options.path.data_path);
  }
  ~StoreDir() { std::filesystem::remove_all(root); }

  // The batch works on this object's own fs, registry and deletions, so their contents can be
  // checked afterwards.
  StorageContext ctx(const Hash& hash) { return StorageContext{options, hash, fs, registry, deletions}; }

  std::vector<std::uint8_t> read(const std::filesystem::path& p) const {
    // A file that cannot be opened reads as empty, so tests that care about existence check it
    // separately.
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::size_t file_count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(options.path.data_path), {}));
  }

  std::filesystem::path root;
  StoreOptions options;
  test_support::FaultyFileSystem fs;
  OpenFileRegistry registry;
  RecordingDeletions deletions;
};

}  // namespace corvane_blobs::store::fs::trellane_file::testing
