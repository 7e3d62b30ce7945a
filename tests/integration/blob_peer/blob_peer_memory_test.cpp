// Memory of `blob_peer serve` and `blob_peer fetch` as child processes: the peak RSS each reaches
// (wait4, through kestrune_rss_probe, ASan's quarantine kept small) beside the same run with small
// content or without the load, in a namespace of their own with only `lo`. The test process plays
// the other side: a raw requester against serve, a raw provider answering fetch with chosen bytes.
// Blobs and stores live on /dev/shm. Needs root: without it every test fails with the namespace
// helper's message.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/relay_defaults.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/join_handle.h"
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
using corvane_blobs::protocol::GetRequest;
using test_support::net::Namespace;
using test_support::net::NetnsChild;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using blob_peer_test::blob_peer;
using blob_peer_test::pattern;

constexpr long kMiB = 1024;  // in KiB, as ru_maxrss counts

std::string rss_probe() { return test_support::binary_dir() + "/tests/integration/blob_peer/kestrune_rss_probe"; }

// This test's scratch directory, /dev/shm/kst-blob-mem-*.
class Scratch : public blob_peer_test::Scratch {
 public:
  Scratch() : blob_peer_test::Scratch("/dev/shm/kst-blob-mem-XXXXXX") {}
};

// `size` bytes of repeatable content written a mebibyte at a time (the test process stays small).
void write_content(const fs::path& p, std::size_t size, unsigned seed) {
  std::ofstream out(p, std::ios::binary);
  for (std::size_t at = 0, i = 0; at < size; at += 1 << 20, ++i) {
    const Bytes part = pattern(std::min<std::size_t>(1 << 20, size - at), seed * 1000 + static_cast<unsigned>(i));
    out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
  }
}

Bytes content(std::size_t size, unsigned seed) {
  Bytes out;
  out.reserve(size);
  for (std::size_t at = 0, i = 0; at < size; at += 1 << 20, ++i) {
    const Bytes part = pattern(std::min<std::size_t>(1 << 20, size - at), seed * 1000 + static_cast<unsigned>(i));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A blob_peer run measured by the probe.
class Measured {
 public:
  Measured(const Namespace& ns, const fs::path& scratch, const std::string& tag, std::vector<std::string> args)
      : rss_(scratch / (tag + ".rss")), child_(ns.name(), rss_probe(), probe_args(std::move(args)), tag) {}

  NetnsChild& child() { return child_; }
  // The peak RSS in KiB once the program has ended; -1 when the probe wrote none.
  long peak_kib() const {
    std::ifstream in(rss_);
    std::string word;
    long kib = -1;
    in >> word >> kib;
    return word == "peak_rss_kib" ? kib : -1;
  }

 private:
  std::vector<std::string> probe_args(std::vector<std::string> args) const {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string asan = given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string();
    asan += "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    std::vector<std::string> out{rss_.string(), "/usr/bin/env", "ASAN_OPTIONS=" + asan, blob_peer()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  fs::path rss_;
  NetnsChild child_;
};

corvane::EndpointBuilder builder(std::vector<std::string> alpns) {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  b.set_relay_mode(corvane::RelayMode::disabled());
  b.lookup_builders.clear();
  b.accepted_alpns = std::move(alpns);
  return b;
}

// An endpoint of the test process with a runtime of its own; made after entering the namespace.
class Side {
 public:
  explicit Side(std::vector<std::string> alpns) {
    rt_ = std::move(*async::Runtime::create({.worker_threads = 2}));
    auto b = builder(std::move(alpns));
    ep_ = rt_->block_on(std::move(b).bind(*rt_)).value();
  }
  ~Side() {
    for (auto& t : tasks_) t.abort();
    tasks_.clear();
    held_.clear();
    if (conn_) conn_->close(0, "done");
    rt_->block_on(ep_->close());
    ep_.reset();
    conn_.reset();
    rt_->shutdown();
  }

  async::Runtime& rt() { return *rt_; }
  corvane::Endpoint& endpoint() { return *ep_; }

  bool connect(const Ticket& ticket) {
    auto r = rt_->block_on(async::timeout(async::Clock::real(), 10s,
                                          ep_->connect(ticket.addr, std::string(corvane_blobs::protocol::kBlobsAlpn))));
    if (!r || !*r) return false;
    conn_.emplace(std::move(**r));
    return true;
  }

  // Opens `n` request streams, writes `bytes` on each (finishing them when `finish`) and keeps them
  // open without reading.
  void hold_streams(int n, const Bytes& bytes, bool finish) {
    for (int i = 0; i < n; ++i) {
      auto pair = rt_->block_on([](corvane::Connection c, Bytes b, bool fin) -> asio::awaitable<Held> {
        auto op = c.open_bi();
        auto opened = co_await std::move(op);
        if (!opened) co_return Held{};
        auto write = opened->first.write_all(b);
        (void)co_await std::move(write);
        if (fin) (void)opened->first.finish();
        co_return Held{std::move(opened->first), std::move(opened->second)};
      }(*conn_, bytes, finish));
      held_.push_back(std::move(pair));
    }
  }

  // One request; its answer read to the end: the bytes, or the reset code.
  std::pair<Bytes, std::optional<std::uint64_t>> request(const Bytes& bytes) {
    return rt_->block_on([](corvane::Connection c, Bytes b) -> asio::awaitable<std::pair<Bytes, std::optional<std::uint64_t>>> {
      auto op = c.open_bi();
      auto opened = co_await std::move(op);
      if (!opened) co_return std::pair{Bytes{}, std::optional<std::uint64_t>(999)};
      auto write = opened->first.write_all(b);
      (void)co_await std::move(write);
      (void)opened->first.finish();
      auto read = opened->second.read_to_end(std::size_t{64} << 20);
      auto got = co_await std::move(read);
      if (!got) co_return std::pair{Bytes{}, std::optional<std::uint64_t>(got.error().code())};
      co_return std::pair{std::move(*got), std::optional<std::uint64_t>()};
    }(*conn_, bytes));
  }

  void keep(async::JoinHandle<void> task) { tasks_.push_back(std::move(task)); }

 private:
  struct Held {
    std::optional<platform::quic::driver::SendStream> send;
    std::optional<platform::quic::driver::RecvStream> recv;
  };
  std::unique_ptr<async::Runtime> rt_;
  std::optional<corvane::Endpoint> ep_;
  std::optional<corvane::Connection> conn_;
  std::vector<Held> held_;
  std::vector<async::JoinHandle<void>> tasks_;
};

Bytes get_bytes(const Hash& hash, std::vector<trellane::ChildRangesEntry> entries) {
  return GetRequest{hash, *ChildRangesSeq::from_entries(std::move(entries))}.to_request_bytes();
}

std::optional<Ticket> first_ticket(NetnsChild& serve) {
  auto line = serve.line("blob", 60s);
  if (!line) return std::nullopt;
  std::istringstream in(serve.out());
  std::string text;
  std::getline(in, text);
  auto ticket = corvane_blobs::format::parse_ticket(text);
  if (!ticket) return std::nullopt;
  return *ticket;
}

// blob_peer serve of `file` and what `load` does to it from the test process; the serve's peak.
template <class Load>
long serve_peak(const Namespace& ns, const Scratch& scratch, const std::string& tag, const fs::path& file, Load load) {
  Measured serve(ns, scratch.root(), tag, {"serve", "--store", (scratch.root() / (tag + "-store")).string(), file.string()});
  auto ticket = first_ticket(serve.child());
  EXPECT_TRUE(ticket) << serve.child().report();
  if (!ticket) return -1;
  {
    Side client({});
    EXPECT_TRUE(client.connect(*ticket)) << serve.child().report();
    load(client, ticket->hash);
    serve.child().interrupt(SIGTERM);
    EXPECT_EQ(serve.child().wait(30s), 0) << serve.child().report();
  }
  fs::remove_all(scratch.root() / (tag + "-store"));
  return serve.peak_kib();
}

class BlobPeerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lone = Namespace::create_lone();
    ASSERT_TRUE(lone) << lone.error().message();
    ns_ = std::move(*lone);
    auto entered = ns_->enter();
    ASSERT_TRUE(entered) << entered.error().message();
    entered_.emplace(std::move(*entered));
  }
  void TearDown() override {
    entered_.reset();
    ns_.reset();
  }

  Scratch scratch_;
  std::unique_ptr<Namespace> ns_;
  std::optional<Namespace::Entered> entered_;
};

// Each request stream holds what its request brought so far, not the largest body it may grow to.
TEST_F(BlobPeerMemory, ServeGrowsByLessThan8MiBForAHundredOneByteStreams) {
  const fs::path file = scratch_.root() / "small.bin";
  write_content(file, 1000, 1);
  // A peak of a sanitized process moves by a few MiB from run to run on a loaded machine (its allocator
  // and threads): the pair is measured again, up to three times, before the growth counts. A stream
  // holding a large body grows the peak by far more, in every run.
  long idle = 0;
  long streams = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    idle = serve_peak(*ns_, scratch_, "serve-idle", file, [](Side&, const Hash&) {
      std::this_thread::sleep_for(500ms);
    });
    streams = serve_peak(*ns_, scratch_, "serve-streams", file, [](Side& client, const Hash&) {
      client.hold_streams(100, Bytes{0}, false);
      std::this_thread::sleep_for(500ms);
    });
    ASSERT_GT(idle, 0);
    ASSERT_GT(streams, 0);
    if (streams - idle < 8 * kMiB) break;
  }
  EXPECT_LT(streams - idle, 8 * kMiB) << "idle " << idle << " KiB, 100 streams " << streams << " KiB";
  RecordProperty("peak_kib", std::to_string(idle) + " / " + std::to_string(streams));
}

// Children of a root read as a hash sequence: the root's state first, then one window of hashes,
// never the root whole. A random 256 MiB root is a sequence of unknown hashes; serve refuses the
// first of them with code 1 (it serves only what it printed) once the window holding it was read.
TEST_F(BlobPeerMemory, ServeReadsTheChildrenOfALargeRootAWindowAtATime) {
  const auto children_of = [&](std::size_t size, const std::string& tag) {
    const fs::path file = scratch_.root() / (tag + ".bin");
    write_content(file, size, 2);
    const long peak = serve_peak(*ns_, scratch_, tag, file, [](Side& client, const Hash& hash) {
      auto [bytes, reset] = client.request(get_bytes(hash, {{1, ChunkRangeSet::all()}}));
      EXPECT_TRUE(bytes.empty());
      EXPECT_EQ(reset, std::optional<std::uint64_t>(1));
    });
    fs::remove(file);
    return peak;
  };
  const long small = children_of(std::size_t{1} << 20, "serve-root-1m");
  const long large = children_of(std::size_t{256} << 20, "serve-root-256m");
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large - small, 16 * kMiB) << "1 MiB root " << small << " KiB, 256 MiB root " << large << " KiB";
  RecordProperty("peak_kib", std::to_string(small) + " / " + std::to_string(large));
}

// A Get nobody reads holds its export's item buffer and what the connection's send window lets out.
TEST_F(BlobPeerMemory, ServeGrowsByLessThan96MiBForAHundredUnreadGetsOfA64MiBBlob) {
  const fs::path file = scratch_.root() / "large.bin";
  write_content(file, std::size_t{64} << 20, 3);
  const long idle = serve_peak(*ns_, scratch_, "serve-64m-idle", file, [](Side&, const Hash&) {
    std::this_thread::sleep_for(2s);
  });
  const long unread = serve_peak(*ns_, scratch_, "serve-64m-unread", file, [](Side& client, const Hash& hash) {
    client.hold_streams(100, get_bytes(hash, {{0, ChunkRangeSet::all()}, {1, {}}}), true);
    std::this_thread::sleep_for(2s);
  });
  ASSERT_GT(idle, 0);
  ASSERT_GT(unread, 0);
  EXPECT_LT(unread - idle, 96 * kMiB) << "idle " << idle << " KiB, 100 unread Gets " << unread << " KiB";
  RecordProperty("peak_kib", std::to_string(idle) + " / " + std::to_string(unread));
}

// What the raw provider does with the one Get a fetch sends.
struct Script {
  std::shared_ptr<const Bytes> answer;  // written, then the stream finished
  int own_streams = 0;                  // bidirectional and unidirectional streams opened and filled first
};

asio::awaitable<void> fill(platform::quic::driver::SendStream stream) {
  const Bytes block(1'250'000, 0x5a);
  auto write = stream.write_all(block);
  (void)co_await std::move(write);
}

asio::awaitable<void> answer_one(corvane::Endpoint ep, Script script) {
  auto next = ep.accept();
  auto incoming = co_await std::move(next);
  if (!incoming) co_return;
  auto accepting = std::move(*incoming).accept();
  if (!accepting) co_return;
  auto establish = accepting->established();
  auto conn = co_await std::move(establish);
  if (!conn) co_return;
  auto accept = conn->accept_bi();
  auto pair = co_await std::move(accept);
  if (!pair) co_return;
  auto read = pair->second.read_to_end(2 << 20);
  (void)co_await std::move(read);
  std::vector<async::JoinHandle<void>> fills;
  for (int i = 0; i < script.own_streams; ++i) {
    auto bi = conn->open_bi();
    auto b = co_await std::move(bi);
    if (b) fills.push_back(async::spawn(fill(std::move(b->first))));
    auto uni = conn->open_uni();
    auto u = co_await std::move(uni);
    if (u) fills.push_back(async::spawn(fill(std::move(*u))));
  }
  auto write = corvane_blobs::util::send_stream_write_slice(pair->first, *script.answer);
  (void)co_await std::move(write);
  // Finished rather than reset: a reset would discard what is still in flight of the answer.
  (void)pair->first.finish();
  auto closed = conn->wait_closed();
  (void)co_await std::move(closed);
  for (auto& f : fills) f.abort();
}

Bytes verified(const Bytes& data, std::size_t cut = SIZE_MAX) {
  auto ob = trellane::compute_outboard(data);
  Bytes out = *trellane::encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
  if (cut < out.size()) out.resize(cut);
  return out;
}

Hash hash_of(const Bytes& data) { return Hash(trellane::compute_outboard(data).root); }

// One blob_peer fetch of `content` into `store` against the raw provider; its peak and exit code.
std::pair<long, int> fetch_peak(const Namespace& ns, const Scratch& scratch, const std::string& tag,
                                corvane_blobs::format::HashAndFormat content, Script script, const fs::path& store) {
  Side provider({std::string(corvane_blobs::protocol::kBlobsAlpn)});
  for (int i = 0; i < 500 && provider.endpoint().addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
  const Ticket ticket(provider.endpoint().addr(), content.format, content.hash);
  provider.keep(async::spawn(provider.rt(), answer_one(provider.endpoint(), std::move(script))));
  Measured fetch(ns, scratch.root(), tag,
                 {"fetch", ticket.to_string(), (scratch.root() / (tag + ".out")).string(), "--store", store.string()});
  const int code = fetch.child().wait(60s);
  EXPECT_NE(code, -1) << fetch.child().report();
  return {fetch.peak_kib(), code};
}

// A root read as a hash sequence is received into the store and read back a window at a time: the
// answer is a large root of unknown hashes, then its end (the first child's header never comes).
TEST_F(BlobPeerMemory, FetchNeverHoldsALargeRootWhole) {
  const auto root_of = [&](std::size_t size, const std::string& tag) {
    const Bytes root = content(size, 4);
    const Hash hash = hash_of(root);
    auto answer = std::make_shared<const Bytes>(verified(root));
    auto [peak, code] = fetch_peak(*ns_, scratch_, tag, {hash, ContentFormat::HashSeq}, {answer}, scratch_.root() / (tag + "-store"));
    EXPECT_EQ(code, 1);
    fs::remove_all(scratch_.root() / (tag + "-store"));
    return peak;
  };
  const long small = root_of(std::size_t{1} << 20, "fetch-root-1m");
  const long large = root_of(std::size_t{64} << 20, "fetch-root-64m");
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large - small, 16 * kMiB) << "1 MiB root " << small << " KiB, 64 MiB root " << large << " KiB";
  RecordProperty("peak_kib", std::to_string(small) + " / " + std::to_string(large));
}

// A fetch resumed with the first part of a large root held: the hashes of that part are walked and
// their children observed as they come, and nothing is sized by the root. Each hash held costs one
// store observation (about a millisecond under the sanitizer), so the part held is 4,096 hashes; the
// pass's own bound over millions of children is shown by the local-state tests.
TEST_F(BlobPeerMemory, FetchResumedWithALargeRootHeldInPartBuildsNoTables) {
  const auto resumed = [&](std::size_t size, std::size_t held, const std::string& tag) {
    const Bytes root = content(size, 5);
    const Hash hash = hash_of(root);
    const fs::path store = scratch_.root() / (tag + "-store");
    // The first fetch gets the first part of the root, then the answer ends.
    auto part = std::make_shared<const Bytes>(verified(root, held));
    auto [first_peak, first_code] = fetch_peak(*ns_, scratch_, tag + "-first", {hash, ContentFormat::HashSeq}, {part}, store);
    EXPECT_EQ(first_code, 1);
    // The second one finds that part, asks for the rest and gets an empty answer.
    auto [peak, code] = fetch_peak(*ns_, scratch_, tag, {hash, ContentFormat::HashSeq},
                                   {std::make_shared<const Bytes>()}, store);
    EXPECT_EQ(code, 1);
    fs::remove_all(store);
    return peak;
  };
  // 8 bytes of size header, then 128 KiB of leaves and their parents.
  const long small = resumed(std::size_t{1} << 20, 8 + 131'072 + 64 * 15, "resume-1m");
  const long large = resumed(std::size_t{64} << 20, 8 + 131'072 + 64 * 21, "resume-64m");
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large - small, 16 * kMiB) << "1 MiB root " << small << " KiB, 64 MiB root " << large << " KiB";
  RecordProperty("peak_kib", std::to_string(small) + " / " + std::to_string(large));
}

// Streams the provider opens toward a fetch are accepted and dropped, so what it puts on them is not
// kept.
TEST_F(BlobPeerMemory, FetchDropsTheStreamsTheProviderOpens) {
  const Bytes blob = content(std::size_t{1} << 20, 6);
  const Hash hash = hash_of(blob);
  auto answer = std::make_shared<const Bytes>(verified(blob));
  auto [plain, plain_code] = fetch_peak(*ns_, scratch_, "fetch-plain", {hash, ContentFormat::Raw}, {answer},
                                        scratch_.root() / "plain-store");
  EXPECT_EQ(plain_code, 0);
  auto [crowded, crowded_code] = fetch_peak(*ns_, scratch_, "fetch-crowded", {hash, ContentFormat::Raw}, {answer, 100},
                                            scratch_.root() / "crowded-store");
  EXPECT_EQ(crowded_code, 0);
  ASSERT_GT(plain, 0);
  ASSERT_GT(crowded, 0);
  EXPECT_LT(crowded - plain, 16 * kMiB) << "plain " << plain << " KiB, 100 + 100 streams " << crowded << " KiB";
  RecordProperty("peak_kib", std::to_string(plain) + " / " + std::to_string(crowded));
}

}  // namespace
