#pragma once
// A depth-first walk of a file or folder that never follows symbolic links and needs at most two open
// descriptors however deep the tree goes.
//
// A walk that keeps one open directory per level runs out of descriptors some thousand levels down
// and then silently loses everything below. This one reads a directory's entries (and their
// metadata) in full, closes it, and only then descends; coming back up it reopens the parent through
// "..", checking that it is still the same directory. Paths are only reported, never used to open
// anything, so a tree deeper than the longest path the system accepts is walked as well.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::fs {

struct WalkEntry {
  // The root exactly as given, joined with '/' and the raw names below it (no text conversion).
  const std::string& path;
  // The entry's own name: the last component of `path` (trailing '/' ignored; empty for a root that
  // has none, such as "/", "." or "..").
  std::string_view name;
  // The entry's metadata, not following a symbolic link (so a link reads as a link).
  const struct stat& st;
  // 0 for the root, 1 for the entries directly inside it, and so on.
  std::size_t depth;
  // A descriptor of the directory that holds the entry, valid only during the call; -1 for the root.
  // Lets a visitor start a walk of its own beneath the entry without opening by path (see `walk_tree_at`).
  int parent_fd;
};

enum class WalkStep {
  Continue,  // go on; for a directory, descend into it
  SkipDir,   // for a directory, do not descend into it (same as Continue for anything else)
};

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;

// Calls `visit` for `root` itself and then for every entry beneath it, depth first, each directory
// before its contents, entries of one directory in the order the system lists them.
//
// Symbolic links are reported and never followed, except that a root that is a link to a directory
// is walked into (it is still reported as a link). Whatever cannot be read is skipped silently: a
// root that does not exist gives no call at all; an entry whose metadata cannot be read is left out;
// a directory that cannot be opened or listed gives its own call but nothing beneath it; a directory
// that was moved while the walk was inside it ends the walk of what was left of its parent.
// Synchronous, on the calling thread.
void walk_tree(const std::string& root, const WalkVisitor& visit);

// `walk_tree` of `name` opened relative to the directory `dir_fd` (AT_FDCWD: the working directory);
// paths are reported as `path` joined with the names beneath.
void walk_tree_at(int dir_fd, const std::string& name, const std::string& path, const WalkVisitor& visit);

}  // namespace platform::fs
