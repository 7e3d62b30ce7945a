/*
 * Checks the storage scan: totals, categories, largest files, duplicates and reclaimable junk, all
 * returned in one report. Tests build a small tree in a scratch folder with sizes chosen so that
 * the sums can be worked out by hand. The second argument of scan_storage caps the list of largest
 * files, and the third is a byte budget for finding duplicates, where 0 sets no limit.
 */
#include "core/health.h"

#include <gtest/gtest.h>

#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;

// The part after the last dot decides, in either letter case: "x.tar.gz" goes by "gz". A name
// without a dot is looked up whole, so "zip" is an archive, and a trailing dot leaves nothing to
// match.
TEST(Health, FileCategories) {
  struct Case {
    const char* name;
    const char* category;
  };
  for (const Case& c : {Case{"a.JPG", "image"}, Case{"x.tar.gz", "archive"}, Case{"zip", "archive"},
                        Case{"README", "other"}, Case{"name.", "other"}, Case{"song.flac", "audio"},
                        Case{"m.MKV", "video"}, Case{"notes.md", "document"}, Case{"k.AppImage", "app"}})
    EXPECT_EQ(file_category(c.name), c.category) << c.name;
}

TEST(Health, MissingRootGivesAnEmptyReport) {
  auto r = scan_storage("/nonexistent/kestrune-health", 10, 0);
  EXPECT_EQ(r.root, "/nonexistent/kestrune-health");
  EXPECT_EQ(r.total_files, 0u);
  EXPECT_TRUE(r.categories.empty() && r.largest.empty() && r.duplicates.empty() && r.reclaimable.empty());
}

TEST(Health, DuplicatesAreGroupedBySizeAndHashWithinTheBudget) {
  ScratchHome home;
  for (const char* n : {"d/a1", "d/a2", "d/a3"}) home.write(n, std::string(10, 'a'));
  for (const char* n : {"d/b1", "d/b2"}) home.write(n, std::string(15, 'b'));
  home.write("d/c1", std::string(15, 'c'));  // same size, other content
  home.write("d/e1", "");
  home.write("d/e2", "");
  auto root = home.path() / "d";
  auto r = scan_storage(root, 10, 0);
  ASSERT_EQ(r.duplicates.size(), 2u);
  // One copy is kept, so three files of 10 bytes waste 2 * 10 = 20 and the two equal 15-byte files
  // waste 15, 35 together. The two empty files match as well but form no group.
  EXPECT_EQ(r.duplicates[0].wasted, 20u);
  EXPECT_EQ(r.duplicates[0].paths.size(), 3u);
  EXPECT_EQ(r.duplicates[1].wasted, 15u);
  EXPECT_EQ(r.duplicates[1].hash.size(), 64u);
  EXPECT_EQ(r.duplicate_bytes, 35u);
  EXPECT_EQ(r.total_files, 8u);

  EXPECT_TRUE(scan_storage(root, 10, 9).duplicates.empty());       // below the smallest candidate
  // The three 10-byte files use 30 of the 45 bytes, and the 15 left do not cover the three files
  // of the next size, so that group is not reported.
  EXPECT_EQ(scan_storage(root, 10, 30 + 15).duplicates.size(), 1u);  // runs out inside the 15-byte size
  EXPECT_TRUE(scan_storage(root, 10, 0, true).duplicates.empty());
}

TEST(Health, LargestFilesAndJunk) {
  ScratchHome home;
  home.write("j/big", std::string(300, 'x'));
  home.write("j/mid.jpg", std::string(200, 'x'));
  home.write("j/Temp/t.bin", std::string(5, 'x'));
  home.write("j/Temp/thumbs.db", "");
  home.write("j/temp/other", "x");  // not a temporary folder name
  home.write("j/x/Thumbs.DB", "12");
  home.write("j/x/movie.crdownload", "1234");
  std::filesystem::create_directories(home.path() / "j/cache");
  home.write("j/cache/.DS_Store", "");
  auto r = scan_storage(home.path() / "j", 2, 0);
  ASSERT_EQ(r.largest.size(), 2u);
  EXPECT_EQ(r.largest[0].bytes, 300u);
  EXPECT_EQ(r.largest[1].bytes, 200u);
  EXPECT_TRUE(scan_storage(home.path() / "j", 0, 0).largest.empty());
  std::vector<std::string> junk;
  // Cuts off the scratch folder's path, which differs between runs.
  for (const auto& j : r.reclaimable) junk.push_back(j.path.substr(home.path().string().size()) + "|" + j.reason);
  // Larger entries come first: 5, 4, 2 and 0 bytes. The thumbs.db inside Temp has no entry of its
  // own, because the folder already covers it.
  EXPECT_EQ(junk, (std::vector<std::string>{"/j/Temp|temporary files",
                                            "/j/x/movie.crdownload|leftover temporary / interrupted download",
                                            "/j/x/Thumbs.DB|OS thumbnail/metadata litter",
                                            "/j/cache/.DS_Store|OS thumbnail/metadata litter"}));
  EXPECT_EQ(r.reclaimable_bytes, 11u);
  EXPECT_EQ(r.categories.at(0).name, "other");
  // Files inside a reclaimable folder still count towards the total.
  EXPECT_EQ(r.total_files, 8u);
}

TEST(Health, TheRootIsAnEntryOfTheScan) {
  ScratchHome home;
  home.write("Temp/a.bin", std::string(5, 'x'));
  home.write("Temp/thumbs.db", "12");
  home.write("movie.mp4", std::string(7, 'x'));
  home.write("Thumbs.db", "1");
  auto temp = scan_storage(home.path() / "Temp", 10, 0);
  ASSERT_EQ(temp.reclaimable.size(), 1u);  // the folder, not the litter inside it
  EXPECT_EQ(temp.reclaimable[0].path, (home.path() / "Temp").string());
  EXPECT_EQ(temp.reclaimable[0].reason, "temporary files");
  EXPECT_EQ(temp.reclaimable[0].bytes, 7u);
  EXPECT_EQ(temp.total_files, 2u);
  // The last component of a path ending in a slash is empty, yet the folder must still be
  // recognised by its name.
  auto slash = scan_storage((home.path() / "Temp").string() + "/", 10, 0);
  ASSERT_EQ(slash.reclaimable.size(), 1u);
  EXPECT_EQ(slash.reclaimable[0].reason, "temporary files");

  // A root that is a single file is scanned as if it had been found in a folder.
  auto movie = scan_storage(home.path() / "movie.mp4", 10, 0);
  EXPECT_EQ(movie.total_files, 1u);
  EXPECT_EQ(movie.total_bytes, 7u);
  ASSERT_EQ(movie.categories.size(), 1u);
  EXPECT_EQ(movie.categories[0].name, "video");
  ASSERT_EQ(movie.largest.size(), 1u);
  EXPECT_EQ(movie.largest[0].path, (home.path() / "movie.mp4").string());
  auto litter = scan_storage(home.path() / "Thumbs.db", 10, 0);
  ASSERT_EQ(litter.reclaimable.size(), 1u);
  EXPECT_EQ(litter.reclaimable[0].reason, "OS thumbnail/metadata litter");
}

}  // namespace
}  // namespace core
