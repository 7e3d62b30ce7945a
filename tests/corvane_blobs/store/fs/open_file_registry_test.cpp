/*
 * Checks on real files that a path is not unlinked while a registration for it is held, first step
 * by step on one thread, then with a deleter thread racing a writer. Letting a registration object
 * go out of scope, or assigning an empty one over it, releases its hold. Removal reports Deferred
 * while a hold remains, Removed once the file is gone, and Missing when there was no file to
 * remove.
 */
#include "corvane_blobs/store/fs/open_file_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace corvane_blobs::store::fs {
namespace {

class OpenFileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kestrune-registry-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path touch(const char* name) {
    auto p = dir_ / name;
    (void)real_file_system().open(p, OpenOptions::read_write_create());
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(OpenFileRegistryTest, HeldFilesAreDeferredUntilTheLastRegistrationGoes) {
  OpenFileRegistry registry;
  auto& fs = real_file_system();
  const auto path = touch("a.data");
  {
    auto first = registry.register_open(path);
    auto second = registry.register_open(path);
    EXPECT_EQ(*registry.remove_unless_open(fs, path), OpenFileRegistry::RemoveOutcome::Deferred);
    { auto gone = std::move(first); }
    // The first registration is gone but the second still holds the path, so the answer stays
    // Deferred.
    EXPECT_EQ(*registry.remove_unless_open(fs, path), OpenFileRegistry::RemoveOutcome::Deferred);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(registry.is_open(path));
  EXPECT_EQ(*registry.remove_unless_open(fs, path), OpenFileRegistry::RemoveOutcome::Removed);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*registry.remove_unless_open(fs, path), OpenFileRegistry::RemoveOutcome::Missing);
}

// A writer that registers, opens (creating) and writes races a deleter. Whatever the interleaving, a write that
// was made through a registered handle must land in a file that still has its name.
TEST_F(OpenFileRegistryTest, DeleteNeverUnlinksAFileAWriterHolds) {
  OpenFileRegistry registry;
  auto& fs = real_file_system();
  const auto path = dir_ / "b.data";
  for (int round = 0; round < 200; ++round) {
    (void)touch("b.data");
    std::atomic<bool> go{false};
    std::thread deleter([&] {
      while (!go.load()) {
      }
      (void)registry.remove_unless_open(fs, path);
    });
    go = true;
    // Registering comes before opening: in the other order the deleter could unlink the file
    // between the two calls, and the write would land in a nameless file.
    auto registration = registry.register_open(path);
    auto file = fs.open(path, OpenOptions::read_write_create());
    ASSERT_TRUE(file);
    const std::uint8_t byte = static_cast<std::uint8_t>(round);
    ASSERT_TRUE(write_all_at(**file, 0, std::span(&byte, 1)));
    deleter.join();
    // Held throughout: the name must still lead to the written byte.
    auto again = fs.open(path, OpenOptions::read_write());
    // This open does not ask for creation, so an unlinked name fails here instead of coming back
    // as an empty file.
    ASSERT_TRUE(again) << "round " << round;
    std::uint8_t read = 0;
    ASSERT_TRUE(read_exact_at(**again, 0, std::span(&read, 1)));
    EXPECT_EQ(read, byte);
    registration = {};
    EXPECT_EQ(*registry.remove_unless_open(fs, path), OpenFileRegistry::RemoveOutcome::Removed);
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs
