#include "corvane_blobs/store/fs/store_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace corvane_blobs::store::fs {
namespace {

Hash context_hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

// A blob's storage calls reach the delete set through the context: protecting a file whose deletion a
// metadata batch queued keeps it through that batch's commit.
TEST(StoreContextTest, StorageCallsProtectFilesThroughTheDeleteSet) {
  char tmpl[] = "/tmp/kestrune-store-context-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  auto options = StoreOptions::new_(root);
  std::filesystem::create_directories(options.path.data_path);
  auto open_files = std::make_shared<OpenFileRegistry>();
  auto set = std::make_shared<DeleteSet>(options.path, real_file_system(), *open_files);
  auto [db, rx] = meta::meta_channel();
  StoreContext ctx{options, db, std::make_shared<DeleteSetProtect>(set), &real_file_system(), open_files};

  const Hash h = context_hash_of(7);
  std::ofstream(options.path.data_file(h)) << "x";
  auto tx = set->begin_write();
  tx.delete_parts(h, {BlobFilePart::Data});
  const auto storage = ctx.storage(h);
  EXPECT_EQ(storage.hash, h);
  EXPECT_EQ(&storage.options, &ctx.options);
  EXPECT_EQ(&storage.open_files, open_files.get());
  const BlobFilePart data[] = {BlobFilePart::Data};
  storage.deletions.protect(h, data);
  std::move(tx).commit();
  EXPECT_TRUE(std::filesystem::exists(options.path.data_file(h)));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane_blobs::store::fs
