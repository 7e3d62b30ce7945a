// `blob_peer fetch TICKET OUT [--store DIR]`: connects to the ticket's address (relays disabled, no
// address lookup) on the blob ALPN, fetches what its store lacks of the ticket's content, prints the
// final counters, exports the content to OUT (a raw blob as the file OUT, a collection as the folder
// OUT with one file per entry, each written from a verified export of the blob) and closes its store.
//
// Collection entry names come from the peer: a name that is absolute or has an empty, "." or ".."
// component is refused, so nothing is written outside OUT.

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "blob_peer.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/hash_seq.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/get/fetch.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "platform/async/runtime.h"

namespace blob_peer {

namespace {

namespace asio = boost::asio;
namespace blobs = corvane_blobs::api::blobs;
using corvane_blobs::api::StoreClient;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using namespace std::chrono_literals;

// A relative path of plain components ("a/b.txt"); nullopt otherwise.
std::optional<std::filesystem::path> entry_path(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = name.find('/', at);
    const std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out /= part;
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

// Writes the blob to `target` from a verified export of all its chunks, one chunk group at a time
// (the groups arrive in ascending offset order); only an export that ends with its end item counts.
asio::awaitable<bool> export_blob(StoreClient store, Hash hash, std::filesystem::path target) {
  auto handle = store.export_trellane(blobs::ExportTrellaneRequest{hash, trellane::ChunkRangeSet::all()}, 32);
  auto open = std::move(handle).open();
  auto items = co_await std::move(open);
  if (!items) {
    complain("export of " + hash.to_hex() + " failed: " + items.error().chain());
    co_return false;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    complain("cannot write " + target.string());
    co_return false;
  }
  std::uint64_t at = 0;
  for (;;) {
    auto recv = items->recv();
    auto item = co_await std::move(recv);
    if (!item) break;
    if (std::holds_alternative<blobs::EncodedItem::Finished>(item->value)) {
      out.close();
      if (!out) complain("writing " + target.string() + " failed");
      co_return static_cast<bool>(out);
    }
    if (auto* failed = std::get_if<blobs::EncodedItem::Failed>(&item->value)) {
      complain("export of " + hash.to_hex() + " failed: " + failed->error.chain());
      co_return false;
    }
    auto* leaf = std::get_if<blobs::EncodedItem::Leaf>(&item->value);
    if (leaf == nullptr) continue;
    if (leaf->offset != at) {
      complain("export of " + hash.to_hex() + " skipped bytes");
      co_return false;
    }
    const auto bytes = leaf->data.span();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    at += bytes.size();
  }
  complain("export of " + hash.to_hex() + " ended early");
  co_return false;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_whole(StoreClient store, Hash hash) {
  auto op = blobs::read_blob_bytes(store, hash);
  auto got = co_await std::move(op);
  if (!got) {
    complain("reading " + hash.to_hex() + " failed: " + got.error().chain());
    co_return std::nullopt;
  }
  co_return std::vector<std::uint8_t>(got->span().begin(), got->span().end());
}

asio::awaitable<bool> export_collection(StoreClient store, Hash root, std::filesystem::path out) {
  auto root_op = read_whole(store, root);
  auto root_bytes = co_await std::move(root_op);
  if (!root_bytes) co_return false;
  auto seq = corvane_blobs::format::HashSeq::try_from_bytes(
      std::make_shared<const std::vector<std::uint8_t>>(std::move(*root_bytes)));
  if (!seq || seq->empty()) {
    complain("the root is not a collection");
    co_return false;
  }
  auto meta_op = read_whole(store, *seq->get(0));
  auto meta = co_await std::move(meta_op);
  if (!meta) co_return false;
  auto collection = corvane_blobs::format::Collection::from_blobs(*seq, *meta);
  if (!collection) {
    complain("the root is not a collection: " + collection.error().chain());
    co_return false;
  }
  for (std::size_t i = 0; i < collection->size(); ++i) {
    const auto rel = entry_path(collection->names()[i]);
    if (!rel) {
      complain("refusing the entry name \"" + collection->names()[i] + "\"");
      co_return false;
    }
    const std::filesystem::path target = out / *rel;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      complain("creating " + target.parent_path().string() + " failed: " + ec.message());
      co_return false;
    }
    auto op = export_blob(store, *seq->get(i + 1), target);
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

asio::awaitable<int> fetch_and_export(platform::async::Runtime& rt, StoreClient store, std::string ticket_text,
                                      std::filesystem::path out) {
  auto ticket = corvane_blobs::format::parse_ticket(ticket_text);
  if (!ticket) {
    complain("invalid ticket: " + ticket.error().chain());
    co_return 2;
  }
  // A named builder: `bind` runs after this statement and reads the builder it was called on.
  auto builder = peer_builder({});
  auto bind = std::move(builder).bind(rt);
  auto endpoint = co_await std::move(bind);
  if (!endpoint) {
    complain("bind failed: " + platform::error::error_report(endpoint.error()));
    co_return 1;
  }
  int code = 1;
  {
    auto connect = endpoint->connect(ticket->addr, std::string(corvane_blobs::protocol::kBlobsAlpn));
    auto connection = co_await std::move(connect);
    if (!connection) {
      complain("connect failed: " + connection.error().chain());
    } else {
      auto done = corvane_blobs::get::fetch(store, *connection, ticket->hash_and_format()).complete();
      auto stats = co_await std::move(done);
      connection->close(0, "done");
      if (!stats) {
        complain("fetch failed: " + stats.error().chain());
      } else {
        say(stats->debug());
        auto op = ticket->format == ContentFormat::Raw ? export_blob(store, ticket->hash, out)
                                                       : export_collection(store, ticket->hash, out);
        code = co_await std::move(op) ? 0 : 1;
      }
    }
  }
  auto close = endpoint->close();
  co_await std::move(close);
  co_return code;
}

}  // namespace

int run_fetch(int argc, char** argv) {
  std::optional<std::filesystem::path> store_arg;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store_arg = argv[++i];
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.size() != 2) {
    complain("usage: blob_peer fetch TICKET OUT [--store DIR]");
    return 2;
  }
  const StoreDir dir(store_arg);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  auto started = rt->block_on(corvane_blobs::store::fs::start_fs_store(dir.path()));
  if (!started) {
    complain("opening the store failed: " + started.error().chain());
    rt->shutdown();
    return 1;
  }
  std::optional<StoreClient> store = std::move(started->client);
  int code = rt->block_on(fetch_and_export(*rt, *store, positional[0], std::filesystem::absolute(positional[1])));
  store.reset();
  const auto closed = rt->block_on(started->owner.close(10s));
  if (closed != corvane_blobs::store::fs::CloseOutcome::Stopped) {
    complain("the store did not stop in time");
    if (code == 0) code = 1;
  }
  rt->shutdown();
  return code;
}

}  // namespace blob_peer
