/*
 * Walks a folder tree once to build a storage report, then reads file contents only to confirm
 * duplicates. The walk fills running totals by category, a bounded list of the largest files, the
 * reclaimable items and an index of paths by size. Files that share a size are then hashed within
 * a byte budget and grouped by hash. Sorting and the final sums come last, once the lists are
 * complete.
 */
#include "core/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "platform/blake3/hasher.h"
#include "platform/encoding/hex.h"
#include "platform/fs/tree_walk.h"
#include "platform/text/utf8.h"

namespace core {
namespace {

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Matches the exact case of the name and returns null for an ordinary folder.
const char* cache_reason(std::string_view dir_name) {
  if (dir_name == "cache" || dir_name == ".cache") return "application cache — apps rebuild this on demand";
  if (dir_name == "tmp" || dir_name == ".tmp" || dir_name == "Temp") return "temporary files";
  return nullptr;
}

// Expects a name already in lower case. A name that consists of the suffix alone, such as ".tmp",
// matches as well.
const char* litter_reason(std::string_view lower_name) {
  if (lower_name == "desktop.ini" || lower_name == ".ds_store" || lower_name == "thumbs.db")
    return "OS thumbnail/metadata litter";
  for (std::string_view suffix : {".tmp", ".temp", ".crdownload", ".partial"}) {
    if (lower_name.size() >= suffix.size() && lower_name.substr(lower_name.size() - suffix.size()) == suffix)
      return "leftover temporary / interrupted download";
  }
  return nullptr;
}

using platform::fs::WalkEntry;
using platform::fs::WalkStep;

// The sizes of the regular files beneath the directory `e` (links, folders and unreadable entries
// add nothing), walked from the open parent so that depth costs no path lookups.
std::uint64_t folder_bytes(const WalkEntry& e) {
  std::uint64_t sum = 0;
  auto add = [&](const WalkEntry& below) {
    if (below.depth > 0 && S_ISREG(below.st.st_mode)) sum += static_cast<std::uint64_t>(below.st.st_size);
    return WalkStep::Continue;
  };
  if (e.parent_fd >= 0) {
    platform::fs::walk_tree_at(e.parent_fd, std::string(e.name), e.path, add);
  } else {
    platform::fs::walk_tree(e.path, add);
  }
  return sum;
}

// The separator check keeps "/a/cache2/x" from counting as beneath "/a/cache". A folder that ends
// in "/" needs no further separator. folder must not be empty, because its last character is read.
bool beneath(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

// Reads the file in 8 KiB pieces, so memory use does not grow with its size. O_NOFOLLOW makes the
// open fail if the file was replaced by a symbolic link after the walk. Any failure gives no hash,
// and the caller then leaves the file out.
std::optional<std::string> hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  platform::blake3::Hasher h;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return platform::encoding::hex_encode(h.finalize());
}

// The sort is stable, so files of equal size keep the order in which they were found.
void trim_largest(std::vector<LargeFile>& v, std::size_t top) {
  std::stable_sort(v.begin(), v.end(), [](const LargeFile& a, const LargeFile& b) { return a.bytes > b.bytes; });
  if (v.size() > top) v.resize(top);
}

}  // namespace

std::string_view file_category(std::string_view file_name) {
  std::string_view ext = file_name;
  // Only the last extension counts: "a.tar.gz" is looked up as "gz". A name without a dot is
  // looked up whole, so a file called "mp4" is a video, while "name." has an empty extension and
  // is "other".
  if (auto dot = file_name.rfind('.'); dot != std::string_view::npos) ext = file_name.substr(dot + 1);
  if (ext.empty()) return "other";
  std::string e = ascii_lower(ext);
  // Built once, on the first call. The category views point at string literals, so the returned
  // view stays valid after the call.
  static const std::map<std::string, std::string_view, std::less<>> kTable = [] {
    std::map<std::string, std::string_view, std::less<>> t;
    auto add = [&](std::string_view cat, std::initializer_list<const char*> exts) {
      for (const char* x : exts) t.emplace(x, cat);
    };
    add("image", {"jpg", "png", "gif", "bmp", "svg", "raw", "dng", "jpeg", "webp", "heic", "heif", "tiff"});
    add("video", {"mp4", "mkv", "mov", "avi", "m4v", "3gp", "flv", "wmv", "webm"});
    add("audio", {"mp3", "m4a", "aac", "ogg", "wav", "wma", "flac", "opus", "aiff"});
    add("document", {"md", "pdf", "doc", "xls", "ppt", "txt", "rtf", "odt", "ods", "odp", "csv", "docx", "xlsx", "pptx", "epub"});
    add("archive", {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "zst"});
    add("app", {"apk", "aab", "ipa", "exe", "msi", "dmg", "deb", "rpm", "appimage"});
    return t;
  }();
  auto it = kTable.find(e);
  return it == kTable.end() ? std::string_view("other") : it->second;
}

StorageReport scan_storage(const std::filesystem::path& root, std::size_t top, std::uint64_t hash_budget,
                           bool skip_duplicates) {
  StorageReport report;
  report.root = platform::text::utf8_lossy(root.native());
  std::map<std::string, CategoryTotal, std::less<>> categories;
  std::vector<std::string> cache_folders;
  std::vector<LargeFile> candidates;
  std::map<std::uint64_t, std::vector<std::string>> by_size;
  // Trimming at four times top spares a sort for each file. With top 10, the 41st candidate
  // triggers a cut back to 10. The guard keeps the multiplication from overflowing.
  const std::size_t cap = top > SIZE_MAX / 4 ? SIZE_MAX : top * 4;

  // The root is an entry like any other: a root folder named "Temp" is itself temporary files, and a
  // root that is a file is that one file.
  auto visit = [&](const WalkEntry& e) {
    const std::string& raw_path = e.path;
    std::string_view name = e.name;
    const struct stat& st = e.st;
    // The readable form is for the report only. Opening files and comparing folders use the raw
    // bytes, since a replaced invalid byte would no longer name the same file.
    std::string path = platform::text::utf8_lossy(raw_path);
    if (S_ISDIR(st.st_mode)) {
      if (const char* reason = cache_reason(name)) {
        std::uint64_t bytes = folder_bytes(e);
        if (bytes > 0) {
          report.reclaimable.push_back({path, reason, bytes});
          cache_folders.push_back(raw_path);
        }
      }
      // The walk still goes into cache folders, so their files count in the totals, the categories
      // and the duplicate search.
      return WalkStep::Continue;
    }
    if (!S_ISREG(st.st_mode)) return WalkStep::Continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    report.total_files += 1;
    report.total_bytes += size;
    std::string lossy_name = platform::text::utf8_lossy(name);
    auto cat = file_category(lossy_name);
    auto& total = categories[std::string(cat)];
    total.name = std::string(cat);
    total.files += 1;
    total.bytes += size;
    if (const char* reason = litter_reason(ascii_lower(lossy_name))) {
      // A cache folder's size already includes the litter inside it, so listing such a file again
      // would count its bytes twice. This relies on the walk visiting a folder before its
      // contents.
      bool inside = std::any_of(cache_folders.begin(), cache_folders.end(),
                                [&](const std::string& f) { return beneath(raw_path, f); });
      if (!inside) report.reclaimable.push_back({path, reason, size});
    }
    candidates.push_back({path, size});
    // A file dropped here has at least top others of equal or greater size ahead of it, so it
    // cannot belong in the final list.
    if (candidates.size() > cap) trim_largest(candidates, top);
    // Empty files are left out: they are all identical but waste no space.
    if (size > 0) by_size[size].push_back(raw_path);
    return WalkStep::Continue;
  };
  platform::fs::walk_tree(root.native(), visit);
  trim_largest(candidates, top);
  report.largest = std::move(candidates);

  if (!skip_duplicates) {
    std::uint64_t remaining = hash_budget;
    bool out_of_budget = false;
    // Sizes come in ascending order, so the budget goes to small files first. Once one size no
    // longer fits, no later one can, which is why the whole search ends there.
    for (const auto& [size, paths] : by_size) {
      if (paths.size() < 2) continue;
      std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // hash, paths (first-seen order)
      for (const auto& p : paths) {
        // A budget of 0 means no limit. With a budget of 100 and three files of 40 bytes, two are
        // hashed and leave 20, so the third stops the search.
        if (hash_budget != 0 && size > remaining) {
          out_of_budget = true;
          break;
        }
        auto h = hash_file(p);
        if (!h) continue;
        if (hash_budget != 0) remaining -= size;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *h; });
        if (it == groups.end()) {
          groups.push_back({*h, {platform::text::utf8_lossy(p)}});
        } else {
          it->second.push_back(platform::text::utf8_lossy(p));
        }
      }
      // A size whose files were not all tried reports no group, even if some of its hashes already
      // matched.
      if (out_of_budget) break;
      for (auto& [hash, group] : groups) {
        if (group.size() < 2) continue;
        // One copy is worth keeping, so three copies of 40 bytes waste 80. This must be computed
        // before group is moved from on the next line.
        std::uint64_t wasted = static_cast<std::uint64_t>(group.size() - 1) * size;
        report.duplicates.push_back({hash, std::move(group), size, wasted});
      }
    }
  }

  for (auto& [name, total] : categories) report.categories.push_back(total);
  // The map supplies the categories in name order, and the stable sort keeps that order among
  // equal byte totals.
  std::stable_sort(report.categories.begin(), report.categories.end(),
                   [](const CategoryTotal& a, const CategoryTotal& b) { return a.bytes > b.bytes; });
  std::stable_sort(report.duplicates.begin(), report.duplicates.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.wasted > b.wasted; });
  std::stable_sort(report.reclaimable.begin(), report.reclaimable.end(),
                   [](const ReclaimableItem& a, const ReclaimableItem& b) { return a.bytes > b.bytes; });
  for (const auto& d : report.duplicates) report.duplicate_bytes += d.wasted;
  for (const auto& r : report.reclaimable) report.reclaimable_bytes += r.bytes;
  return report;
}

}  // namespace core
