#include "platform/fs/tree_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/paths.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (test_support::many_folders_scratch_base() / "kestrune-walk-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // `rm` removes trees deeper than the longest path, which std::filesystem cannot.
  ~Scratch() { (void)std::system(("rm -rf '" + path_.string() + "'").c_str()); }
  const stdfs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& content = "x") const {
    stdfs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  stdfs::path path_;
};

struct Seen {
  std::string path;
  std::string name;
  std::size_t depth;
  char kind;  // 'd', 'f', 'l'
};

std::vector<Seen> walk_all(const std::string& root, std::set<std::string> skip = {}) {
  std::vector<Seen> out;
  walk_tree(root, [&](const WalkEntry& e) {
    char kind = S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : 'f';
    out.push_back({e.path, std::string(e.name), e.depth, kind});
    return skip.count(std::string(e.name)) != 0 ? WalkStep::SkipDir : WalkStep::Continue;
  });
  return out;
}

TEST(TreeWalk, RootFirstThenEachFolderBeforeItsContentsWithoutFollowingLinks) {
  Scratch s;
  s.write("r/a/one");
  s.write("r/a/b/two");
  s.write("r/skip/hidden");
  s.write("r/three");
  stdfs::create_directory_symlink(s.path() / "r/a", s.path() / "r/link");
  const std::string root = (s.path() / "r").string() + "/";
  std::vector<Seen> seen = walk_all(root, {"skip"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, root);
  EXPECT_EQ(seen[0].name, "r");
  EXPECT_EQ(seen[0].depth, 0u);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 1; i < seen.size(); ++i) index[seen[i].path.substr(root.size())] = i;
  EXPECT_EQ(index.size(), 7u);  // a, a/one, a/b, a/b/two, skip, three, link: nothing below skip or link
  for (const char* want : {"a", "a/one", "a/b", "a/b/two", "skip", "three", "link"}) EXPECT_EQ(index.count(want), 1u) << want;
  EXPECT_LT(index["a"], index["a/b"]);
  EXPECT_LT(index["a/b"], index["a/b/two"]);
  EXPECT_EQ(seen[index["a/b/two"]].depth, 3u);
  EXPECT_EQ(seen[index["a/b/two"]].name, "two");
  EXPECT_EQ(seen[index["link"]].kind, 'l');
  // The contents of one folder come together: nothing of a/ lies between a's entries and a/b's.
  EXPECT_LE(index["a/b/two"] - index["a"], 3u);
}

TEST(TreeWalk, RootsThatAreAFileALinkOrNothing) {
  Scratch s;
  s.write("dir/f", "12");
  s.write("file.mp4", "123");
  stdfs::create_directory_symlink(s.path() / "dir", s.path() / "dirlink");
  std::vector<Seen> file = walk_all((s.path() / "file.mp4").string());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].name, "file.mp4");
  EXPECT_EQ(file[0].kind, 'f');
  // A root that links to a folder is reported as a link and walked into.
  std::vector<Seen> link = walk_all((s.path() / "dirlink").string());
  ASSERT_EQ(link.size(), 2u);
  EXPECT_EQ(link[0].kind, 'l');
  EXPECT_EQ(link[1].path, (s.path() / "dirlink/f").string());
  EXPECT_TRUE(walk_all((s.path() / "missing").string()).empty());
  EXPECT_EQ(walk_all((s.path() / "dir").string(), {"dir"}).size(), 1u);  // SkipDir on the root
  struct NameCase {
    std::string root;
    std::string name;
  };
  for (const NameCase& c : {NameCase{(s.path() / "dir").string() + "//", "dir"},
                            NameCase{(s.path() / "dir").string() + "/.", "dir"}, NameCase{"/", ""}}) {
    std::string name = "unset";
    walk_tree(c.root, [&](const WalkEntry& e) {
      name = std::string(e.name);
      return WalkStep::SkipDir;
    });
    EXPECT_EQ(name, c.name) << c.root;
  }
}

// Deeper than both the descriptor limit and the longest path the system opens.
TEST(TreeWalk, DeepTreeNeedsOnlyAFewDescriptors) {
  Scratch s;
  int fd = ::open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int levels = 1500;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "dd", 0755), 0);
    int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(f);
  ::close(fd);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  few.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::size_t dirs = 0, deepest = 0;
  std::string bottom;
  walk_tree(s.path().string(), [&](const WalkEntry& e) {
    if (S_ISDIR(e.st.st_mode)) ++dirs;
    if (e.name == "bottom") bottom = e.path;
    deepest = std::max(deepest, e.depth);
    return WalkStep::Continue;
  });
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(dirs, static_cast<std::size_t>(levels) + 1);
  EXPECT_EQ(deepest, static_cast<std::size_t>(levels) + 1);
  EXPECT_EQ(bottom.size(), s.path().string().size() + 3 * levels + 7);
}

// A folder moved away while the walk is inside it: the walk comes back to the folder it came from,
// not to the new parent, and the old parent's other entries are still walked.
TEST(TreeWalk, FolderMovedDuringTheWalkKeepsItsOldParentsEntries) {
  Scratch s;
  s.write("r/a/x/inner");
  for (int i = 0; i < 20; ++i) s.write("r/a/y" + std::to_string(i));
  s.write("r/z");
  std::set<std::string> names;
  bool moved = false;
  walk_tree((s.path() / "r").string(), [&](const WalkEntry& e) {
    names.insert(std::string(e.name));
    if (e.name == "inner" && !moved) {
      stdfs::rename(s.path() / "r/a/x", s.path() / "r/x2");
      moved = true;
    }
    return WalkStep::Continue;
  });
  EXPECT_TRUE(moved);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(names.count("y" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(names.count("z"), 1u);
  // The new parent is not walked twice: x2 was never listed.
  EXPECT_EQ(names.count("x2"), 0u);
}

}  // namespace
}  // namespace platform::fs
