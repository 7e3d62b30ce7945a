// `blob_peer serve`: imports each PATH into the store (a file as one blob, a folder as a collection
// of its files in walk order, links skipped), binds, serves those roots and nothing else through the
// protocol router, prints one ticket per PATH (in argument order) and serves until SIGINT or
// SIGTERM; then the router shuts down (which shuts the store down) and the store is closed.

#include <unistd.h>

#include <chrono>
#include <cstring>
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
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    complain(path.string() + ": file or folder not found");
    co_return std::nullopt;
  }
  if (std::filesystem::is_regular_file(status)) {
    auto op = import_file(store, path);
    auto tag = co_await std::move(op);
    if (!tag) co_return std::nullopt;
    const HashAndFormat root = tag->value();
    held.push_back(std::move(*tag));
    co_return root;
  }
  if (!std::filesystem::is_directory(status)) {
    complain(path.string() + ": neither a file nor a folder");
    co_return std::nullopt;
  }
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
  auto root_op = import_bytes(store, collection.root_bytes(meta_hash), ContentFormat::HashSeq);
  auto root = co_await std::move(root_op);
  if (!root) co_return std::nullopt;
  const HashAndFormat value = root->value();
  held.push_back(std::move(*root));
  co_return value;
}

struct Serving {
  corvane::Endpoint endpoint;
  corvane::protocol::ProtocolRouter router;
  std::vector<HashAndFormat> roots;
};

asio::awaitable<std::optional<Serving>> start(async::Runtime& rt, corvane_blobs::api::StoreClient store,
                                              std::vector<std::filesystem::path> paths, std::vector<TempTag>& held) {
  std::vector<HashAndFormat> roots;
  std::set<corvane_blobs::format::Hash> root_hashes;
  std::set<corvane_blobs::format::Hash> children;
  for (auto& p : paths) {
    auto op = import_path(store, std::filesystem::absolute(p), held, children);
    auto root = co_await std::move(op);
    if (!root) co_return std::nullopt;
    roots.push_back(*root);
    root_hashes.insert(root->hash);
  }
  // What was imported here is known whole: nothing needs reading back.
  auto served = std::make_shared<const corvane_blobs::provider::ServedRoots>(std::move(root_hashes), std::move(children));
  corvane::EndpointBuilder builder_of_endpoint = peer_builder({});  // alive until the bind completes
  auto bind = std::move(builder_of_endpoint).bind(rt);
  auto bound = co_await std::move(bind);
  if (!bound) {
    complain("bind failed: " + corvane::error_report(bound.error()));
    co_return std::nullopt;
  }
  corvane::protocol::ProtocolRouterBuilder builder(*bound);
  builder.add_handler(std::string(corvane_blobs::protocol::kBlobsAlpn),
                      std::make_unique<corvane_blobs::provider::BlobsProtocol>(
                          store, std::nullopt, std::move(served)));
  corvane::protocol::ProtocolRouter router = std::move(builder).spawn();
  co_return Serving{*bound, std::move(router), std::move(roots)};
}

}  // namespace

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
  const StoreDir dir(store_arg);
  auto rt = std::move(*async::Runtime::create({.worker_threads = 2}));
  auto started = rt->block_on(corvane_blobs::store::fs::start_fs_store(dir.path()));
  if (!started) {
    complain("opening the store failed: " + started.error().chain());
    rt->shutdown();
    return 1;
  }
  std::optional<corvane_blobs::api::StoreClient> store = std::move(started->client);
  std::vector<TempTag> held;
  auto serving = rt->block_on(start(*rt, *store, paths, held));
  int code = 0;
  if (serving) {
    // The direct addresses are known shortly after the bind.
    for (int i = 0; i < 200 && serving->endpoint.addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
    for (const auto& root : serving->roots) {
      say(corvane_blobs::format::Ticket(serving->endpoint.addr(), root.format, root.hash).to_string());
    }
    (void)wait_for_stop_signal();
    rt->block_on(serving->router.shutdown());
    serving.reset();
  } else {
    code = 1;
  }
  held.clear();
  store.reset();
  const auto closed = rt->block_on(started->owner.close(10s));
  if (closed != corvane_blobs::store::fs::CloseOutcome::Stopped) {
    complain("the store did not stop in time");
    std::cout.flush();
    std::cerr.flush();
    ::_exit(code == 0 ? 1 : code);
  }
  rt->shutdown();
  return code;
}

}  // namespace blob_peer
