/*
 * Imports a file or folder into the blob store, serves it on an endpoint of its own and ties the
 * lifetime of all that to one `Share`. `share_path` drives it: resolve the path, import, bind,
 * start the router, build the ticket, write the history row. Its local `Share` collects what has
 * to stay alive, so an early return tears down whatever was reached by then. Moving a `Share`
 * hands over the duty to clean up, and only the last holder's destructor carries it out. The
 * naming functions are separate because the history shows the resolved name, while other callers
 * want the name as typed.
 */
#include "core/share.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "core/blob_store.h"
#include "core/data_dir.h"
#include "core/device_endpoint.h"
#include "core/transfer_history.h"
#include "core/warp.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/tags/tags.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "corvane_blobs/provider/served_roots.h"
#include "platform/async/clock.h"
#include "platform/async/timeout.h"
#include "platform/error/io_error.h"
#include "platform/fs/tree_walk.h"
#include "platform/text/utf8.h"

namespace core {

namespace {

namespace async = platform::async;
namespace blobs = corvane_blobs::api::blobs;
using corvane_blobs::api::StoreClient;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using platform::error::Error;
using platform::error::IoError;
using platform::error::Result;
using namespace std::chrono_literals;

// Lets errors of differing types leave through the one `Error` type used here: the original is
// moved in as the cause and the wrapper is marked transparent.
template <class E>
Error shown_as_is(E cause) {
  Error e("sharing");
  e.set_transparent();
  e.set_cause(std::move(cause));
  return e;
}

// `path` keeps the raw bytes for the import, while `name` is the cleaned-up label for the
// collection. `size` comes from the walk's stat, so a file that changes before its import does not
// alter the total.
struct FolderFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size;
};

// The regular files beneath `root` in walk order, named relative to it.
std::vector<FolderFile> folder_files(const std::string& root) {
  std::vector<FolderFile> out;
  // The root "/" already ends in a slash; "/srv/photos" becomes "/srv/photos/", so
  // "/srv/photos/2024/a.jpg" is named "2024/a.jpg" without a leading slash.
  const std::string prefix = root.back() == '/' ? root : root + "/";
  platform::fs::walk_tree(root, [&](const platform::fs::WalkEntry& e) {
    // Depth 0 is the root itself. Directories yield no entry, but Continue still lets the walk go
    // down into them.
    if (e.depth == 0 || !S_ISREG(e.st.st_mode)) return platform::fs::WalkStep::Continue;
    std::string rel = e.path.rfind(prefix, 0) == 0 ? e.path.substr(prefix.size()) : std::string(e.name);
    std::string name = platform::text::utf8_lossy(rel);
    // Replacing single bytes cannot damage the text, as UTF-8 does not use the backslash byte
    // inside a multi-byte character.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    out.push_back({std::move(name), e.path, static_cast<std::uint64_t>(e.st.st_size)});
    return platform::fs::WalkStep::Continue;
  });
  return out;
}

// Imports the file (by reference where the store can) and tags it in the store; its hash. The store
// records a referenced file by its path as UTF-8 text, so a file whose path is not UTF-8 is copied in.
asio::awaitable<Result<Hash, Error>> import_tagged(StoreClient store, std::filesystem::path file) {
  blobs::ImportPathRequest request;
  request.mode = platform::text::is_valid_utf8(file.native()) ? blobs::ImportMode::TryReference : blobs::ImportMode::Copy;
  request.path = std::move(file);
  request.format = ContentFormat::Raw;
  auto progress = store.import_path(std::move(request));
  auto tagged_op = corvane_blobs::api::tags::await_import_with_tag(std::move(progress));
  auto tagged = co_await std::move(tagged_op);
  if (!tagged) co_return tl::unexpected(shown_as_is(std::move(tagged.error())));
  co_return tagged->hash;
}

// Imports bytes built in memory. It returns the temp tag instead of the bare hash that
// `import_tagged` gives, so the caller decides how long the tag is held.
asio::awaitable<Result<corvane_blobs::util::TempTag, Error>> import_bytes(StoreClient store,
                                                                           std::vector<std::uint8_t> data,
                                                                           ContentFormat format) {
  blobs::ImportBytes request;
  request.data = blobs::Bytes(std::move(data));
  request.format = format;
  auto progress = store.import_bytes(std::move(request));
  auto done_op = blobs::await_import_done(std::move(progress));
  auto done = co_await std::move(done_op);
  if (!done) co_return tl::unexpected(shown_as_is(std::move(done.error())));
  co_return std::move(*done);
}

}  // namespace

// The new object gets `live_` = true from its default initializer; clearing it in the source
// leaves exactly one of the two to run the teardown.
Share::Share(Share&& o) noexcept
    : history_id(o.history_id),
      ticket(std::move(o.ticket)),
      hash(std::move(o.hash)),
      endpoint(std::move(o.endpoint)),
      temp_tags(std::move(o.temp_tags)),
      router(std::move(o.router)),
      size(o.size),
      file_count(o.file_count),
      is_folder(o.is_folder) {
  o.live_ = false;
  o.history_id.reset();
}

// Also runs for a half-built share when `share_path` fails. `history_id` is still empty then,
// because the row is inserted after the last step that can fail.
Share::~Share() {
  if (!live_) return;
  mark_transfer_stopped(history_id);
  ticket.clear();
  hash.clear();
  endpoint.reset();
  temp_tags.clear();
  router.reset();
}

std::string shared_name(const std::filesystem::path& canonical) {
  const std::string name = canonical.filename().string();
  if (name.empty()) return "file";
  return platform::text::utf8_lossy(name);
}

// "photos" with 3 files gives "photos/ (3 files)"; a single file keeps its plain name and the
// count is ignored.
std::string history_file_name(const std::string& name, bool is_folder, std::uint32_t file_count) {
  if (!is_folder) return name;
  return name + "/ (" + std::to_string(file_count) + " files)";
}

// Both parameters are taken by value, so the coroutine frame owns them across its suspensions.
asio::awaitable<Result<Share, Error>> share_path(std::filesystem::path path, ShareOptions options) {
  // 1. Canonical path: absolute, every link resolved.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    // Saved at once, since building the path string and the error may allocate and overwrite
    // errno.
    const int err = errno;
    co_return tl::unexpected(platform::error::context("file or folder not found", IoError::from_errno(err, path.string())));
  }
  const std::filesystem::path canonical(resolved);
  ::free(resolved);

  struct stat st {};
  // Only a single regular file gets this, ahead of opening the store. Its outcome is not looked
  // at, and a failed lstat merely skips it.
  if (::lstat(canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode)) start_warp(canonical);

  auto open_op = open_blob_store();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  const StoreClient store = std::move(*opened);

  Share share;
  Hash root;
  std::set<Hash> children;  // what a folder's collection lists, served beside its root
  ContentFormat format = ContentFormat::Raw;
  // Asked again because opening the store may have suspended for a while. If lstat fails now, the
  // path takes the file branch, where stat reports the error.
  const bool folder = ::lstat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (folder) {
    std::vector<std::pair<std::string, Hash>> entries;
    for (auto& file : folder_files(canonical.string())) {
      share.size += file.size;
      auto import_op = import_tagged(store, file.path);
      auto imported = co_await std::move(import_op);
      if (!imported) co_return tl::unexpected(std::move(imported.error()));
      entries.emplace_back(std::move(file.name), *imported);
      // A set, so equal contents count once: three files of which two are identical give three
      // entries but two hashes here, plus the metadata blob's below.
      children.insert(*imported);
    }
    // Subfolders, links and special files yield no entries, so a folder holding nothing else ends
    // here too.
    if (entries.empty()) co_return tl::unexpected(Error("folder contains no files"));
    // Has to be counted before the next statement moves `entries` away.
    share.file_count = static_cast<std::uint32_t>(entries.size());
    const auto collection = corvane_blobs::format::Collection::from_entries(std::move(entries));
    // The metadata goes in first because the root sequence is built from its hash. `meta` keeps
    // its temp tag until the end of this block, hence throughout the import of the sequence.
    auto meta_op = import_bytes(store, collection.meta_bytes(), ContentFormat::Raw);
    auto meta = co_await std::move(meta_op);
    if (!meta) co_return tl::unexpected(std::move(meta.error()));
    children.insert(meta->hash());
    auto seq_op = import_bytes(store, collection.root_bytes(meta->hash()), ContentFormat::HashSeq);
    auto seq = co_await std::move(seq_op);
    if (!seq) co_return tl::unexpected(std::move(seq.error()));
    root = seq->hash();
    format = ContentFormat::HashSeq;
    // The root's temp tag must live as long as the share. The hash was read above, before this
    // move.
    share.temp_tags.push_back(std::move(*seq));
    share.is_folder = true;
  } else {
    struct stat followed {};
    // The first place where a path that vanished after realpath is reported, since the lstat calls
    // above take failure as "not that kind".
    if (::stat(canonical.c_str(), &followed) != 0) {
      co_return tl::unexpected(shown_as_is(IoError::from_errno(errno, canonical.string())));
    }
    share.size = static_cast<std::uint64_t>(followed.st_size);
    auto import_op = import_tagged(store, canonical);
    auto imported = co_await std::move(import_op);
    if (!imported) co_return tl::unexpected(std::move(imported.error()));
    root = *imported;
    share.file_count = 1;
  }

  const std::string name = shared_name(canonical);
  const std::string file_name = history_file_name(name, share.is_folder, share.file_count);
  const std::string path_text = platform::text::utf8_lossy(canonical.string());

  // Only this share's root and what its collection lists are served, never the rest of the store;
  // the share made both, so nothing is read back.
  auto served = std::make_shared<const corvane_blobs::provider::ServedRoots>(std::set<Hash>{root}, std::move(children));

  // The current runtime is dereferenced right away, so this coroutine has to run on one.
  auto* rt = async::Runtime::current();
  auto bind_op = bind_endpoint(*rt);
  auto bound = co_await std::move(bind_op);
  if (!bound) co_return tl::unexpected(std::move(bound.error()));
  corvane::Endpoint endpoint = std::move(*bound);
  {
    auto online = async::timeout(async::Clock::real(), options.online_bound, endpoint.online());
    (void)co_await std::move(online);
  }
  corvane::protocol::ProtocolRouterBuilder builder(endpoint);
  builder.add_handler(std::string(corvane_blobs::protocol::kBlobsAlpn),
                      std::make_unique<corvane_blobs::provider::BlobsProtocol>(
                          store, std::nullopt, std::move(served)));
  // The router runs before the ticket text exists, so nobody can hold a ticket for a share that
  // does not answer yet.
  share.router.emplace(std::move(builder).spawn());
  // The address is read after the wait for being online, and must be read before the next line
  // moves the endpoint away.
  const corvane_blobs::format::Ticket ticket(endpoint.addr(), format, root);
  share.endpoint.emplace(std::move(endpoint));

  // The last step that can fail the share. Returning here destroys `share`, which takes down the
  // router already running.
  auto db = history_db_path();
  if (!db) co_return tl::unexpected(shown_as_is(std::move(db.error())));
  auto row = insert_transfer(*db, "send", file_name, path_text, root.to_hex(), share.size);
  if (row) share.history_id = *row;
  share.ticket = ticket.to_string();
  share.hash = root.to_hex();
  // The move clears `live_` in the local, so its destructor returns at once and does not mark the
  // new row stopped.
  co_return std::move(share);
}

// Works on the text alone, without touching the file system. "./photos/./" splits into ".",
// "photos", "." and an empty part; the last two are dropped and "photos" remains.
std::string typed_display_name(const std::filesystem::path& typed) {
  std::vector<std::string> parts;
  for (const auto& part : typed.relative_path()) parts.push_back(part.string());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == "..") return "";
  return platform::text::utf8_lossy(parts.back());
}

}  // namespace core
