// Verified import and export of one blob through the store's entity command bodies, on a real
// "blobs.db" and real files. One process does one step, so its peak RSS is that step's:
//
//   bench_blob_verified prepare SRC        writes SRC.otrl4 (the outboard) and prints the hash
//   bench_blob_verified import SRC DIR HASH   imports SRC into a fresh store in DIR until the reply:
//                                             the producer reads SRC and SRC.otrl4 in pre-order, no hashing
//   bench_blob_verified export DIR HASH       exports every chunk of the (complete) blob in DIR to an
//                                             in-process reader; the store reads and checks every piece
//
// Each timed step prints "seconds S rss_kib R".

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/export_trellane.h"
#include "corvane_blobs/store/fs/import_trellane.h"
#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "../support/meta_store.h"
#include "trellane/outboard.h"
#include "trellane/pre_order_chunk_iter.h"

namespace fs = corvane_blobs::store::fs;
namespace meta = corvane_blobs::store::fs::meta;
namespace blobs = corvane_blobs::api::blobs;
namespace asio = platform::async::asio;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_blob_verified: %s\n", what.c_str());
  std::exit(1);
}

std::filesystem::path outboard_path(const std::string& src) { return src + ".otrl4"; }

int prepare(const std::string& src) {
  const int fd = ::open(src.c_str(), O_RDONLY);
  if (fd < 0) die("open " + src);
  struct stat st{};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  const auto computed =
      trellane::compute_outboard(std::span(static_cast<const std::uint8_t*>(map), size));
  std::ofstream(outboard_path(src), std::ios::binary)
      .write(reinterpret_cast<const char*>(computed.outboard.data()), static_cast<std::streamsize>(computed.outboard.size()));
  std::printf("%s\n", fs::Hash(computed.root).to_hex().c_str());
  return 0;
}

using Store = bench::MetaStore;

// Positioned reads served from one window of the file: the producer's reads go forward through both
// files (pre-order puts leaves in data order and pairs in outboard order), so a window read costs one
// system call per kWindow bytes instead of one per item, and the figure is the import's, not the
// producer's.
class WindowedReader {
 public:
  explicit WindowedReader(int fd) : fd_(fd), window_(kWindow) {}
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t len) {
    if (offset < start_ || offset + len > start_ + filled_) {
      start_ = offset;
      filled_ = 0;
      while (filled_ < len) {
        const ssize_t n = ::pread(fd_, window_.data() + filled_, window_.size() - filled_,
                                  static_cast<off_t>(start_ + filled_));
        if (n <= 0) die("short read");
        filled_ += static_cast<std::size_t>(n);
      }
    }
    std::memcpy(out, window_.data() + (offset - start_), len);
  }

 private:
  static constexpr std::size_t kWindow = 256 * 1024;
  int fd_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Reads the blob's verified items in pre-order from the data and outboard files, without hashing.
asio::awaitable<void> produce(std::string src, std::uint64_t size, platform::async::Sender<blobs::ContentItem> tx) {
  const int data = ::open(src.c_str(), O_RDONLY);
  const int outboard = ::open(outboard_path(src).c_str(), O_RDONLY);
  if (data < 0 || outboard < 0) die("open source");
  WindowedReader data_reader(data), outboard_reader(outboard);
  trellane::PreOrderChunkIter walk(size, trellane::kGroupLog, 0, trellane::ChunkRangeSet::all());
  while (auto item = walk.next()) {
    blobs::ContentItem out;
    if (item->is_parent()) {
      blobs::ParentItem p{item->node.value, {}};
      const auto at = trellane::outboard_offset(trellane::TreeNode{item->node.value >> trellane::kGroupLog}, size);
      outboard_reader.read(*at, p.pair.data(), 64);
      out = p;
    } else {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(item->size));
      data_reader.read(item->start_chunk * 1024, bytes.data(), bytes.size());
      out = blobs::LeafItem{item->start_chunk * 1024, blobs::Bytes(std::move(bytes))};
    }
    auto send = tx.send(std::move(out));
    if (!co_await std::move(send)) break;
  }
  ::close(data);
  ::close(outboard);
}

int import_blob(const std::string& src, const std::filesystem::path& dir, const std::string& hex) {
  std::filesystem::remove_all(dir);
  const auto size = std::filesystem::file_size(src);
  const auto hash = bench::read_hash(hex);
  Store store(dir);
  const auto start = Clock::now();
  auto handle = std::make_shared<fs::BlobFileHandle>();
  auto [tx, rx] = platform::async::channel<blobs::ContentItem>(32);
  auto [reply_tx, reply_rx] = platform::async::oneshot<fs::IoResult<void>>();
  // The producer runs next to the import, as a transfer's tasks do (the runtime keeps them on one worker).
  const auto here = platform::async::Placement::worker(0);
  auto task = platform::async::spawn(*store.rt, fs::import_trellane(handle, store.ctx(hash), *store.db, {hash, size},
                                                                    std::move(rx), std::move(reply_tx)), here);
  auto producer = platform::async::spawn(*store.rt, produce(src, size, std::move(tx)), here);
  auto reply = store.rt->block_on(reply_rx.recv());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!reply || !*reply) die("import failed");
  bench::join(*store.rt, std::move(task));
  bench::join(*store.rt, std::move(producer));
  if (!handle->bitfield() || !handle->bitfield()->is_complete()) die("not complete");
  std::printf("seconds %.4f rss_kib %ld\n", secs, bench::rss_kib());
  return 0;
}

int export_blob(const std::filesystem::path& dir, const std::string& hex) {
  const auto hash = bench::read_hash(hex);
  Store store(dir);
  const auto start = Clock::now();
  auto [tx, rx] = platform::async::channel<blobs::EncodedItem>(32);
  // The reader runs next to the export, as the provider's stream task does.
  const auto here = platform::async::Placement::worker(0);
  auto task = platform::async::spawn(
      *store.rt, fs::encode_verified_ranges(std::make_shared<fs::BlobFileHandle>(), store.ctx(hash), *store.db,
                                            {hash, trellane::ChunkRangeSet::all()}, std::move(tx)), here);
  auto reader = platform::async::spawn(*store.rt, [](platform::async::Receiver<blobs::EncodedItem> rx) -> asio::awaitable<bool> {
    bool done = false;
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) co_return done;
      done = std::holds_alternative<blobs::EncodedItem::Finished>(item->value);
    }
  }(std::move(rx)), here);
  const bool finished = bench::join_verdict(*store.rt, std::move(reader));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  bench::join(*store.rt, std::move(task));
  if (!finished) die("export did not finish");
  std::printf("seconds %.4f rss_kib %ld\n", secs, bench::rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "prepare") return prepare(args[1]);
  if (args.size() == 4 && args[0] == "import") return import_blob(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "export") return export_blob(args[1], args[2]);
  std::fprintf(stderr, "usage: bench_blob_verified prepare SRC | import SRC DIR HASH | export DIR HASH\n");
  return 2;
}
