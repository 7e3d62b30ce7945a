#pragma once
// What tests of the blob API on a real file-system store share: deterministic content, whole and
// partial imports, reading a verified export to its end, and closing a store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "../store/fs/fs_store_fixture.h"

namespace corvane_blobs::api::testing {

using namespace std::chrono_literals;

#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }

// `n` pseudo-random bytes, the same for the same seed.
inline std::vector<std::uint8_t> content(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Imports `data` whole; the temp tag keeps it (nullopt and a test failure when the import fails).
inline asio::awaitable<std::optional<blobs::TempTag>> import_whole(StoreClient client, std::vector<std::uint8_t> data,
                                                                   blobs::ContentFormat format = blobs::ContentFormat::Raw) {
  auto imp = client.import_bytes(blobs::ImportBytes{blobs::Bytes(std::move(data)), format, blobs::Scope::global()});
  auto done = blobs::await_import_done(std::move(imp));
  auto tag = co_await std::move(done);
  if (!tag) {
    ADD_FAILURE() << "import failed: " << tag.error().chain();
    co_return std::nullopt;
  }
  co_return std::move(*tag);
}

// The items of a verified export of `ranges`, read to the stream's end.
inline asio::awaitable<std::vector<blobs::EncodedItem>> export_items(StoreClient client, blobs::Hash hash,
                                                                     trellane::ChunkRangeSet ranges) {
  auto handle = client.export_trellane(blobs::ExportTrellaneRequest{hash, std::move(ranges)}, 32);
  auto open = std::move(handle).open();
  auto rx = co_await std::move(open);
  std::vector<blobs::EncodedItem> out;
  if (!rx) co_return out;
  for (;;) {
    auto recv = rx->recv();
    auto item = co_await std::move(recv);
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// Writes the verified parents and chunk groups of `items` into `client`'s store as blob `hash`.
inline asio::awaitable<bool> import_items(StoreClient client, blobs::Hash hash, std::uint64_t size,
                                          std::vector<blobs::EncodedItem> items) {
  auto open = client.import_trellane(blobs::ImportTrellaneRequest{hash, size}, 32);
  auto handle = co_await std::move(open);
  if (!handle) co_return false;
  for (const auto& item : items) {
    std::optional<blobs::ContentItem> c;
    if (const auto* p = std::get_if<blobs::EncodedItem::Parent>(&item.value)) c = blobs::ParentItem{p->node.value, p->pair};
    if (const auto* l = std::get_if<blobs::EncodedItem::Leaf>(&item.value)) c = blobs::LeafItem{l->offset, l->data};
    if (!c) continue;
    auto send = handle->items.send(std::move(*c));
    if (!co_await std::move(send)) co_return false;
  }
  { auto done = std::move(handle->items); }
  auto wait = handle->result.recv();
  auto result = co_await std::move(wait);
  co_return result.has_value() && result->has_value();
}

// Copies chunks `ranges` of blob `hash` (of `size` bytes) from one store into another, verified.
inline asio::awaitable<bool> copy_ranges(StoreClient from, StoreClient to, blobs::Hash hash, std::uint64_t size,
                                         trellane::ChunkRangeSet ranges) {
  auto exporting = export_items(from, hash, std::move(ranges));
  auto items = co_await std::move(exporting);
  auto importing = import_items(to, hash, size, std::move(items));
  co_return co_await std::move(importing);
}

// Drops the store's client and closes it; the database is committed and closed after this.
inline asio::awaitable<void> close_store(store::fs::FsStore store) {
  { auto drop = std::move(store.client); }
  auto close = store.owner.close(10s);
  auto outcome = co_await std::move(close);
  EXPECT_EQ(outcome, store::fs::CloseOutcome::Stopped);
}

}  // namespace corvane_blobs::api::testing
