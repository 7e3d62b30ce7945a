// Indexing a folder while other processes write history.db: the walk holds no lock on the database,
// so a contact added and a history row written meanwhile by other programs both go in at once.

#include <gtest/gtest.h>

#include <string>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/scratch.h"
#include "core/search_index.h"
#include "core/transfer_history.h"
#include "support/cli/kestrune_process.h"

namespace {

using core_test::ScratchHome;
using test_support::ProcessOptions;
using test_support::ProcessResult;

ProcessOptions in_home(const ScratchHome& home) {
  ProcessOptions o;
  o.env = {{"HOME", home.path().string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt}};
  return o;
}

TEST(IndexLock, OtherProcessesWriteWhileAFolderIsWalked) {
  ScratchHome home;
  ProcessResult own_id = test_support::run_kestrune({"id"}, in_home(home));
  ASSERT_EQ(own_id.status, 0) << own_id.err;
  const std::string device_id = own_id.out.substr(0, own_id.out.size() - 1);

  constexpr int kFolders = 40, kFiles = 50;
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFiles; ++f) home.write("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x");
  auto db = core::history_db_path();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(core::list_transfers(1).has_value());  // creates the transfers table

  // Halfway through the walk, two other programs write: Debian's sqlite3, which waits for no lock
  // at all, and kestrune itself.
  bool wrote = false;
  ProcessResult history, contact;
  auto halfway = [&](std::uint64_t staged) {
    if (wrote || staged < kFolders * kFiles / 2) return;
    wrote = true;
    history = test_support::run_process(
        "/usr/bin/sqlite3", {db->string(), "INSERT INTO transfers (direction, file_name, path, hash, size, status, "
                                           "started_at) VALUES ('send', 'meanwhile', '/p', '', 1, 'active', 1);"});
    contact = test_support::run_kestrune({"contact", "add", "Ann", device_id}, in_home(home));
  };
  auto summary = core::reindex_root(*db, home.path() / "tree", halfway);
  ASSERT_TRUE(summary.has_value()) << summary.error().report();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_EQ(contact.status, 0) << contact.err;

  EXPECT_EQ(summary->files, static_cast<std::uint64_t>(kFolders * kFiles));
  EXPECT_EQ(core::find_files("", 10000)->size(), static_cast<std::size_t>(kFolders * kFiles));
  auto rows = core::list_transfers(10);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).file_name, "meanwhile");
  auto contacts = core::list_contacts();
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ(contacts->at(0).name, "Ann");
}

}  // namespace
