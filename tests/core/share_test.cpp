// The device's endpoint and shares, in-process against the real store and history database. The
// binary moves itself into a network namespace of its own first: the endpoint applies the default
// preset, and nothing it tries may leave the machine.
#include "core/share.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "core/blob_store.h"
#include "core/data_dir.h"
#include "core/device_endpoint.h"
#include "core/scratch.h"
#include "core/transfer_history.h"
#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/relay_defaults.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/collection_store.h"
#include "corvane_blobs/format/hash_seq.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/net/namespace.h"
#include "trellane/child_ranges_seq.h"
#include "trellane/outboard.h"
#include "trellane/verified_encoder.h"

namespace core {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using core_test::ScratchHome;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const ShareOptions kQuick{200ms};

std::unique_ptr<async::Runtime> runtime() { return std::move(*async::Runtime::create({.worker_threads = 2})); }

// Hashes the text directly, which gives the tests an expected value that does not pass through
// share_path or the store.
Hash hash_of(const std::string& text) {
  const Bytes data(text.begin(), text.end());
  return Hash::of(data);
}

// The newest row comes first, so at(0) is the latest share. The limit of 100 is well above the six
// rows that the longest test writes.
std::vector<TransferRecord> rows() { return query_transfers(*history_db_path(), 100).value(); }

// The blob store belongs to the process, not to one test. Each test that shares calls this last,
// while its runtime still exists, because the close itself runs on that runtime; anything but a
// full stop within 10 s fails the test.
void close_store(async::Runtime& rt) {
  EXPECT_EQ(rt.block_on(process_blob_store().close(10s)), corvane_blobs::store::fs::CloseOutcome::Stopped);
}

// Both rounds use the same scratch home: the first bind has to create the key file, the second
// finds it there. Comparing with device_id_text() in each round ties the endpoint's ID to the
// stored identity.
TEST(BindEndpoint, TheIdIsTheDeviceIdAndAFreshDeviceGetsItsKeyFirst) {
  ScratchHome home;
  auto rt = runtime();
  EXPECT_FALSE(fs::exists(home.data() / "identity.key"));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "fresh device" : "restart");
    auto ep = rt->block_on(bind_endpoint(*rt));
    ASSERT_TRUE(ep.has_value()) << ep.error().report();
    EXPECT_TRUE(fs::exists(home.data() / "identity.key"));
    EXPECT_EQ(ep->id().display(), device_id_text().value());
    rt->block_on(ep->close());
  }
}

TEST(BindEndpoint, AWrongSizedKeyFailsWithTheIdentityError) {
  ScratchHome home;
  // One byte short of a 32-byte key. The size check at the end shows that the bad file is left as
  // it was and not replaced by a new key, which would give the device another ID.
  home.write("kestrune/identity.key", std::string(31, 'k'));
  auto rt = runtime();
  auto ep = rt->block_on(bind_endpoint(*rt));
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().report(), "Error: identity.key is corrupted (wrong size)");
  EXPECT_EQ(fs::file_size(home.data() / "identity.key"), 31u);
}

// The shapes of a share: what it serves, how it is named and recorded, and what it refuses.
TEST(SharePath, FilesAndFoldersAreImportedNamedAndRecorded) {
  ScratchHome home;
  home.write("docs/report.txt", "quarterly");
  home.write("tree/a/b/c.txt", "deep");
  home.write("tree/top.txt", "top level");
  // Neither link may add an entry. If they were followed, the folder would hold more than the two
  // regular files that the share below has to report.
  fs::create_symlink(home.path() / "docs/report.txt", home.path() / "tree/link-to-file");
  fs::create_symlink(home.path() / "docs", home.path() / "tree/link-to-folder");
  fs::create_directories(home.path() / "hollow/x/y");
  fs::create_directories(home.path() / "hollow/z");
  auto rt = runtime();
  // The working directory belongs to the whole process. It is moved so that the relative paths
  // below ("docs/...", "hollow", "missing.txt") resolve inside the scratch home, and put back at
  // the end so that later tests do not inherit it.
  const fs::path cwd = fs::current_path();
  fs::current_path(home.path());

  // Inside a coroutine the ASSERT macros cannot be used, since they expand to a plain return;
  // hence EXPECT followed by a co_return wherever the next lines need the value. Capturing by
  // reference is fine because block_on finishes before the lambda and the locals go away.
  rt->block_on([&]() -> asio::awaitable<void> {
    // A relative path: recorded as its canonical path, named after its last component.
    {
      auto op = share_path("docs/../docs/report.txt", kQuick);
      auto shared = co_await std::move(op);
      EXPECT_TRUE(shared.has_value()) << (shared ? "" : shared.error().report());
      if (!shared) co_return;
      EXPECT_FALSE(shared->is_folder);
      EXPECT_EQ(shared->file_count, 1u);
      EXPECT_EQ(shared->size, 9u);
      EXPECT_EQ(shared->hash, hash_of("quarterly").to_hex());
      // A single file holds no temporary tag, while the folder share below holds exactly one.
      EXPECT_TRUE(shared->temp_tags.empty());
      // The ticket is parsed back to show that it agrees with the share: Raw format for a lone
      // file, the same hash, and the ID of the endpoint that serves it.
      auto ticket = corvane_blobs::format::parse_ticket(shared->ticket);
      EXPECT_TRUE(ticket.has_value());
      if (ticket) {
        EXPECT_EQ(ticket->format, ContentFormat::Raw);
        EXPECT_EQ(ticket->hash.to_hex(), shared->hash);
        EXPECT_EQ(ticket->addr.id, shared->endpoint->id());
      }
      // The row is read while the share is still in scope, which is why its status is "active".
      // The size guard keeps a missing row from turning into an out-of-range access.
      auto all = rows();
      EXPECT_EQ(all.size(), 1u);
      if (all.size() == 1) {
        EXPECT_EQ(all[0].direction, "send");
        EXPECT_EQ(all[0].file_name, "report.txt");
        EXPECT_EQ(all[0].path, fs::canonical(home.path() / "docs/report.txt").string());
        EXPECT_EQ(all[0].hash, shared->hash);
        EXPECT_EQ(all[0].size, 9);
        EXPECT_EQ(all[0].status, "active");
      }
    }
    // Dropping the share stopped it.
    EXPECT_EQ(rows().at(0).status, "stopped");

    // A folder: its regular files (the links skipped) named below it, a hash sequence of
    // (n + 1) x 32 bytes with the metadata blob first.
    {
      auto op = share_path(home.path() / "tree", kQuick);
      auto shared = co_await std::move(op);
      EXPECT_TRUE(shared.has_value()) << (shared ? "" : shared.error().report());
      if (!shared) co_return;
      EXPECT_TRUE(shared->is_folder);
      EXPECT_EQ(shared->file_count, 2u);
      // "deep" is 4 bytes and "top level" is 9, so the folder's size is 13: file contents only,
      // without the metadata blob or the hash sequence.
      EXPECT_EQ(shared->size, 4u + 9u);
      EXPECT_EQ(shared->temp_tags.size(), 1u);
      auto store_op = open_blob_store();
      auto store = co_await std::move(store_op);
      EXPECT_TRUE(store.has_value());
      const Hash root_hash = corvane_blobs::format::parse_ticket(shared->ticket).value().hash;
      EXPECT_EQ(root_hash.to_hex(), shared->hash);
      auto seq_op = corvane_blobs::api::blobs::read_blob_bytes(*store, root_hash);
      auto seq_bytes = co_await std::move(seq_op);
      EXPECT_TRUE(seq_bytes.has_value());
      if (!seq_bytes) co_return;
      // Two files plus the metadata blob make three hashes, 96 bytes in all.
      EXPECT_EQ(seq_bytes->size(), 3u * 32u);
      auto seq = corvane_blobs::format::HashSeq::try_from_bytes(
          std::make_shared<const Bytes>(seq_bytes->span().begin(), seq_bytes->span().end())).value();
      // Entry 0 of the sequence is the hash of the metadata blob. The names come from that blob
      // and the file hashes from the rest of the sequence, so both are needed to rebuild the
      // collection.
      auto meta_op = corvane_blobs::api::blobs::read_blob_bytes(*store, seq.get(0).value());
      auto meta = co_await std::move(meta_op);
      EXPECT_TRUE(meta.has_value());
      if (!meta) co_return;
      auto collection = corvane_blobs::format::Collection::from_blobs(seq, meta->span());
      EXPECT_TRUE(collection.has_value());
      if (!collection) co_return;
      // Collected into a set because the order in which the folder is walked is not part of what
      // is tested. Pairing each name with its hash still catches contents filed under the wrong
      // name.
      std::set<std::pair<std::string, Hash>> entries;
      for (std::size_t i = 0; i < collection->size(); ++i) entries.emplace(collection->names()[i], collection->hashes()[i]);
      EXPECT_EQ(entries, (std::set<std::pair<std::string, Hash>>{{"a/b/c.txt", hash_of("deep")},
                                                                   {"top.txt", hash_of("top level")}}));
      EXPECT_EQ(rows().at(0).file_name, "tree/ (2 files)");
    }

    // Names that are not UTF-8, of a folder's file and of a file shared alone: shared all the same (the
    // store cannot record such a path, so the file is copied in), the name mended with U+FFFD.
    {
      const std::string big(20'000, 'L');
      // A lone byte E9 before a dot is not valid UTF-8. It is one bad byte in the file's name on
      // disk and becomes one U+FFFD in the names checked below.
      home.write("latin/caf\xe9.bin", big);
      auto folder_op = share_path(home.path() / "latin", kQuick);
      auto folder = co_await std::move(folder_op);
      EXPECT_TRUE(folder.has_value()) << (folder ? "" : folder.error().report());
      auto file_op = share_path(home.path() / "latin" / "caf\xe9.bin", kQuick);
      auto file = co_await std::move(file_op);
      EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().report());
      if (!folder || !file) co_return;
      EXPECT_EQ(file->hash, hash_of(big).to_hex());
      // The file was shared after the folder, so its row comes first. The folder's label keeps the
      // plural form even for one file.
      EXPECT_EQ(rows().at(0).file_name, "caf\uFFFD.bin");
      EXPECT_EQ(rows().at(1).file_name, "latin/ (1 files)");
      auto store_op = open_blob_store();
      auto store = co_await std::move(store_op);
      EXPECT_TRUE(store.has_value());
      if (!store) co_return;
      // Loads the collection through the root hash in the ticket, as a reader of the share would,
      // to show that the mended name sits beside the hash of the unchanged contents.
      auto load_op = corvane_blobs::api::load_collection(*store, corvane_blobs::format::parse_ticket(folder->ticket).value().hash);
      auto collection = co_await std::move(load_op);
      EXPECT_TRUE(collection.has_value());
      if (collection) {
        EXPECT_EQ(collection->names(), std::vector<std::string>{"caf\uFFFD.bin"});
        EXPECT_EQ(collection->hashes(), std::vector<Hash>{hash_of(big)});
      }
    }

    // The same content again: the same hash, a row of its own.
    {
      // A relative and an absolute path to one file, with both shares alive at the same time.
      // Equal contents give equal hashes, so only the history ID tells the two apart.
      auto first_op = share_path("docs/report.txt", kQuick);
      auto first = co_await std::move(first_op);
      auto second_op = share_path(home.path() / "docs" / "report.txt", kQuick);
      auto second = co_await std::move(second_op);
      EXPECT_TRUE(first && second);
      if (first && second) {
        EXPECT_EQ(first->hash, second->hash);
        EXPECT_NE(first->history_id, second->history_id);
      }
    }
    // One row each for the report, the tree, the latin folder and its file, plus two for the
    // repeated report: six. The count is taken again after the refusals to show that they added
    // none.
    const std::size_t before = rows().size();
    EXPECT_EQ(before, 6u);

    // What cannot be shared records nothing.
    struct Refusal {
      fs::path path;
      std::string report;
    };
    // The hollow folder contains only directories, so there is nothing to serve. For the missing
    // path only the beginning of the report is compared, since the cause that follows is not
    // pinned here.
    for (const Refusal& r : {Refusal{"hollow", "Error: folder contains no files"},
                             Refusal{"missing.txt", "Error: file or folder not found\n\nCaused by:\n    "}}) {
      SCOPED_TRACE(r.path.string());
      auto refused_op = share_path(r.path, kQuick);
      auto refused = co_await std::move(refused_op);
      EXPECT_FALSE(refused.has_value());
      if (!refused) {
        EXPECT_EQ(refused.error().report().rfind(r.report, 0), 0u) << refused.error().report();
      }
    }
    EXPECT_EQ(rows().size(), before);
  }());
  fs::current_path(cwd);
  close_store(*rt);
}

// Builds the bytes that a complete reply for this text should hold: the outboard is computed from
// the text and the full range encoded against its root. The test can then compare the reply byte
// for byte.
Bytes verified_stream(const std::string& text) {
  const Bytes data(text.begin(), text.end());
  auto ob = trellane::compute_outboard(data);
  return *trellane::encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
}

// While share B is served, the hash of an earlier share A, still in the store, is refused (reset
// code 1), and B itself arrives whole.
TEST(SharePath, ServesOnlyItsOwnShare) {
  ScratchHome home;
  home.write("a.txt", "the first share");
  home.write("b.txt", "the second share");
  auto rt = runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    {
      // Share A lives only in this block, so it has been dropped before B starts. B is kept until
      // the coroutine ends, because dropping it would stop the serving that the client relies on.
      auto a_op = share_path(home.path() / "a.txt", kQuick);
      auto a = co_await std::move(a_op);
      EXPECT_TRUE(a.has_value());
    }
    auto b_op = share_path(home.path() / "b.txt", kQuick);
    auto b = co_await std::move(b_op);
    EXPECT_TRUE(b.has_value());
    if (!b) co_return;
    auto ticket = corvane_blobs::format::parse_ticket(b->ticket).value();
    corvane::EndpointBuilder builder;
    builder.set_default_crypto_provider();
    // The client is an endpoint of its own with relays switched off, so it has to reach B without
    // one.
    builder.set_relay_mode(corvane::RelayMode::disabled());
    auto bind_op = std::move(builder).bind(*async::Runtime::current());
    auto client = co_await std::move(bind_op);
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    // The result has two layers, the timeout outside and the connection attempt inside, so both
    // are tested before the connection is used. The clock is the real one because actual network
    // traffic is awaited.
    auto connect_op = async::timeout(async::Clock::real(), 10s,
                                     client->connect(ticket.addr, std::string(corvane_blobs::protocol::kBlobsAlpn)));
    auto conn = co_await std::move(connect_op);
    EXPECT_TRUE(conn && *conn);
    if (conn && *conn) {
      // B's text is requested first on the same connection. When A's hash then fails, the
      // connection is known to work and the refusal can only concern that request.
      for (const auto& [text, whole] : {std::pair<std::string, bool>{"the second share", true}, {"the first share", false}}) {
        auto open_op = (**conn).open_bi();
        auto opened = co_await std::move(open_op);
        EXPECT_TRUE(opened.has_value());
        // Leaves the loop and not the coroutine, so the connection and the client are still closed
        // below.
        if (!opened) break;
        // Entry 0 asks for the whole of the root blob and entry 1 for nothing, so the reply is the
        // verified stream of a single blob.
        const Bytes request = corvane_blobs::protocol::GetRequest{
            hash_of(text), *trellane::ChildRangesSeq::from_entries({{0, ChunkRangeSet::all()}, {1, {}}})}
                                  .to_request_bytes();
        // The outcomes of writing and finishing are ignored on purpose: a refused stream may fail
        // at either step, and the read that follows is what decides the test.
        auto write_op = corvane_blobs::util::send_stream_write_slice(opened->first, request);
        (void)co_await std::move(write_op);
        (void)opened->first.finish();
        // Reads until the stream ends, up to 1,048,576 bytes, far more than the 16 bytes of B's
        // text and its encoding need.
        auto read_op = opened->second.read_to_end(1 << 20);
        auto got = co_await std::move(read_op);
        if (whole) {
          EXPECT_TRUE(got.has_value());
          if (got) {
            EXPECT_EQ(*got, verified_stream(text));
          }
        } else {
          EXPECT_FALSE(got.has_value());
          if (!got) {
            EXPECT_EQ(got.error().code(), std::optional<std::uint64_t>(1));
          }
        }
      }
      (**conn).close(0, "done");
    }
    auto close_op = client->close();
    co_await std::move(close_op);
  }());
  close_store(*rt);
}

}  // namespace
}  // namespace core

// The namespace is entered before any test runs, and so before any runtime starts its threads: on
// Linux a new thread inherits the network namespace of the thread that creates it, while threads
// already running would stay in the old one. If entering fails the program exits with 1 and runs
// no test, so nothing is tried on the machine's own network.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto entered = test_support::net::enter_private_network();
  if (!entered) {
    std::fprintf(stderr, "%s\n", entered.error().message().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
