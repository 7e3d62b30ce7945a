/*
 * Gives each import test a fresh directory, a store inside it and a runtime, and turns what an
 * import did into values that are easy to compare. A test first adjusts the root, the limits or
 * the file system, then takes a context with `ctx()`, and passes a step using it to `run`, which
 * blocks until the step ends and returns its result with the items as text. Changes made after
 * `ctx()` do not reach a context already taken. To disturb a file in mid-import, a test points
 * `fs_` at a `HookedFileSystem`, whose files call back before they read.
 */
#pragma once
// A store directory (data/, temp/) for the import tests, files with known bytes, the runtime the
// import steps run on, the items they send, and `b3sum` as the oracle for every hash.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/import_context.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::import::testing {

namespace stdfs = std::filesystem;
using platform::async::Runtime;

// A xorshift generator, of which each step gives one byte. A state of zero would yield only zeros;
// adding 1 to the seed keeps seed 0 clear of that. Equal seeds give equal bytes, and a shorter
// pattern is the start of a longer one with the same seed.
inline std::vector<std::uint8_t> pattern(std::uint64_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Truncates and refills an existing file instead of replacing it, so a handle opened earlier sees
// the new bytes. The test that rewrites a file during its import depends on this.
inline void write_file(const stdfs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Stream buffer iterators take raw bytes, where formatted reading would skip whitespace. A file
// that cannot be opened gives an empty vector.
inline std::vector<std::uint8_t> read_file(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// b3sum, which we did not write, on a file.
inline std::string b3sum(const stdfs::path& p) {
  // If the tool is not installed the pipe still opens but yields no line; the result is then an
  // empty string, which matches no hash, so the test fails instead of passing unchecked.
  FILE* pipe = popen(("b3sum --no-names '" + p.string() + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[80] = {};
  const bool got = fgets(buf, sizeof buf, pipe) != nullptr;
  pclose(pipe);
  // The line holds 64 hex digits and a newline; taking exactly 64 characters drops the newline.
  return got ? std::string(buf, 64) : "";
}

// "SizeKnown(5)", "Copied(0)", "CopyFinished", "OutboardHashed(0)", "Finished", "Failed(message)".
inline std::string item_text(const ImportProgressItem& item) {
  using I = ImportProgressItem;
  if (auto* c = std::get_if<I::Copied>(&item.value)) return "Copied(" + std::to_string(c->offset) + ")";
  if (auto* s = std::get_if<I::SizeKnown>(&item.value)) return "SizeKnown(" + std::to_string(s->size) + ")";
  if (std::holds_alternative<I::CopyFinished>(item.value)) return "CopyFinished";
  if (auto* o = std::get_if<I::OutboardHashed>(&item.value)) return "OutboardHashed(" + std::to_string(o->offset) + ")";
  if (std::holds_alternative<I::Finished>(item.value)) return "Finished";
  // Reached only when the other kinds are ruled out. An alternative added to the variant without a
  // line above would make std::get throw here.
  return "Failed(" + std::get<I::Failed>(item.value).error.message() + ")";
}

// The result of one import step and the items it sent.
template <class T>
struct StepRun {
  IoResult<T> result;
  // In the order in which the step sent them.
  std::vector<std::string> items;
};

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a modifiable
    // string and holds the real name afterwards.
    std::string t = (stdfs::temp_directory_path() / "kestrune-import-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    use_root(dir_ / "store");
    rt_ = std::move(*Runtime::create({.worker_threads = 1}));
  }
  void TearDown() override {
    // The runtime goes before the directory that its steps work in. Removal takes an error code so
    // that a failure there does not throw out of the teardown.
    rt_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // Builds new options with the current limits and creates both directories, since a test may move
  // the store to another file system after `SetUp`.
  void use_root(const stdfs::path& root) {
    auto o = std::make_shared<StoreOptions>(StoreOptions::new_(root));
    o->inline_limits = limits_;
    stdfs::create_directories(o->path.data_path);
    stdfs::create_directories(o->path.temp_path);
    options_ = o;
  }
  void set_limits(std::uint64_t data, std::uint64_t outboard) {
    // Remembered apart from the options so that a later `use_root` keeps the limits.
    limits_ = {data, outboard};
    // Changes a copy, because the present options may be shared with a context taken earlier.
    auto o = std::make_shared<StoreOptions>(*options_);
    o->inline_limits = limits_;
    options_ = o;
  }
  ImportContext ctx() const { return ImportContext{options_, fs_}; }

  // Runs `step(progress)` to its end with a progress stream of `capacity` items (or with the stream's
  // receiver already gone), then takes every item sent.
  template <class T>
  StepRun<T> run(std::function<asio::awaitable<IoResult<T>>(ProgressSender)> step, std::size_t capacity = 4096,
             bool receiver_gone = false) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(capacity);
    // The receiver moves into a local that dies at the closing brace, before the step starts. `rx`
    // is then empty-handed, which is why the items are read only in the other case.
    if (receiver_gone) { auto gone = std::move(rx); }
    // Nobody takes items out while the step runs, so with a small capacity the step meets a full
    // stream.
    auto result = rt_->block_on(step(std::move(tx)));
    StepRun<T> out{std::move(result), {}};
    if (!receiver_gone) {
      while (auto item = rx.try_recv()) out.items.push_back(item_text(*item));
    }
    return out;
  }

  // The order of a directory listing is not specified, so callers use the count or look at a file
  // only when it is the sole one.
  std::vector<stdfs::path> temp_files() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(options_->path.temp_path)) out.push_back(e.path());
    return out;
  }

  stdfs::path dir_;
  InlineLimits limits_;
  std::shared_ptr<const StoreOptions> options_;
  // Not owned: a test that points this at its own file system has to keep that object alive until
  // the import and the files it returned are gone.
  FileSystem* fs_ = &real_file_system();
  std::unique_ptr<Runtime> rt_;
};

// A file system over the real one that calls `on_read(path, offset)` before every read of a file
// opened through it; tests change the file there, between two reads of an import.
class HookedFileSystem final : public FileSystem {
 public:
  // Runs before the real read, so a change made here is already visible to that same read. Left
  // empty, reads just pass through.
  std::function<void(const std::string& path, std::uint64_t offset)> on_read;
  std::atomic<int> reads = 0;  // reads may come from several threads

  IoResult<std::shared_ptr<BlobFile>> open(const stdfs::path& path, OpenOptions o) override;
  IoResult<void> remove(const stdfs::path& p) override { return real_file_system().remove(p); }
  IoResult<void> create_dir_all(const stdfs::path& p) override { return real_file_system().create_dir_all(p); }
  IoResult<void> sync_dir(const stdfs::path& p) override { return real_file_system().sync_dir(p); }
  IoResult<void> rename(const stdfs::path& a, const stdfs::path& b) override { return real_file_system().rename(a, b); }
  IoResult<void> clone_file(const stdfs::path& a, const stdfs::path& b) override {
    return real_file_system().clone_file(a, b);
  }
  IoResult<FileMetadata> metadata(const stdfs::path& p, bool follow) override {
    return real_file_system().metadata(p, follow);
  }
};

// Forwards each call to the real file and adds the callback to reads alone. It refers to its file
// system by reference, so the `HookedFileSystem` has to outlive each file opened through it.
class HookedFile final : public BlobFile {
 public:
  HookedFile(HookedFileSystem& fs, std::shared_ptr<BlobFile> inner) : fs_(fs), inner_(std::move(inner)) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++fs_.reads;
    if (fs_.on_read) fs_.on_read(inner_->path(), offset);
    return inner_->read_at(offset, out);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write_at(offset, data);
  }
  IoResult<std::uint64_t> len() const override { return inner_->len(); }
  IoResult<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  IoResult<void> sync() override { return inner_->sync(); }
  IoResult<FileMetadata> metadata() const override { return inner_->metadata(); }
  std::string path() const override { return inner_->path(); }

 private:
  HookedFileSystem& fs_;
  std::shared_ptr<BlobFile> inner_;
};

// Defined down here because it needs the complete `HookedFile`. A failed open is passed on with
// its error unchanged and no wrapper.
inline IoResult<std::shared_ptr<BlobFile>> HookedFileSystem::open(const stdfs::path& path, OpenOptions o) {
  auto inner = real_file_system().open(path, o);
  if (!inner) return platform::error::unexpected(inner.error());
  return std::shared_ptr<BlobFile>(std::make_shared<HookedFile>(*this, std::move(*inner)));
}

// The expected hash of an import of zero bytes.
inline const char* kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

}  // namespace corvane_blobs::store::fs::import::testing
