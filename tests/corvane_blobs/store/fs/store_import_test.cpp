// Imports of bytes, byte streams and file paths sent to a running store through its request channel,
// as the client API sends them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "fs_store_fixture.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using api::blobs::ByteStreamItem;
using api::blobs::ImportByteStreamRequest;
using api::blobs::ImportBytes;
using api::blobs::ImportMode;
using api::blobs::ImportPathRequest;
using api::blobs::ImportProgressItem;
using testing::StoreRoot;

// What a requester saw on one import's progress stream: the items by name ("SizeKnown(5)",
// "CopyFinished", ...; the counting reports left out) and how it ended.
struct Seen {
  std::vector<std::string> items;
  std::optional<format::Hash> finished;
  std::optional<platform::error::IoError> failed;
};

asio::awaitable<Seen> drain(platform::async::Receiver<ImportProgressItem> rx) {
  Seen seen;
  for (;;) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) co_return seen;
    if (auto* s = std::get_if<ImportProgressItem::SizeKnown>(&item->value)) {
      seen.items.push_back("SizeKnown(" + std::to_string(s->size) + ")");
    } else if (std::holds_alternative<ImportProgressItem::CopyFinished>(item->value)) {
      seen.items.push_back("CopyFinished");
    } else if (auto* f = std::get_if<ImportProgressItem::Finished>(&item->value)) {
      seen.items.push_back("Finished");
      seen.finished = f->tag.hash();
    } else if (auto* e = std::get_if<ImportProgressItem::Failed>(&item->value)) {
      seen.items.push_back("Failed");
      seen.failed = e->error;
    }
  }
}

asio::awaitable<Seen> import_path(const api::StoreClient& client, std::filesystem::path path,
                                  ImportMode mode = ImportMode::Copy) {
  ImportPathRequest request{std::move(path), mode, format::ContentFormat::Raw, {}};
  auto call = client.call_items(std::move(request), 32);
  auto rx = co_await std::move(call);
  if (!rx) co_return Seen{};
  auto seen = drain(std::move(*rx));
  co_return co_await std::move(seen);
}

asio::awaitable<Seen> import_bytes(const api::StoreClient& client, std::vector<std::uint8_t> data) {
  ImportBytes request{api::blobs::Bytes(std::move(data)), format::ContentFormat::Raw, {}};
  auto call = client.call_items(std::move(request), 32);
  auto rx = co_await std::move(call);
  if (!rx) co_return Seen{};
  auto seen = drain(std::move(*rx));
  co_return co_await std::move(seen);
}

// Sends `chunks` on the update channel, then `End` when `end` is set, and closes it.
asio::awaitable<Seen> import_stream(const api::StoreClient& client, std::vector<std::vector<std::uint8_t>> chunks,
                                    bool end) {
  auto call = client.call_updates_items(ImportByteStreamRequest{}, 4, 32);
  auto opened = co_await std::move(call);
  if (!opened) co_return Seen{};
  auto [tx, rx] = std::move(*opened);
  for (auto& c : chunks) {
    ByteStreamItem item{ByteStreamItem::Chunk{api::blobs::Bytes(std::move(c))}};
    auto op = tx.send(std::move(item));
    (void)co_await std::move(op);
  }
  if (end) {
    ByteStreamItem item{ByteStreamItem::End{}};
    auto op = tx.send(std::move(item));
    (void)co_await std::move(op);
  }
  { auto done = std::move(tx); }
  auto seen = drain(std::move(rx));
  co_return co_await std::move(seen);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
  return path;
}

// Runs `body` against a freshly started store at `dir`, then closes it.
template <class F>
void with_store(const StoreRoot& dir, F body) {
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto run = body(started->client);
    co_await std::move(run);
    { auto drop = std::move(started->client); }
    auto closing = started->owner.close(10s);
    EXPECT_EQ(co_await std::move(closing), CloseOutcome::Stopped);
  }());
}

TEST(StoreImport, ImportsOfNothingFinishWithTheEmptyBlobOnEveryRoad) {
  StoreRoot dir;
  with_store(dir, [&](const api::StoreClient& client) -> asio::awaitable<void> {
    auto empty = write_file(dir.root().parent_path() / "empty", 0);
    auto bytes = import_bytes(client, {});
    auto seen = co_await std::move(bytes);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
    EXPECT_EQ(seen.finished, empty_blob_hash());
    for (auto mode : {ImportMode::Copy, ImportMode::TryReference}) {
      auto path = import_path(client, empty, mode);
      seen = co_await std::move(path);
      EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
      EXPECT_EQ(seen.finished, empty_blob_hash());
    }
    auto stream = import_stream(client, {}, true);
    seen = co_await std::move(stream);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
    EXPECT_EQ(seen.finished, empty_blob_hash());
  });
}

TEST(StoreImport, AFailedImportEndsItsStreamWithOneFailedItemAndLeavesTheStoreServing) {
  StoreRoot dir;
  with_store(dir, [&](const api::StoreClient& client) -> asio::awaitable<void> {
    const auto fifo = dir.root().parent_path() / "fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
      std::filesystem::path path;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"relative/file", "path must be absolute"},
        {dir.root().parent_path(), "path is not a file or symlink"},
        {"/dev/zero", "path is not a file or symlink"},
        {fifo, "path is not a file or symlink"},
        {dir.root().parent_path() / "missing", "path is not a file or symlink"},
    };
    for (const auto& c : cases) {
      auto path = import_path(client, c.path);
      auto seen = co_await std::move(path);
      EXPECT_EQ(seen.items.empty() ? "" : seen.items.back(), "Failed") << c.path;
      EXPECT_EQ(std::count(seen.items.begin(), seen.items.end(), "Failed"), 1) << c.path;
      if (seen.failed) {
        EXPECT_NE(seen.failed->message().find(c.message), std::string::npos) << seen.failed->message();
      }
    }
    // A stream that closes without `End`: unexpected end of file.
    auto stream = import_stream(client, {{1, 2, 3}}, false);
    auto seen = co_await std::move(stream);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"Failed"}));
    if (seen.failed) {
      EXPECT_EQ(seen.failed->kind(), platform::error::IoKind::UnexpectedEof);
    }
    // The store still imports.
    auto bytes = import_bytes(client, {});
    seen = co_await std::move(bytes);
    EXPECT_EQ(seen.finished, empty_blob_hash());
  });
}

}  // namespace
}  // namespace corvane_blobs::store::fs
