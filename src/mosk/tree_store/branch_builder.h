#pragma once
// Writes child references and separator keys into one new branch page, or two. Like `LeafBuilder` it
// holds spans of the pushed keys until it is consumed.

#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/page_store/page_manager.h"

namespace mosk::tree_store {

// The checksum recorded for a page written in the open write transaction until the commit computes it.
inline constexpr page_store::Checksum kPendingChecksum = 999;

struct ChildRef {
  page_store::PageNumber page;
  page_store::Checksum checksum = 0;
  friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

// What one delete step reports about its subtree. The variants a branch rewrite gives:
struct Rewritten {
  ChildRef child;
};
struct UnderfullBranch {
  std::vector<ChildRef> children;
  std::vector<std::vector<std::uint8_t>> keys;
};
struct OnlyChild {
  ChildRef child;
};

class BranchBuilder {
 public:
  BranchBuilder(page_store::PageManager& pages, page_store::AllocatedPages& allocated, std::size_t capacity,
                std::optional<std::uint32_t> fixed_key);

  void push_child(page_store::PageNumber page, page_store::Checksum checksum);
  void push_key(Bytes key);
  void replace_child(std::size_t i, page_store::PageNumber page, page_store::Checksum checksum);
  // Every child and key of `branch`. `Corrupted` when a key or child cannot be read.
  Result<void, StorageError> push_all_from(const BranchAccessor& branch);

  std::size_t num_keys() const noexcept { return keys_.size(); }
  std::size_t required_bytes() const noexcept { return bytes_for(keys_.size(), key_bytes_); }
  bool should_split(std::uint32_t page_size) const noexcept {
    return required_bytes() > page_size && keys_.size() >= 3;
  }
  Result<page_store::PageMut, StorageError> build() &&;
  // (left, middle key, right); the middle key goes to neither page. Needs at least 3 keys.
  Result<std::tuple<page_store::PageMut, Bytes, page_store::PageMut>, StorageError> build_split() &&;
  UnderfullBranch into_owned_parts() &&;
  // One child: `OnlyChild`; a page under a third of `page_size`: `UnderfullBranch`; else the branch is
  // written and reported `Rewritten` with the pending checksum.
  Result<std::variant<Rewritten, UnderfullBranch, OnlyChild>, StorageError> finish_delete(std::uint32_t page_size) &&;

 private:
  std::size_t bytes_for(std::size_t k, std::size_t keys) const noexcept {
    return keys + (fixed_key_ ? 24 : 28) * k + 32;
  }
  Result<page_store::PageMut, StorageError> write_page(std::size_t first_key, std::size_t num_keys);

  page_store::PageManager& pages_;
  page_store::AllocatedPages& allocated_;
  std::optional<std::uint32_t> fixed_key_;
  std::vector<ChildRef> children_;
  std::vector<Bytes> keys_;
  std::size_t key_bytes_ = 0;
};

}  // namespace mosk::tree_store
