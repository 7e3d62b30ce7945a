// `blob_peer serve`: imports each PATH into the store (a file as one blob, a folder as a collection
// of its files in walk order, links skipped), binds, serves those roots and nothing else through the
// protocol router, prints one ticket per PATH (in argument order) and serves until SIGINT or
// SIGTERM; then the router shuts down (which shuts the store down) and the store is closed.
// `blob_peer serve-collection` serves one collection made from a manifest (each line a name's bytes in
// hex, a tab and a file), optionally bent as a hostile sender would bend it; tests of receivers use it.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "blob_peer.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "corvane_blobs/provider/served_roots.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "platform/async/runtime.h"
#include "platform/fs/tree_walk.h"

namespace blob_peer {

namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace blobs = corvane_blobs::api::blobs;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::HashAndFormat;
using corvane_blobs::util::TempTag;
using namespace std::chrono_literals;

using Imported = std::optional<TempTag>;

// Parameters are taken by value because an awaitable starts running only when awaited, and the
// coroutine frame then owns them. On failure the complaint is already printed, so callers just
// pass the nullopt on.
asio::awaitable<Imported> import_file(corvane_blobs::api::StoreClient store, std::filesystem::path path) {
  blobs::ImportPathRequest request;
  request.path = std::move(path);
  request.mode = blobs::ImportMode::TryReference;
  auto progress = store.import_path(std::move(request));
  auto done_op = blobs::await_import_done(std::move(progress));
  auto done = co_await std::move(done_op);
  if (!done) {
    complain("import failed: " + done.error().chain());
    co_return std::nullopt;
  }
  co_return std::move(*done);
}

// The format travels with the request and comes back in the tag's value(), from which the ticket
// is later made. That is why file contents and metadata go in as Raw but a collection's root as
// HashSeq.
asio::awaitable<Imported> import_bytes(corvane_blobs::api::StoreClient store, std::vector<std::uint8_t> data,
                                       ContentFormat format) {
  blobs::ImportBytes request;
  request.data = blobs::Bytes(std::move(data));
  request.format = format;
  auto progress = store.import_bytes(std::move(request));
  auto done_op = blobs::await_import_done(std::move(progress));
  auto done = co_await std::move(done_op);
  if (!done) {
    complain("import failed: " + done.error().chain());
    co_return std::nullopt;
  }
  co_return std::move(*done);
}

// The regular files beneath `root`, named by their path below it with '/' between components.
std::vector<std::pair<std::string, std::filesystem::path>> files_below(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  const std::string base = root.string();
  platform::fs::walk_tree(base, [&](const platform::fs::WalkEntry& e) {
    // Depth 0 is the root itself. Cutting base.size() + 1 characters removes the base and the
    // separator: with base "/a/dir" (6 characters), "/a/dir/x/y.txt" loses 7 and becomes
    // "x/y.txt".
    if (e.depth > 0 && S_ISREG(e.st.st_mode)) out.emplace_back(e.path.substr(base.size() + 1), e.path);
    return platform::fs::WalkStep::Continue;
  });
  return out;
}

// Imports `path`; every temp tag it made goes to `held` (they keep the content for the process's
// life) and a collection's blobs to `children`. The root, or nothing after a complaint.
asio::awaitable<std::optional<HashAndFormat>> import_path(corvane_blobs::api::StoreClient store,
                                                          std::filesystem::path path, std::vector<TempTag>& held,
                                                          std::set<corvane_blobs::format::Hash>& children) {
  std::error_code ec;
  // The link itself is examined, not its target, so a PATH that is a symbolic link passes the
  // existence test but is then refused as neither a file nor a folder.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    complain(path.string() + ": file or folder not found");
    co_return std::nullopt;
  }
  if (std::filesystem::is_regular_file(status)) {
    auto op = import_file(store, path);
    auto tag = co_await std::move(op);
    if (!tag) co_return std::nullopt;
    // The value is copied out before the tag is moved into held. A single file adds nothing to
    // children, as its root is the content itself.
    const HashAndFormat root = tag->value();
    held.push_back(std::move(*tag));
    co_return root;
  }
  if (!std::filesystem::is_directory(status)) {
    complain(path.string() + ": neither a file nor a folder");
    co_return std::nullopt;
  }
  // Blobs are made from the bottom up: the files first, then the metadata, then the root, because
  // the root's bytes contain the hashes of the others. A failure at any step gives up the whole
  // folder; tags already in held stay there until the caller clears them.
  std::vector<std::pair<std::string, corvane_blobs::format::Hash>> entries;
  for (auto& [name, file] : files_below(path)) {
    auto op = import_file(store, file);
    auto tag = co_await std::move(op);
    if (!tag) co_return std::nullopt;
    entries.emplace_back(name, tag->hash());
    children.insert(tag->hash());
    held.push_back(std::move(*tag));
  }
  if (entries.empty()) {
    complain(path.string() + ": folder contains no files");
    co_return std::nullopt;
  }
  const auto collection = corvane_blobs::format::Collection::from_entries(std::move(entries));
  auto meta_op = import_bytes(store, collection.meta_bytes(), ContentFormat::Raw);
  auto meta = co_await std::move(meta_op);
  if (!meta) co_return std::nullopt;
  const auto meta_hash = meta->hash();
  children.insert(meta_hash);
  held.push_back(std::move(*meta));
  // The root lists the metadata hash first and the file hashes after it in entry order, which is
  // how fetch reads it back. A folder with two files gives three hashes: metadata, first file,
  // second file.
  auto root_op = import_bytes(store, collection.root_bytes(meta_hash), ContentFormat::HashSeq);
  auto root = co_await std::move(root_op);
  if (!root) co_return std::nullopt;
  const HashAndFormat value = root->value();
  // The root's hash is not put into children; the caller receives it as the return value and
  // passes it to serve_roots as a root.
  held.push_back(std::move(*root));
  co_return value;
}

// What has to stay alive while serving. The endpoint is kept beside the router so that its address
// can be read for the tickets, and roots keeps the order in which they are printed.
struct Serving {
  corvane::Endpoint endpoint;
  corvane::protocol::ProtocolRouter router;
  std::vector<HashAndFormat> roots;
};

// Binds and serves `roots` (with `children`, the blobs their hash sequences list) and nothing else.
asio::awaitable<std::optional<Serving>> serve_roots(async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                                    std::vector<HashAndFormat> roots,
                                                    std::set<corvane_blobs::format::Hash> children) {
  // The set folds equal hashes together while the vector keeps one element per PATH, so two files
  // with the same content are one served root but still get a ticket each.
  std::set<corvane_blobs::format::Hash> root_hashes;
  for (const auto& r : roots) root_hashes.insert(r.hash);
  // What was imported here is known whole: nothing needs reading back.
  auto served = std::make_shared<const corvane_blobs::provider::ServedRoots>(std::move(root_hashes), std::move(children));
  corvane::EndpointBuilder builder_of_endpoint = peer_builder({});  // alive until the bind completes
  auto bind = std::move(builder_of_endpoint).bind(rt);
  auto bound = co_await std::move(bind);
  if (!bound) {
    complain("bind failed: " + platform::error::error_report(bound.error()));
    co_return std::nullopt;
  }
  // The handler has to be added before spawn, which consumes the builder. The handler owns a share
  // of the served set, so the set outlives this coroutine.
  corvane::protocol::ProtocolRouterBuilder builder(*bound);
  builder.add_handler(std::string(corvane_blobs::protocol::kBlobsAlpn),
                      std::make_unique<corvane_blobs::provider::BlobsProtocol>(
                          store, std::nullopt, std::move(served)));
  corvane::protocol::ProtocolRouter router = std::move(builder).spawn();
  co_return Serving{*bound, std::move(router), std::move(roots)};
}

// Imports the paths one after another, which keeps the roots in argument order, and collects the
// children of all folders in one set. The first path that fails ends the run before anything is
// bound, so a partial list is never served.
asio::awaitable<std::optional<Serving>> start(async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                              std::vector<std::filesystem::path> paths, std::vector<TempTag>& held) {
  std::vector<HashAndFormat> roots;
  std::set<corvane_blobs::format::Hash> children;
  for (auto& p : paths) {
    auto op = import_path(store, std::filesystem::absolute(p), held, children);
    auto root = co_await std::move(op);
    if (!root) co_return std::nullopt;
    roots.push_back(*root);
  }
  auto serve = serve_roots(rt, store, std::move(roots), std::move(children));
  co_return co_await std::move(serve);
}

// What `serve-collection` serves: a collection built from a manifest exactly as written, or bent
// the ways a hostile sender could bend it.
struct CraftedCollection {
  std::vector<std::pair<std::string, std::filesystem::path>> entries;  // name bytes, file
  bool extra_hash = false;                    // the root lists one hash more than there are names
  bool drop_hash = false;                     // the root lists one hash fewer
  std::optional<std::filesystem::path> meta;  // these bytes as the metadata blob instead of the names
  std::optional<std::filesystem::path> root;  // these bytes as the root, announced as a hash sequence
};

// Nullopt means the file could not be opened. An empty file gives an empty vector, which callers
// treat as valid content.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes pairs of hex digits in either case. Names are written this way so that a manifest can
// express any byte, including a tab, a line feed or NUL; an empty string decodes to an empty name.
std::optional<std::string> from_hex(std::string_view hex) {
  // An even length guarantees that each substr(i, 2) below holds two digits.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : hex.substr(i, 2)) {
      // The first digit moves up four bits to make room for the second: for "4a", v is 4, then 64,
      // then 64 | 10 = 74, the byte 'J'.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Builds the collection in the same order as import_path, with points where the metadata or the
// root's hash list can be replaced or altered. The alterations are made on the bytes before
// import, so the ticket names the hash of the altered root.
asio::awaitable<std::optional<Serving>> start_crafted(async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                                      CraftedCollection c, std::vector<TempTag>& held) {
  std::set<corvane_blobs::format::Hash> children;
  // Marks a blob as servable and keeps its tag alive in one step. The value is read before the tag
  // is moved away.
  const auto keep = [&](TempTag tag) {
    const HashAndFormat v = tag.value();
    children.insert(v.hash);
    held.push_back(std::move(tag));
    return v;
  };
  // A given root overrides everything else: the manifest's entries, the replacement metadata and
  // both hash flags are not looked at on this path.
  if (c.root) {
    auto bytes = read_whole(*c.root);
    if (!bytes) {
      complain(c.root->string() + ": cannot read");
      co_return std::nullopt;
    }
    auto op = import_bytes(store, std::move(*bytes), ContentFormat::HashSeq);
    auto tag = co_await std::move(op);
    if (!tag) co_return std::nullopt;
    const HashAndFormat root = keep(std::move(*tag));
    children.clear();
    // The hashes inside the given bytes are not examined, so the root is served with an empty set
    // of children.
    auto serve = serve_roots(rt, store, {root}, {});
    co_return co_await std::move(serve);
  }
  // A file named by many entries is imported once.
  std::map<std::filesystem::path, corvane_blobs::format::Hash> imported;
  std::vector<std::pair<std::string, corvane_blobs::format::Hash>> entries;
  for (auto& [name, file] : c.entries) {
    // The key is the path as the manifest spells it, so "a.txt" and "./a.txt" count as two files
    // and are imported separately. Entries that share a file still appear as separate names with
    // the same hash.
    auto it = imported.find(file);
    if (it == imported.end()) {
      // A relative file is resolved against the working directory, not against the folder of the
      // manifest.
      auto op = import_file(store, std::filesystem::absolute(file));
      auto tag = co_await std::move(op);
      if (!tag) co_return std::nullopt;
      it = imported.emplace(file, keep(std::move(*tag)).hash).first;
    }
    entries.emplace_back(std::move(name), it->second);
  }
  const auto collection = corvane_blobs::format::Collection::from_entries(std::move(entries));
  std::vector<std::uint8_t> meta_bytes;
  // Replacing the metadata does not touch the file hashes: the root still lists the manifest's
  // files, and only its first hash follows from the replaced bytes.
  if (c.meta) {
    auto bytes = read_whole(*c.meta);
    if (!bytes) {
      complain(c.meta->string() + ": cannot read");
      co_return std::nullopt;
    }
    meta_bytes = std::move(*bytes);
  } else {
    meta_bytes = collection.meta_bytes();
  }
  auto meta_op = import_bytes(store, std::move(meta_bytes), ContentFormat::Raw);
  auto meta = co_await std::move(meta_op);
  if (!meta) co_return std::nullopt;
  const auto meta_hash = keep(std::move(*meta)).hash;
  auto root_bytes = collection.root_bytes(meta_hash);
  // The surplus hash repeats the last file's, or the metadata's when there are no files, so it
  // names a blob already imported and listed in children. With two files the root then holds four
  // hashes instead of three.
  if (c.extra_hash) {
    const auto& h = collection.hashes().empty() ? meta_hash : collection.hashes().back();
    root_bytes.insert(root_bytes.end(), h.as_bytes().begin(), h.as_bytes().end());
  }
  // The size test keeps the unsigned subtraction from wrapping. The last hash goes, so two files
  // leave the metadata and the first file. With both flags set, the hash appended above is the one
  // removed and the root is back to its regular form.
  if (c.drop_hash && root_bytes.size() >= corvane_blobs::format::Hash::kLength) {
    root_bytes.resize(root_bytes.size() - corvane_blobs::format::Hash::kLength);
  }
  auto root_op = import_bytes(store, std::move(root_bytes), ContentFormat::HashSeq);
  auto root_tag = co_await std::move(root_op);
  if (!root_tag) co_return std::nullopt;
  // The root skips keep() because it is passed as a root and does not belong among the children.
  const HashAndFormat root = root_tag->value();
  held.push_back(std::move(*root_tag));
  auto serve = serve_roots(rt, store, {root}, std::move(children));
  co_return co_await std::move(serve);
}

// Opens the store, serves what `prepare` imports until SIGINT or SIGTERM, then closes the store.
template <typename Prepare>
int serve_until_stopped(const std::optional<std::filesystem::path>& store_arg, Prepare prepare) {
  // Declared first so that it is destroyed last: a temporary directory is removed only after the
  // runtime and everything that used the store are gone.
  const StoreDir dir(store_arg);
  auto rt = std::move(*async::Runtime::create({.worker_threads = 2}));
  auto started = rt->block_on(corvane_blobs::store::fs::start_fs_store(dir.path()));
  if (!started) {
    complain("opening the store failed: " + started.error().chain());
    rt->shutdown();
    return 1;
  }
  // Held in an optional so that this client can be dropped before the store is closed, while
  // started keeps the owner that does the closing.
  std::optional<corvane_blobs::api::StoreClient> store = std::move(started->client);
  // Lives here and not in prepare, because the tags must outlast the import and protect the
  // content for as long as it is served.
  std::vector<TempTag> held;
  auto serving = rt->block_on(prepare(*rt, *store, held));
  int code = 0;
  if (serving) {
    // The direct addresses are known shortly after the bind.
    for (int i = 0; i < 200 && serving->endpoint.addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
    // Reached as soon as an address is known, or after 200 waits of 10 ms, about two seconds. The
    // address is read anew for each ticket.
    for (const auto& root : serving->roots) {
      say(corvane_blobs::format::Ticket(serving->endpoint.addr(), root.format, root.hash).to_string());
    }
    (void)wait_for_stop_signal();
    // The router stops before the tags and the client are released, so no handler is still serving
    // from them. The reset then drops the endpoint and router while the runtime is still running.
    rt->block_on(serving->router.shutdown());
    serving.reset();
  } else {
    // A failed import or bind has already been reported; it still goes through the same teardown
    // below.
    code = 1;
  }
  held.clear();
  store.reset();
  const auto closed = rt->block_on(started->owner.close(10s));
  if (closed != corvane_blobs::store::fs::CloseOutcome::Stopped) {
    complain("the store did not stop in time");
    // _exit neither flushes the streams nor runs destructors, so the output is pushed out by hand
    // first.
    std::cout.flush();
    std::cerr.flush();
    ::_exit(code == 0 ? 1 : code);
  }
  rt->shutdown();
  return code;
}

}  // namespace

// Only --store followed by a value is an option; each other argument is a PATH. When --store is
// repeated, the last one counts.
int run_serve(int argc, char** argv) {
  std::optional<std::filesystem::path> store_arg;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store_arg = argv[++i];
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    complain("usage: blob_peer serve [--store DIR] PATH...");
    return 2;
  }
  // The lambda may capture paths by reference because serve_until_stopped returns only after
  // serving has ended, and start receives its own copy.
  return serve_until_stopped(store_arg, [&](async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                            std::vector<TempTag>& held) { return start(rt, store, paths, held); });
}

// Parses the options and the whole manifest before the store is opened, so a bad line ends the run
// with nothing imported. The manifest is required and checked even when --root makes its entries
// irrelevant.
int run_serve_collection(int argc, char** argv) {
  static constexpr const char* kUsage =
      "usage: blob_peer serve-collection [--store DIR] [--extra-hash] [--drop-hash] [--meta FILE] "
      "[--root FILE] MANIFEST";
  std::optional<std::filesystem::path> store_arg;
  std::optional<std::filesystem::path> manifest;
  CraftedCollection crafted;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--store" && i + 1 < argc) {
      store_arg = argv[++i];
    } else if (a == "--meta" && i + 1 < argc) {
      crafted.meta = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      crafted.root = argv[++i];
    } else if (a == "--extra-hash") {
      crafted.extra_hash = true;
    } else if (a == "--drop-hash") {
      crafted.drop_hash = true;
    } else if (!manifest && !a.starts_with("--")) {
      manifest = std::string(a);
    } else {
      // Reached by an unknown option, an option without its value and a second MANIFEST.
      complain(kUsage);
      return 2;
    }
  }
  if (!manifest) {
    complain(kUsage);
    return 2;
  }
  std::ifstream in(*manifest);
  if (!in) {
    complain(manifest->string() + ": cannot read");
    return 1;
  }
  std::size_t line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // The first tab splits the line; later ones belong to the file name. For "612e747874", a tab
    // and "data/x", the tab is at 10, the name decodes to "a.txt" and the file is "data/x". A
    // blank line has no tab and is refused with its number.
    const auto tab = line.find('\t');
    auto name = tab == std::string::npos ? std::nullopt : from_hex(std::string_view(line).substr(0, tab));
    if (!name) {
      complain(manifest->string() + ":" + std::to_string(line_no) + ": not HEXNAME<tab>FILE");
      return 2;
    }
    crafted.entries.emplace_back(std::move(*name), line.substr(tab + 1));
  }
  return serve_until_stopped(store_arg, [&](async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                            std::vector<TempTag>& held) {
    // Moving crafted out is possible because prepare is called exactly once.
    return start_crafted(rt, store, std::move(crafted), held);
  });
}

}  // namespace blob_peer
