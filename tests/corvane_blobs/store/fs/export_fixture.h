#pragma once
// A store directory with a running metadata actor on a real blobs.db, blobs brought in through the real
// imports (a copied file: owned data; a referenced file: outside data; bytes: inline) and through
// verified batches (partial blobs), for the tests of the export commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/finish_import.h"
#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_fixture.h"
#include "corvane_blobs/store/fs/store_meta_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::testing {

using api::blobs::ImportMode;
using import::ImportEntry;
using import::ImportProgressItem;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;
namespace stdfs = std::filesystem;

class ExportTest : public StoreMetaTest {
 protected:
  void finish(ImportEntry entry) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4);
    const Hash hash = entry.hash;
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{hash, format::ContentFormat::Raw});
    rt_->block_on(finish_import(std::make_shared<BlobFileHandle>(), dir_.ctx(hash), *db_, std::move(entry),
                                std::move(tag), tx));
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<ImportProgressItem::Finished>(item->value));
  }
  // Imports the file at `path` (copied into the store, or referenced where it is) and records it.
  void import_file(const stdfs::path& path, ImportMode mode) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_path({path, mode, format::ContentFormat::Raw, {}}, import_ctx(), tx));
    ASSERT_TRUE(r) << r.error().message();
    finish(std::move(*r));
  }
  void import_memory(std::vector<std::uint8_t> data) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_bytes({::corvane_blobs::util::Bytes(std::move(data)), format::ContentFormat::Raw, {}},
                                                import_ctx(), tx));
    ASSERT_TRUE(r) << r.error().message();
    finish(std::move(*r));
  }
  // A file outside the store holding `data`.
  stdfs::path outside(std::span<const std::uint8_t> data, const std::string& name) {
    const auto p = dir_.root / name;
    stdfs::create_directories(p.parent_path());
    dir_.write(p, data);
    return p;
  }
  // The blob in owned files (copied in from a file that is then removed).
  TestBlob owned_blob(std::uint64_t size, std::uint8_t seed) {
    auto b = make_blob(size, seed);
    const auto src = outside(b.data, "in-" + std::to_string(seed));
    import_file(src, ImportMode::Copy);
    stdfs::remove(src);
    return b;
  }
  // The blob referenced at `path` (written there first).
  TestBlob external_blob(std::uint64_t size, std::uint8_t seed, const stdfs::path& path) {
    auto b = make_blob(size, seed);
    stdfs::create_directories(path.parent_path());
    dir_.write(path, b.data);
    import_file(path, ImportMode::TryReference);
    return b;
  }
  // A partial blob holding the given 16 KiB groups, written by verified batches through `handle`.
  void write_groups(const TestBlob& b, std::shared_ptr<BlobFileHandle> handle, std::initializer_list<std::uint64_t> groups) {
    rt_->block_on(load_trellane_file_state(handle, dir_.ctx(b.hash), *db_));
    auto wrote = rt_->block_on(write_batch(handle, dir_.ctx(b.hash), *db_, trellane_file::testing::batch(b, true, groups),
                                           trellane_file::testing::received(b, groups)));
    ASSERT_TRUE(wrote) << wrote.error().message();
  }

  std::optional<EntryState> entry_of(const Hash& hash) {
    auto got = rt_->block_on(db_->get(hash));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }
  std::vector<std::string> external_paths(const Hash& hash) {
    auto s = entry_of(hash);
    if (!s || !s->as_complete()) return {};
    const auto* e = std::get_if<ExternalData>(&s->as_complete()->data_location);
    return e ? e->paths : std::vector<std::string>{"(not external)"};
  }

};

}  // namespace corvane_blobs::store::fs::testing
