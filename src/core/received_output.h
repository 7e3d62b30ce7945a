#pragma once
// Where a receive writes: files put in place under an output path so that nothing lands outside the
// output folder and nothing half-written is left where the user expects a file.
//
// The output path the user gave is taken as it is (created with its missing parents, links in it
// followed: it is the user's own path). Below it, every folder of an entry's name is created or opened
// relative to its parent's descriptor without following links; an entry that meets a link on its way
// fails. Each file is first written under a temporary name in its own folder (".kestrune-" and 16 hex
// digits of the BLAKE3 of its name, created exclusively and never through a link; a stale one from a
// killed run is removed first) and renamed over its final name only when the write succeeded: an
// existing file there is replaced only by a complete one, and a link, FIFO or device node at the final
// name is replaced, never written through.
//
// The writer of the temporary file (the store's export) takes a path: it is given one through the
// checked folder's own descriptor (`write_path`), so a folder swapped for a link after the check is
// never written through, by a sender or by a local user.
//
// Not thread-safe: one receive owns its OutputFolder and its StagedFiles.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace core {

namespace detail {
struct Fd;  // an owned descriptor
}

// A file being received: write it at `temp_path()`, then `commit()`. Dropped uncommitted, the temporary
// file is removed and whatever was at the final name stays untouched.
class StagedFile {
 public:
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  ~StagedFile();

  // The temporary file's absolute path; it exists, empty, owned by this receive.
  const std::filesystem::path& temp_path() const noexcept { return temp_path_; }
  // The final file's absolute path.
  const std::filesystem::path& final_path() const noexcept { return final_path_; }
  // The temporary file reached through the descriptor of its checked folder (/proc/self/fd/N/...),
  // for a writer that only takes a path: whatever is swapped in at the folder's path later, this
  // names the file in the folder that was checked. Valid while this StagedFile lives.
  std::filesystem::path write_path() const;

  // Renames the temporary file over the final name. Errors: the rename's IoError ("replacing
  // {final path}: ...", e.g. a folder at the final name); the temporary file is then removed.
  platform::error::Result<void, platform::error::IoError> commit();

 private:
  friend class OutputFolder;
  StagedFile() = default;
  void discard() noexcept;

  std::shared_ptr<detail::Fd> dir_;
  std::string temp_name_;
  std::string final_name_;
  std::filesystem::path temp_path_;
  std::filesystem::path final_path_;
  bool pending_ = false;
};

// The temporary name of a file named `name` in its folder.
std::string temporary_name_for(std::string_view name);
// Whether a component of the "/"-separated `name` has the shape of a temporary name: a received entry
// so named could be taken for another entry's temporary file (and removed as a stale one).
bool names_a_temporary(std::string_view name);

class OutputFolder {
 public:
  // Creates `root` (absolute) with its missing parents when needed and opens it. Errors: the I/O error
  // ("creating {root}: ...", "opening {root}: ...").
  static platform::error::Result<OutputFolder, platform::error::IoError> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Prepares the file for `name`, a name that `is_safe_received_name` accepted ("/"-separated; empty
  // and "." components are skipped): creates its missing folders below the root and the temporary
  // file. Errors: "symbolic link in the output folder: {path} — received files are never written
  // through links" (path relative to the root, terminal-safe) when a component of the folder part is a
  // link; an IoError when a folder cannot be created or opened (a file where a folder is needed), or
  // the temporary file cannot be made.
  platform::error::Result<StagedFile, platform::error::IoError> stage(std::string_view name);

  // The file at `path` itself (the single-file output): its folder is the path's parent, taken as the
  // user gave it and created when missing.
  static platform::error::Result<StagedFile, platform::error::IoError> stage_file(const std::filesystem::path& path);

 private:
  static platform::error::Result<StagedFile, platform::error::IoError> stage_in(std::shared_ptr<detail::Fd> dir,
                                                                                const std::filesystem::path& dir_path,
                                                                                std::string_view file_name);

  std::filesystem::path root_;
  std::shared_ptr<detail::Fd> fd_;
};

}  // namespace core
