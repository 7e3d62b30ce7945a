#include "platform/fs/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace platform::fs {
namespace {

struct Child {
  std::string name;
  struct stat st;
};

// One directory on the way down from the root. Only the deepest level holds an open descriptor.
struct Level {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // within the parent level (unused for the root)
  std::string path;
  std::size_t depth = 0;
  std::vector<Child> children;
  std::size_t next = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The last component of `path`, as a path's own name: trailing '/' and "/." ignored; none for
// "/", "." and "..".
std::string_view own_name(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

int open_dir_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool same_dir(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Reads every entry of the directory open as `fd` with its metadata; the descriptor stays open.
// Entries whose metadata cannot be read are left out; an unlistable directory gives none.
std::vector<Child> read_children(int fd) {
  std::vector<Child> out;
  int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return out;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Child c;
    if (::fstatat(fd, e->d_name, &c.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    c.name = std::string(name);
    out.push_back(std::move(c));
  }
  ::closedir(dir);
  return out;
}

// Opens levels[i] again by going down from the root, each step checked; -1 when the chain is broken.
int reopen_from_root(int dir_fd, const std::string& root_name, const std::vector<Level>& levels, std::size_t i) {
  int fd = ::openat(dir_fd, root_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t j = 0;; ++j) {
    if (fd < 0) return -1;
    if (!same_dir(fd, levels[j].dev, levels[j].ino)) {
      ::close(fd);
      return -1;
    }
    if (j == i) return fd;
    int next = open_dir_at(fd, levels[j + 1].name.c_str());
    ::close(fd);
    fd = next;
  }
}

}  // namespace

void walk_tree(const std::string& root, const WalkVisitor& visit) { walk_tree_at(AT_FDCWD, root, root, visit); }

void walk_tree_at(int dir_fd, const std::string& name, const std::string& path, const WalkVisitor& visit) {
  struct stat root_st;
  if (::fstatat(dir_fd, name.c_str(), &root_st, AT_SYMLINK_NOFOLLOW) != 0) return;
  WalkStep step = visit(WalkEntry{path, own_name(path), root_st, 0, -1});
  if (step == WalkStep::SkipDir) return;

  // The root is the one entry whose link is followed, and only to walk into a directory.
  int root_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  struct stat dir_st;
  if (::fstat(root_fd, &dir_st) != 0) {
    ::close(root_fd);
    return;
  }

  std::vector<Level> levels;
  levels.push_back(Level{root_fd, dir_st.st_dev, dir_st.st_ino, {}, path, 0, read_children(root_fd), 0});
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next == top.children.size()) {
      // Back up one level: reopen the parent through "..", which cannot be a link, and make sure
      // it is still the directory we came from. Where the directory was moved meanwhile, go down
      // from the root again; a parent that cannot be reached that way loses the rest of its entries.
      Level done = std::move(levels.back());
      levels.pop_back();
      if (!levels.empty()) {
        Level& parent = levels.back();
        parent.fd = done.fd >= 0 ? open_dir_at(done.fd, "..") : -1;
        if (parent.fd >= 0 && !same_dir(parent.fd, parent.dev, parent.ino)) close_fd(parent.fd);
        if (parent.fd < 0) {
          close_fd(done.fd);
          parent.fd = reopen_from_root(dir_fd, name, levels, levels.size() - 1);
        }
        if (parent.fd < 0) parent.next = parent.children.size();
      }
      close_fd(done.fd);
      continue;
    }
    const Child& child = top.children[top.next++];
    std::string child_path = join(top.path, child.name);
    WalkStep s = visit(WalkEntry{child_path, child.name, child.st, top.depth + 1, top.fd});
    if (!S_ISDIR(child.st.st_mode) || s == WalkStep::SkipDir) continue;
    int fd = open_dir_at(top.fd, child.name.c_str());
    if (fd < 0) continue;
    if (!same_dir(fd, child.st.st_dev, child.st.st_ino)) {  // replaced since it was listed
      ::close(fd);
      continue;
    }
    close_fd(top.fd);
    std::vector<Child> grandchildren = read_children(fd);
    Level below{fd, child.st.st_dev, child.st.st_ino, child.name, std::move(child_path), top.depth + 1,
                std::move(grandchildren), 0};
    levels.push_back(std::move(below));
  }
}

}  // namespace platform::fs
