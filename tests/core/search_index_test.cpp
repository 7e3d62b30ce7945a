/*
 * Checks the file index from end to end: files are written below a scratch home, index_folder
 * scans a root, and find_files reads the rows back. Rows outlast the call that stored them, so
 * later steps in a test build on earlier ones, and a fresh home per test keeps the expected counts
 * exact.
 */
#include "core/search_index.h"

#include <gtest/gtest.h>

#include <set>

#include "core/data_dir.h"
#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;

// Row order drops out in a set, but so do repeated names, so a count has to come from size() on
// the rows.
std::set<std::string> names(const std::vector<IndexedFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.name);
  return out;
}

TEST(SearchIndex, IndexesVisibleRegularFilesOnly) {
  ScratchHome home;
  home.write("tree/a.txt", "aaa");
  home.write("tree/sub/b.txt", "bb");
  home.write("tree/.secret", "x");
  home.write("tree/.git/config", "x");
  std::filesystem::create_symlink(home.path() / "tree/a.txt", home.path() / "tree/link.txt");
  std::filesystem::create_directory_symlink(home.path() / "tree/sub", home.path() / "tree/sublink");
  // The root is given as tree/sub/.. and must be stored in canonical form. The 5 bytes are 3 from
  // a.txt and 2 from b.txt.
  auto summary = index_folder(home.path() / "tree" / "sub" / "..");
  ASSERT_TRUE(summary.has_value()) << summary.error().report();
  EXPECT_EQ(summary->root, std::filesystem::canonical(home.path() / "tree").string());
  EXPECT_EQ(summary->files, 2u);
  EXPECT_EQ(summary->bytes, 5u);
  EXPECT_EQ(names(*find_files("", 100)), (std::set<std::string>{"a.txt", "b.txt"}));
  // The hidden rule covers the root too: config has no leading dot, yet nothing is indexed, and
  // the call still succeeds.
  auto hidden_root = index_folder(home.path() / "tree/.git");
  ASSERT_TRUE(hidden_root.has_value());
  EXPECT_EQ(hidden_root->files, 0u);
}

TEST(SearchIndex, ReindexReplacesAndMovesRowsBetweenRoots) {
  ScratchHome home;
  home.write("t/one", "1");
  auto gone = home.write("t/two", "2");
  home.write("t/s/three", "3");
  ASSERT_TRUE(index_folder(home.path() / "t"));
  std::filesystem::remove(gone);
  home.write("t/one", "111");
  ASSERT_TRUE(index_folder(home.path() / "t"));
  EXPECT_EQ(names(*find_files("", 10)), (std::set<std::string>{"one", "three"}));
  EXPECT_EQ(find_files("one", 10)->at(0).size, 3);  // a changed file's row is replaced
  // A file has one row, owned by the root indexed last: three moves to t/s and then back to t, so
  // the final count is 2, not 3.
  auto sub_root = std::filesystem::canonical(home.path() / "t/s").string();
  ASSERT_TRUE(index_folder(home.path() / "t/s"));
  EXPECT_EQ(find_files("three", 10)->at(0).root, sub_root);
  ASSERT_TRUE(index_folder(home.path() / "t"));
  EXPECT_NE(find_files("three", 10)->at(0).root, sub_root);
  EXPECT_EQ(find_files("", 10)->size(), 2u);
}

TEST(SearchIndex, MissingRootFailsWithoutRows) {
  ScratchHome home;
  auto r = index_folder(home.path() / "nope");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().chain().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(find_files("", 10)->empty());
}

TEST(SearchIndex, QueriesMatchWildcardCharactersLiterally) {
  ScratchHome home;
  // Names come in near twins: if _ matched any character, the query "_" would return every file
  // instead of a_b alone.
  for (const char* n : {"a_b", "axb", "50%off", "50xoff", "back\\slash", "backxslash", "Report.PDF", "caf\xc3\xa9"})
    home.write(std::string("q/") + n, "x");
  ASSERT_TRUE(index_folder(home.path() / "q"));
  struct Case {
    const char* query;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"_", {"a_b"}},
      {"%", {"50%off"}},
      {"\\", {"back\\slash"}},
      {"  report.pdf ", {"Report.PDF"}},
      {"CAF\xc3\x89", {}},  // only ASCII letters fold
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(*find_files(c.query, 100)), c.want) << c.query;
  // Eight files match the empty query, so 3 proves the limit cuts; a limit of 0 means no rows, not
  // unlimited.
  EXPECT_EQ(find_files("", 3)->size(), 3u);
  EXPECT_TRUE(find_files("", 0)->empty());
}

TEST(SearchIndex, AFileRootIsThatOneFile) {
  ScratchHome home;
  auto file = home.write("docs/report.pdf", "12345");
  home.write("docs/.hidden.pdf", "1");
  auto summary = index_folder(file);
  ASSERT_TRUE(summary.has_value()) << summary.error().report();
  EXPECT_EQ(summary->files, 1u);
  EXPECT_EQ(summary->bytes, 5u);
  auto rows = *find_files("", 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "report.pdf");
  EXPECT_EQ(rows[0].path, std::filesystem::canonical(file).string());
  EXPECT_EQ(rows[0].root, rows[0].path);
  // Naming a hidden file directly does not lift the rule.
  auto hidden = index_folder(home.path() / "docs/.hidden.pdf");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->files, 0u);
}

}  // namespace
}  // namespace core
