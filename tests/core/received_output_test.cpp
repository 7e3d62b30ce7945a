#include "core/received_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/scratch.h"

namespace core {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// What is in a folder, recursively, without following links: "name" for files, "name/" for folders,
// "name@" for links.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out.push_back(rel + "@");
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputFolder, PutsAFileInPlaceOnlyWhenItIsCommitted) {
  core_test::ScratchHome home;
  const fs::path root = home.path() / "out" / "deeper";
  auto folder = OutputFolder::open(root);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();

  auto staged = folder->stage("a//b/./c.txt");
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->final_path(), root / "a" / "b" / "c.txt");
  EXPECT_EQ(staged->temp_path(), root / "a" / "b" / temporary_name_for("c.txt"));
  EXPECT_EQ(temporary_name_for("c.txt").size(), std::string(".kestrune-").size() + 16);
  write(staged->temp_path(), "content");
  EXPECT_FALSE(fs::exists(staged->final_path()));  // nothing at the final name while it is written
  ASSERT_TRUE(staged->commit().has_value());
  EXPECT_EQ(read(root / "a" / "b" / "c.txt"), "content");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt"}));
}

TEST(OutputFolder, AFailedWriteLeavesTheExistingFileAndNoTemporaryFile) {
  core_test::ScratchHome home;
  const fs::path root = home.path() / "out";
  fs::create_directories(root);
  write(root / "keep.txt", "the user's own bytes");
  // A temporary file a killed run left behind, and one that is a link to a file outside.
  write(home.path() / "outside", "outside");
  fs::create_symlink(home.path() / "outside", root / temporary_name_for("keep.txt"));
  auto folder = OutputFolder::open(root);
  ASSERT_TRUE(folder.has_value());
  {
    auto staged = folder->stage("keep.txt");
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    struct stat st;
    ASSERT_EQ(lstat(staged->temp_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the stale link was removed, not followed
    write(staged->temp_path(), "half of the new");
    // Dropped without a commit: the export failed.
  }
  EXPECT_EQ(read(root / "keep.txt"), "the user's own bytes");
  EXPECT_EQ(read(home.path() / "outside"), "outside");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"keep.txt"}));

  // The same file received completely replaces it.
  auto again = folder->stage("keep.txt");
  ASSERT_TRUE(again.has_value());
  write(again->temp_path(), "new");
  ASSERT_TRUE(again->commit().has_value());
  EXPECT_EQ(read(root / "keep.txt"), "new");
}

TEST(OutputFolder, NeverWritesThroughALink) {
  core_test::ScratchHome home;
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  write(home.path() / "secret", "untouched");
  const fs::path root = home.path() / "out";
  fs::create_directories(root / "a");
  fs::create_directory_symlink(outside, root / "sub");
  fs::create_directory_symlink(outside, root / "a" / "inner");
  fs::create_symlink(home.path() / "secret", root / "x");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
  auto folder = OutputFolder::open(root);
  ASSERT_TRUE(folder.has_value());

  // A link on the way fails the entry, the path shown relative to the output folder.
  struct Case {
    const char* name;
    const char* shown;
  };
  for (const Case& c : {Case{"sub/x", "sub"}, Case{"a/inner/deep/x", "a/inner"}}) {
    auto staged = folder->stage(c.name);
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_EQ(staged.error().message(), std::string("symbolic link in the output folder: ") + c.shown +
                                            " \u2014 received files are never written through links");
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // A link or a FIFO at the final name itself is replaced by the received file.
  for (const char* name : {"x", "pipe"}) {
    auto staged = folder->stage(name);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    write(staged->temp_path(), std::string("received ") + name);
    ASSERT_TRUE(staged->commit().has_value());
    struct stat st;
    ASSERT_EQ(lstat((root / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(read(root / name), std::string("received ") + name);
  }
  EXPECT_EQ(read(home.path() / "secret"), "untouched");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(OutputFolder, ReportsWhatStandsInTheWay) {
  core_test::ScratchHome home;
  const fs::path root = home.path() / "out";
  fs::create_directories(root / "folder");
  write(root / "file", "x");
  auto folder = OutputFolder::open(root);
  ASSERT_TRUE(folder.has_value());

  auto under_file = folder->stage("file/x");  // a file where a folder is needed
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "opening " + (root / "file").string() + ": Not a directory");

  auto staged = folder->stage("folder");  // a folder at the final name: the rename fails
  ASSERT_TRUE(staged.has_value());
  auto committed = staged->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "replacing " + (root / "folder").string() + ": Is a directory");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"file", "folder/"}));

  // The single-file form: the parent is created as the user gave it; a path ending in ".." names no file.
  auto single = OutputFolder::stage_file(home.path() / "new" / "file.bin");
  ASSERT_TRUE(single.has_value()) << single.error().message();
  write(single->temp_path(), "one");
  ASSERT_TRUE(single->commit().has_value());
  EXPECT_EQ(read(home.path() / "new" / "file.bin"), "one");
  auto dots = OutputFolder::stage_file(home.path() / "new" / "..");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().message(), "writing " + (home.path() / "new" / "..").string() + ": Is a directory");
}

}  // namespace
}  // namespace core
