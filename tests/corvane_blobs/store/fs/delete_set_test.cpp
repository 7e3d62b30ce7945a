#include "corvane_blobs/store/fs/delete_set.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using P = BlobFilePart;

constexpr const char* kTarget = "corvane_blobs::store::fs::delete_set";

std::vector<std::string> messages(const test_support::CapturedLog& log, platform::log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.target == kTarget && e.level == level) out.push_back(e.message);
  }
  return out;
}

Hash hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

class DeleteSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-delete-set-XXXXXX";
    root_ = mkdtemp(tmpl);
    paths_.data_path = root_ / "data";
    std::filesystem::create_directories(paths_.data_path);
    ds_ = std::make_unique<DeleteSet>(paths_, real_file_system(), registry_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates every file of `h`.
  void create_files(const Hash& h) {
    for (auto part : {P::Outboard, P::Data, P::Sizes, P::Bitfield}) std::ofstream(paths_.file_path(part, h)) << "x";
  }
  bool exists(const Hash& h, P part) const { return std::filesystem::exists(paths_.file_path(part, h)); }

  std::filesystem::path root_;
  PathOptions paths_;
  OpenFileRegistry registry_;
  std::unique_ptr<DeleteSet> ds_;
};

TEST_F(DeleteSetTest, ACommitDeletesTheMarkedFilesInHashAndPartOrderOnce) {
  test_support::CapturedLog capture("corvane_blobs=debug");
  const Hash a = hash_of(1), b = hash_of(2);
  create_files(a);
  create_files(b);
  auto tx = ds_->begin_write();
  tx.delete_parts(b, {P::Data});
  tx.delete_parts(a, {P::Data, P::Outboard});
  tx.delete_parts(a, {P::Data});
  std::move(tx).commit();
  EXPECT_FALSE(exists(a, P::Data));
  EXPECT_FALSE(exists(a, P::Outboard));
  EXPECT_FALSE(exists(b, P::Data));
  EXPECT_TRUE(exists(a, P::Sizes));
  EXPECT_TRUE(exists(b, P::Outboard));
  EXPECT_EQ(messages(capture, platform::log::Level::Debug),
            (std::vector<std::string>{"deleting Outboard for " + a.to_hex(), "deleting Data for " + a.to_hex(),
                                      "deleting Data for " + b.to_hex()}));
  EXPECT_TRUE(ds_->pending().empty());
}

TEST_F(DeleteSetTest, ATransactionThatEndsWithoutCommitDeletesNothing) {
  const Hash a = hash_of(1);
  create_files(a);
  {
    auto tx = ds_->begin_write();
    tx.delete_parts(a, {P::Outboard, P::Data, P::Sizes, P::Bitfield});
    std::move(tx).clear();
  }
  {
    auto dropped = ds_->begin_write();
    dropped.delete_parts(a, {P::Data});
  }
  auto next = ds_->begin_write();
  EXPECT_TRUE(ds_->pending().empty());
  std::move(next).commit();
  for (auto part : {P::Outboard, P::Data, P::Sizes, P::Bitfield}) EXPECT_TRUE(exists(a, part));
}

TEST_F(DeleteSetTest, ProtectWithdrawsAPendingDeletionAndOutsideATransactionChangesNothing) {
  const Hash a = hash_of(1);
  create_files(a);
  ds_->protect(a, {P::Data});
  auto tx = ds_->begin_write();
  tx.delete_parts(a, {P::Data, P::Outboard});
  ds_->protect(a, {P::Data, P::Sizes});
  std::move(tx).commit();
  EXPECT_TRUE(exists(a, P::Data));
  EXPECT_FALSE(exists(a, P::Outboard));
}

TEST_F(DeleteSetTest, MissingFilesAreSkippedAndUndeletableOnesAreLoggedAndLeft) {
  test_support::CapturedLog capture("corvane_blobs=debug");
  const Hash a = hash_of(1), b = hash_of(2);
  // A directory in place of b's data file cannot be unlinked as a file.
  std::filesystem::create_directories(paths_.data_file(b) / "inner");
  auto tx = ds_->begin_write();
  tx.delete_parts(a, {P::Data});
  tx.delete_parts(b, {P::Data});
  std::move(tx).commit();
  EXPECT_TRUE(std::filesystem::exists(paths_.data_file(b)));
  auto warns = messages(capture, platform::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("failed to delete Data " + paths_.data_file(b).string() + ": ", 0), 0u) << warns[0];
  EXPECT_TRUE(ds_->deferred().empty());
}

// An entity still writing a blob holds its files open. A forced delete must not unlink them under it;
// the deletion waits for a commit after the files were closed, and a new state of the hash cancels it.
TEST_F(DeleteSetTest, FilesHeldOpenAreDeferredUntilClosedAndAnewStateKeepsThem) {
  const Hash a = hash_of(1), b = hash_of(2);
  create_files(a);
  create_files(b);
  {
    auto held_a = registry_.register_open(paths_.data_file(a));
    auto held_b = registry_.register_open(paths_.data_file(b));
    auto tx = ds_->begin_write();
    tx.delete_parts(a, {P::Data, P::Outboard});
    tx.delete_parts(b, {P::Data});
    std::move(tx).commit();
    EXPECT_TRUE(exists(a, P::Data));
    EXPECT_FALSE(exists(a, P::Outboard));
    EXPECT_EQ(ds_->deferred(), (std::vector<DeleteSet::Pair>{{a, P::Data}, {b, P::Data}}));
    // Still open at the next commit: still deferred.
    auto again = ds_->begin_write();
    std::move(again).commit();
    EXPECT_TRUE(exists(a, P::Data));
    // The entity of b records a new state before it lets go of its file; a batch that does not
    // commit it changes nothing.
    auto lost = ds_->begin_write();
    lost.keep_files_of(b, {P::Data});
    std::move(lost).clear();
    EXPECT_EQ(ds_->deferred().size(), 2u);
    auto keep = ds_->begin_write();
    keep.keep_files_of(b, {P::Data});
    std::move(keep).commit();
  }
  auto tx = ds_->begin_write();
  std::move(tx).clear();  // a batch that fails deletes nothing, deferred or not
  EXPECT_TRUE(exists(a, P::Data));
  auto last = ds_->begin_write();
  std::move(last).commit();
  EXPECT_FALSE(exists(a, P::Data));
  EXPECT_TRUE(exists(b, P::Data));
  EXPECT_TRUE(ds_->deferred().empty());
}

// The race itself: an entity registering its file while commits run on another thread. Either the
// registration comes first and the file survives, or the unlink comes first and the entity sees no
// file; an entity never ends up holding an unlinked path it believes is live.
TEST_F(DeleteSetTest, RegisteringRacesWithCommitsWithoutLosingAHeldFile) {
  const Hash a = hash_of(1);
  for (int round = 0; round < 50; ++round) {
    create_files(a);
    auto tx = ds_->begin_write();
    tx.delete_parts(a, {P::Data});
    std::thread committer([&] { std::move(tx).commit(); });
    auto held = registry_.register_open(paths_.data_file(a));
    const bool present = exists(a, P::Data);
    committer.join();
    // Held and present when registered: it must still be there after the commit.
    if (present) {
      EXPECT_TRUE(exists(a, P::Data)) << round;
    }
    { auto released = std::move(held); }
    auto flush = ds_->begin_write();
    std::move(flush).commit();
    EXPECT_FALSE(exists(a, P::Data)) << round;
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs
