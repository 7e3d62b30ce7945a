// Many small blobs through the blob API on a real store (a fresh "blobs.db" and real files):
//
//   bench_blob_api prepare DIR N SIZE     writes N files of SIZE random bytes into DIR (f00000, ...)
//   bench_blob_api import DIR STORE       imports every file of DIR, one after the other, each with
//                                         import_path (TryReference) and await_import_with_tag, as a
//                                         folder share does; writes STORE.hashes
//   bench_blob_api read STORE             read_blob_bytes of every hash in STORE.hashes
//   bench_blob_api observe STORE          observe + await_first_bitfield of every hash
//   bench_blob_api tag STORE              create_tag of every hash (the metadata write alone)
//
// Each timed step prints "seconds S count N" (the store's start and close are not timed).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/tags/tags.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "platform/async/runtime.h"

namespace api = corvane_blobs::api;
namespace blobs = corvane_blobs::api::blobs;
namespace fs = corvane_blobs::store::fs;
namespace asio = platform::async::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_blob_api: %s\n", what.c_str());
  std::exit(1);
}

std::filesystem::path hashes_file(const std::string& store) { return store + ".hashes"; }

std::vector<blobs::Hash> read_hashes(const std::string& store) {
  std::ifstream in(hashes_file(store), std::ios::binary);
  std::vector<blobs::Hash> out;
  std::array<std::uint8_t, 32> raw;
  while (in.read(reinterpret_cast<char*>(raw.data()), 32)) out.emplace_back(raw);
  if (out.empty()) die("no hashes for " + store);
  return out;
}

void report(Clock::time_point t0, std::size_t count) {
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("seconds %.6f count %zu\n", s, count);
}

// Runs `step` with a client of the store at `root`, then closes the store.
template <class F>
void with_store(const std::string& root, F step) {
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await fs::start_fs_store(root);
    if (!started) die("start: " + started.error().message());
    {
      api::StoreClient client = started->client;
      auto run = step(std::move(client));
      co_await std::move(run);
    }
    { auto drop = std::move(started->client); }
    auto close = started->owner.close(30s);
    (void)co_await std::move(close);
  }());
}

void prepare(const std::string& dir, std::size_t n, std::size_t size) {
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<char> buf(size);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& c : buf) c = static_cast<char>(rng());
    char name[24];  // "f" and any size_t: never truncated
    std::snprintf(name, sizeof name, "f%05zu", i);
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
  }
}

void import_dir(const std::string& dir, const std::string& store) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(std::filesystem::absolute(e.path()));
  std::sort(files.begin(), files.end());
  std::vector<blobs::Hash> hashes;
  with_store(store, [&](api::StoreClient client) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    for (const auto& path : files) {
      auto imp = client.import_path(
          blobs::ImportPathRequest{path, blobs::ImportMode::TryReference, blobs::ContentFormat::Raw, blobs::Scope::global()});
      auto tagging = api::tags::await_import_with_tag(std::move(imp));
      auto info = co_await std::move(tagging);
      if (!info) die("import: " + info.error().message());
      hashes.push_back(info->hash);
    }
    report(t0, files.size());
  });
  std::ofstream out(hashes_file(store), std::ios::binary);
  for (const auto& h : hashes) out.write(reinterpret_cast<const char*>(h.as_bytes().data()), 32);
}

void read_all(const std::string& store) {
  const auto hashes = read_hashes(store);
  with_store(store, [&](api::StoreClient client) -> asio::awaitable<void> {
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    for (const auto& h : hashes) {
      auto read = blobs::read_blob_bytes(client, h);
      auto data = co_await std::move(read);
      if (!data) die("read: " + data.error().report());
      bytes += data->size();
    }
    report(t0, hashes.size());
    if (bytes == 0) die("nothing read");
  });
}

void observe_all(const std::string& store) {
  const auto hashes = read_hashes(store);
  with_store(store, [&](api::StoreClient client) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    for (const auto& h : hashes) {
      auto handle = client.observe(h);
      auto first = blobs::await_first_bitfield(std::move(handle));
      auto bits = co_await std::move(first);
      if (!bits || !bits->is_complete()) die("observe: not complete");
    }
    report(t0, hashes.size());
  });
}

void tag_all(const std::string& store) {
  const auto hashes = read_hashes(store);
  with_store(store, [&](api::StoreClient client) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    for (const auto& h : hashes) {
      auto create = client.create_tag(blobs::HashAndFormat{h, blobs::ContentFormat::Raw});
      auto tag = co_await std::move(create);
      if (!tag) die("tag: " + tag.error().message());
    }
    report(t0, hashes.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "prepare") {
    prepare(a[1], std::stoul(a[2]), std::stoul(a[3]));
  } else if (a.size() == 3 && a[0] == "import") {
    import_dir(a[1], a[2]);
  } else if (a.size() == 2 && a[0] == "read") {
    read_all(a[1]);
  } else if (a.size() == 2 && a[0] == "observe") {
    observe_all(a[1]);
  } else if (a.size() == 2 && a[0] == "tag") {
    tag_all(a[1]);
  } else {
    die("usage: prepare DIR N SIZE | import DIR STORE | read STORE | observe STORE | tag STORE");
  }
  return 0;
}
