// `blob_peer serve` as a real process in a network namespace; the test process fetches from it over
// the blob protocol with raw requests from a second namespace joined by a veth pair. Needs root:
// without it every test fails with the namespace helper's message.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/relay_defaults.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/hash_seq.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/util/stream.h"
#include "mosk/tree_store/page_store/header.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"
#include "peer_files.h"
#include "trellane/child_ranges_seq.h"
#include "trellane/outboard.h"
#include "trellane/verified_encoder.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace async = platform::async;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using corvane_blobs::format::Ticket;
using test_support::net::VethPair;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using blob_peer_test::blob_peer;
using blob_peer_test::pattern;
using blob_peer_test::write_file;

Bytes verified_stream(const Bytes& data) {
  auto ob = trellane::compute_outboard(data);
  return *trellane::encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
}

Hash hash_of(const Bytes& data) { return Hash(trellane::compute_outboard(data).root); }

bool recovery_required(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  std::array<std::uint8_t, mosk::tree_store::page_store::kDbHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto decoded = mosk::tree_store::page_store::decode_file_header(bytes);
  return !decoded || decoded->first.recovery_required;
}

// This test's scratch directory, /tmp/kst-blob-peer-*.
class Scratch : public blob_peer_test::Scratch {
 public:
  Scratch() : blob_peer_test::Scratch("/tmp/kst-blob-peer-XXXXXX") {}
};

// What one raw Get of a whole blob brought back: the bytes, or the reset code.
struct Answer {
  Bytes bytes;
  std::optional<std::uint64_t> reset;
};

// A client endpoint inside namespace b of `pair` with its own runtime.
class Fetcher {
 public:
  explicit Fetcher(VethPair& pair) {
    auto entered = pair.b().enter();
    if (!entered) throw std::runtime_error(entered.error().message());
    entered_.emplace(std::move(*entered));
    rt_ = std::move(*async::Runtime::create({.worker_threads = 2}));
    corvane::EndpointBuilder b;
    b.set_default_crypto_provider();
    b.set_relay_mode(corvane::RelayMode::disabled());
    ep_ = rt_->block_on(std::move(b).bind(*rt_)).value();
  }
  ~Fetcher() {
    if (conn_) conn_->close(0, "done");
    rt_->block_on(ep_->close());
    ep_.reset();
    conn_.reset();
    rt_->shutdown();
    rt_.reset();
  }

  bool connect(const Ticket& ticket) {
    auto r = rt_->block_on(async::timeout(async::Clock::real(), 10s,
                                          ep_->connect(ticket.addr, std::string(corvane_blobs::protocol::kBlobsAlpn))));
    if (!r || !*r) return false;
    conn_.emplace(std::move(**r));
    return true;
  }

  Answer get(const Hash& h) {
    return rt_->block_on([](corvane::Connection conn, Hash hash) -> asio::awaitable<Answer> {
      auto op = conn.open_bi();
      auto opened = co_await std::move(op);
      if (!opened) co_return Answer{};
      const Bytes request =
          corvane_blobs::protocol::GetRequest{
              hash, *trellane::ChildRangesSeq::from_entries({{0, ChunkRangeSet::all()}, {1, {}}})}
              .to_request_bytes();
      auto write_op = corvane_blobs::util::send_stream_write_slice(opened->first, request);
      (void)co_await std::move(write_op);
      (void)opened->first.finish();
      auto read = opened->second.read_to_end(std::size_t{64} << 20);
      auto got = co_await std::move(read);
      if (!got) co_return Answer{{}, got.error().code()};
      co_return Answer{std::move(*got), std::nullopt};
    }(*conn_, h));
  }

 private:
  std::optional<test_support::net::Namespace::Entered> entered_;
  std::unique_ptr<async::Runtime> rt_;
  std::optional<corvane::Endpoint> ep_;
  std::optional<corvane::Connection> conn_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file and a folder served by one process: one ticket per path in argument order; each file and
// the collection's blobs arrive as their verified streams; a blob the store holds but that is no
// part of what was printed is refused with code 1; SIGINT ends the process with 0 and leaves the
// store's database clean.
TEST(BlobPeerServe, ServesWhatItPrintedAndNothingElseAndClosesItsStoreOnSigint) {
  Scratch scratch;
  const Bytes single = pattern(300'000, 1);
  write_file(scratch.root() / "single.bin", single);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a.txt", pattern(10, 2)}, {"sub/b.bin", pattern(70'000, 3)}, {"sub/deeper/c", pattern(0, 4)}};
  for (const auto& [name, data] : files) write_file(scratch.root() / "folder" / name, data);
  fs::create_symlink(scratch.root() / "single.bin", scratch.root() / "folder" / "link");
  // Imported earlier into the same store, but not served by this run.
  const Bytes other = pattern(5000, 9);
  write_file(scratch.root() / "other.bin", other);
  const fs::path store = scratch.root() / "store";
  {
    auto pair = VethPair::create();
    ASSERT_TRUE(pair) << pair.error().message();
    test_support::net::NetnsChild first((*pair)->a().name(), blob_peer(),
                                        {"serve", "--store", store.string(), (scratch.root() / "other.bin").string()},
                                        "kst-blob-peer-first");
    ASSERT_TRUE(first.line("blob", 30s)) << first.report();
    first.interrupt(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.report();
  }
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().message();
  test_support::net::NetnsChild peer((*pair)->a().name(), blob_peer(),
                                     {"serve", "--store", store.string(), (scratch.root() / "single.bin").string(),
                                      (scratch.root() / "folder").string()},
                                     "kst-blob-peer-serve");
  ASSERT_TRUE(peer.line("blob", 30s)) << peer.report();
  std::vector<std::string> tickets;
  for (int i = 0; i < 500 && tickets.size() < 2; ++i) {
    tickets = lines_of(peer.out());
    if (tickets.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tickets.size(), 2u) << peer.report();
  auto file_ticket = corvane_blobs::format::parse_ticket(tickets[0]);
  auto folder_ticket = corvane_blobs::format::parse_ticket(tickets[1]);
  ASSERT_TRUE(file_ticket && folder_ticket) << peer.report();
  EXPECT_EQ(file_ticket->format, ContentFormat::Raw);
  EXPECT_EQ(file_ticket->hash, hash_of(single));
  EXPECT_EQ(folder_ticket->format, ContentFormat::HashSeq);
  {
    Fetcher fetcher(**pair);
    ASSERT_TRUE(fetcher.connect(*file_ticket)) << peer.report();
    EXPECT_EQ(fetcher.get(file_ticket->hash).bytes, verified_stream(single));

    // The folder: its files in walk order (the link left out), named by their path below it.
    std::vector<std::pair<std::string, Hash>> entries;
    for (const auto& [name, data] : files) entries.emplace_back(name, hash_of(data));
    std::sort(entries.begin(), entries.end());
    const Answer root = fetcher.get(folder_ticket->hash);
    ASSERT_FALSE(root.reset) << *root.reset;
    ASSERT_GE(root.bytes.size(), 8u);
    const Bytes seq(root.bytes.begin() + 8, root.bytes.end());
    ASSERT_EQ(seq.size(), 32 * (files.size() + 1));
    std::array<std::uint8_t, 32> first{};
    std::copy_n(seq.begin(), 32, first.begin());
    const Hash meta_hash(first);
    const Answer meta = fetcher.get(meta_hash);
    ASSERT_FALSE(meta.reset);
    const Bytes meta_bytes(meta.bytes.begin() + 8, meta.bytes.end());
    auto collection = corvane_blobs::format::Collection::from_blobs(
        corvane_blobs::format::HashSeq::try_from_bytes(std::make_shared<const Bytes>(seq)).value(), meta_bytes);
    ASSERT_TRUE(collection) << collection.error().message();
    std::vector<std::pair<std::string, Hash>> got;
    for (std::size_t i = 0; i < collection->size(); ++i) got.emplace_back(collection->names()[i], collection->hashes()[i]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, entries);
    for (const auto& [name, data] : files) EXPECT_EQ(fetcher.get(hash_of(data)).bytes, verified_stream(data)) << name;

    // Held by the store, not served.
    EXPECT_EQ(fetcher.get(hash_of(other)).reset, std::optional<std::uint64_t>(1));
  }
  peer.interrupt(SIGINT);
  EXPECT_EQ(peer.wait(20s), 0) << peer.report();
  EXPECT_FALSE(recovery_required(store / "blobs.db"));
}

// What the caller gets wrong ends the process with a message and exit 1 (2 for usage), printing no
// ticket.
TEST(BlobPeerServe, RefusesWhatItCannotServe) {
  Scratch scratch;
  fs::create_directories(scratch.root() / "empty" / "inner");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"serve"}, 2, "usage"},
      {{"serve", (scratch.root() / "missing").string()}, 1, "file or folder not found"},
      {{"serve", (scratch.root() / "empty").string()}, 1, "folder contains no files"},
  };
  auto ns = test_support::net::Namespace::create_lone();
  ASSERT_TRUE(ns) << ns.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    if (args.size() > 1) args.insert(args.begin() + 1, {"--store", (scratch.root() / "store").string()});
    test_support::net::NetnsChild child((*ns)->name(), blob_peer(), args, "kst-blob-peer-refuse");
    EXPECT_EQ(child.wait(20s), c.code) << child.report();
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.report().find(c.message), std::string::npos) << child.report();
  }
}

}  // namespace
