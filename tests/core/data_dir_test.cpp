/*
 * Checks where the data directory is found, how its failures are reported, and how the identity
 * key inside it is created, read back and protected. The lookup depends on environment variables,
 * so tests set HOME and APPDATA after a ScratchHome has set up its own. The identity tests then
 * look at the file on disk as well as at the returned text.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;

TEST(DataDir, FollowsAppdataThenHome) {
  ScratchHome home;
  EXPECT_EQ(*data_dir(), home.path() / "kestrune");
  EXPECT_FALSE(std::filesystem::exists(home.data()));  // data_dir creates nothing
  setenv("APPDATA", "/somewhere", 1);
  EXPECT_EQ(*data_dir(), std::filesystem::path("/somewhere/kestrune"));
  // An empty APPDATA still counts as set: the result is a relative path, and HOME is not
  // consulted.
  setenv("APPDATA", "", 1);
  EXPECT_EQ(*data_dir(), std::filesystem::path("kestrune"));
  unsetenv("APPDATA");
  unsetenv("HOME");
  auto none = data_dir();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "cannot determine a data directory");
  EXPECT_EQ(none.error().kind(), CoreKind::NoDataDir);
  EXPECT_FALSE(history_db_path().has_value());
}

TEST(DataDir, AFolderThatCannotBeMadeIsReportedOnce) {
  ScratchHome home;
  home.write("blocker", "");
  // HOME now names a regular file, so making a folder below it fails.
  setenv("HOME", (home.path() / "blocker").c_str(), 1);
  auto r = history_db_path();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(), "Error: creating the data directory " + (home.path() / "blocker/kestrune").string() +
                                    "\n\nCaused by:\n    Not a directory");
  EXPECT_FALSE(device_id_text().has_value());
}

TEST(DataDir, IdentityIsCreatedOnceWithOwnerOnlyAccess) {
  ScratchHome home;
  auto first = device_id_text();
  ASSERT_TRUE(first.has_value()) << first.error().report();
  EXPECT_EQ(first->size(), 64u);
  auto key = home.data() / "identity.key";
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The file holds 32 bytes, while the ID made from it is 64 characters of text.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*device_id_text(), *first);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.data())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A key with loose permissions gets 0600 back and keeps its identity.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(*device_id_text(), *first);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DataDir, WrongSizeKeyIsReportedAndLeftUntouched) {
  // The sizes include both neighbours of the valid 32, and zero, so an empty key file is an error
  // too and not a reason to create a new key.
  for (std::size_t size : {0u, 31u, 33u, 4096u}) {
    ScratchHome home;
    std::string content(size, 'k');
    auto key = home.write("kestrune/identity.key", content);
    auto r = load_or_create_identity();
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().message(), "identity.key is corrupted (wrong size)");
    std::ifstream in(key, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, content);
  }
}

TEST(DataDir, UnreadableKeyIsAnErrorNotANewIdentity) {
  ScratchHome home;
  // A directory in place of the key: it exists but cannot be read as a file.
  std::filesystem::create_directories(home.data() / "identity.key");
  auto r = load_or_create_identity();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reading identity key");
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home.data() / "identity.key"));

  // Root passes permission checks, so the locked folder would not fail for it.
  if (::geteuid() != 0) {
    // A data directory that cannot be searched: the key's metadata cannot be read.
    ScratchHome locked;
    ASSERT_TRUE(device_id_text().has_value());
    // Mode 0600 lacks the search bit, so looking up identity.key inside the folder is denied.
    ASSERT_EQ(::chmod(locked.data().c_str(), 0600), 0);
    auto denied = load_or_create_identity();
    ::chmod(locked.data().c_str(), 0700);
    // Checked after the mode is restored, because a failing ASSERT returns at once and would leave
    // the folder locked.
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "reading identity key");
  }
}

TEST(DataDir, ConcurrentFirstRunsAgreeOnOneKey) {
  ScratchHome home;
  // Sized up front, so the references held by the threads stay valid.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& slot : ids) threads.emplace_back([&slot] { slot = device_id_text().value_or("failed"); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // If all the threads had failed, their equal "failed" texts would pass the loop above; a fresh
  // call catches that.
  EXPECT_EQ(*device_id_text(), ids[0]);
}

}  // namespace
}  // namespace core
