// Whole database files as a damaged disk would hand them over: a clean, cleanly closed image with a
// few tables, changed by (offset, XOR) pairs from the input, is opened, read, written to in three
// commits, closed and opened again. Nothing may stop the process, hang or read out of bounds. What
// this run committed comes back after the reopen, or one of the opens reports an error; when the
// first open's trees all match their checksums (the damage missed every page in use), the image's
// own entries come back too.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mosk/database.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/table_tree.h"

namespace {

using namespace mosk;
using namespace mosk::tree_store;
using platform::error::IoError;
using platform::error::IoKind;
using V = std::vector<std::uint8_t>;
using Contents = std::map<V, V>;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kCache = 16 * kPage;  // small, so pages are written out before the commit's flush
constexpr TreeSpec kSpec{std::nullopt, std::nullopt, bytewise_order};
const char* const kTables[] = {"a", "b", "c"};
const char kFresh[] = "fresh";

struct MemoryFile final : StorageBackend {
  explicit MemoryFile(std::shared_ptr<V> b) : bytes(std::move(b)) {}
  std::string debug() const override { return "MemoryFile"; }
  platform::error::Result<std::uint64_t, IoError> len() const override {
    std::lock_guard l(mutex);
    return bytes->size();
  }
  platform::error::Result<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::lock_guard l(mutex);
    if (offset > bytes->size() || bytes->size() - offset < out.size()) {
      return platform::error::unexpected(IoError(IoKind::UnexpectedEof, "read past the end"));
    }
    std::memcpy(out.data(), bytes->data() + offset, out.size());
    return {};
  }
  platform::error::Result<void, IoError> set_len(std::uint64_t n) override {
    std::lock_guard l(mutex);
    bytes->resize(n, 0);
    return {};
  }
  platform::error::Result<void, IoError> sync_data() override { return {}; }
  platform::error::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard l(mutex);
    if (bytes->size() < offset + data.size()) bytes->resize(offset + data.size(), 0);
    std::memcpy(bytes->data() + offset, data.data(), data.size());
    return {};
  }
  platform::error::Result<void, IoError> close() override { return {}; }

  mutable std::mutex mutex;
  std::shared_ptr<V> bytes;
};

Result<std::unique_ptr<Database>, DatabaseError> open(const std::shared_ptr<V>& bytes) {
  return open_database(std::make_unique<MemoryFile>(bytes), true, kPage, std::nullopt, kCache, ignore_repair_progress);
}

TableDefinition table_definition() {
  TableDefinition d;
  d.kind = TableKind::Table;
  d.key_type = StoredTypeName::make("Key");
  d.value_type = StoredTypeName::make("Value");
  return d;
}

// One commit of `puts` (a missing value removes the key) to table `name`, created when missing.
bool commit(const Database& db, const std::string& name, const std::vector<std::pair<V, std::optional<V>>>& puts) {
  auto txn = db.begin_write();
  if (!txn) return false;
  WriteTransaction& w = **txn;
  w.mark_dirty();
  const bool staged = w.with_user_tables([&](TableTree& cat) {
    auto def = cat.get_or_create_table(name, table_definition());
    if (!def) return false;
    BtreeMut table(def->root, kSpec, w.page_manager(), w.user_state());
    std::uint64_t length = def->table_length;
    for (const auto& [k, v] : puts) {
      if (v) {
        auto old = table.insert(k, *v);
        if (!old) return false;
        if (!*old) ++length;
      } else {
        auto old = table.remove(k);
        if (!old) return false;
        if (*old && length > 0) --length;
      }
    }
    cat.stage_update(name, table.root(), length);
    return true;
  });
  if (!staged) {
    (void)w.abort();
    return false;
  }
  return w.commit().has_value();
}

std::optional<Contents> read(const Database& db, const std::string& name) {
  auto txn = db.begin_read();
  if (!txn) return std::nullopt;
  auto def = txn->get_table(name, TableKind::Table);
  if (!def) return std::nullopt;
  Contents out;
  if (!*def || !(**def).root) return out;
  auto it = RangeIter::make(*txn->page_manager(), (**def).root->page_number, kSpec, page_store::PageHint::Clean,
                            Bound::unbounded(), Bound::unbounded());
  if (!it) return std::nullopt;
  // A damaged tree may hold more than any table this image has; stop well before memory does.
  for (int n = 0; n < 100000; ++n) {
    auto e = it->next_entry();
    if (!e) return std::nullopt;
    if (!*e) return out;
    auto k = (*e)->key();
    auto v = (*e)->value();
    out.emplace(V(k.begin(), k.end()), V(v.begin(), v.end()));
  }
  return std::nullopt;
}

V key(int i) { return V{'k', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

struct Image {
  V bytes;
  std::map<std::string, Contents> contents;
};

// A few tables of a few pages each, written in several commits and closed cleanly (which saves the
// allocator state and trims the file to the pages in use).
const Image& clean_image() {
  static const Image image = [] {
    Image img;
    auto bytes = std::make_shared<V>();
    {
      auto db = open(bytes);
      if (!db) __builtin_trap();
      for (int round = 0; round < 3; ++round) {
        for (int t = 0; t < 3; ++t) {
          std::vector<std::pair<V, std::optional<V>>> puts;
          for (int i = 0; i < 20 + 25 * t; ++i) {
            const int k = (i * 5 + round * 11) % 120;
            V v(30 + (i * 17 + round) % 150, static_cast<std::uint8_t>(round * 3 + t + 1));
            puts.emplace_back(key(k), (i + round) % 7 == 0 ? std::nullopt : std::optional<V>(v));
          }
          if (!commit(**db, kTables[t], puts)) __builtin_trap();
          for (const auto& [k, v] : puts) {
            if (v) {
              img.contents[kTables[t]][k] = *v;
            } else {
              img.contents[kTables[t]].erase(k);
            }
          }
        }
      }
    }
    img.bytes = *bytes;
    return img;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Image& img = clean_image();
  auto bytes = std::make_shared<V>(img.bytes);
  // Each 4 input bytes: a 24-bit offset into the image, then the byte to XOR there.
  for (std::size_t i = 0; i + 4 <= size && i < 4 * 64; i += 4) {
    const std::size_t at = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % bytes->size();
    (*bytes)[at] ^= data[i + 3];
  }
  std::map<V, V> committed;
  bool image_intact = false;
  {
    auto db = open(bytes);
    if (!db) return 0;
    auto verified = verify_primary_checksums(*(*db)->page_manager());
    image_intact = verified && *verified;
    for (const char* t : kTables) {
      auto got = read(**db, t);
      if (image_intact && (!got || *got != img.contents.at(t))) __builtin_trap();
    }
    for (int n = 0; n < 3; ++n) {
      std::vector<std::pair<V, std::optional<V>>> puts;
      for (int i = 0; i < 30; ++i) puts.emplace_back(key(n * 30 + i), V(40 + i * 3, static_cast<std::uint8_t>(n + 1)));
      // A refused commit (the damage surfaced) is fine; a commit that succeeded must last.
      if (!commit(**db, kFresh, puts)) break;
      for (const auto& [k, v] : puts) committed[k] = *v;
    }
  }
  auto db = open(bytes);
  if (!db) return 0;
  auto fresh = read(**db, kFresh);
  if (!fresh) return 0;
  if (*fresh != committed) __builtin_trap();
  if (image_intact) {
    for (const char* t : kTables) {
      auto got = read(**db, t);
      if (got && *got != img.contents.at(t)) __builtin_trap();
    }
  }
  return 0;
}
