#pragma once
// A stored key or value handed out of a tree: either a range of a page that the guard keeps alive
// (also after the page was freed or replaced), or an owned copy.

#include <cstdint>
#include <optional>
#include <vector>

#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/page_store/page.h"

namespace mosk::tree_store {

class ValueGuard {
 public:
  ValueGuard(page_store::PageRef page, std::size_t offset, std::size_t len)
      : page_(std::move(page)), offset_(offset), len_(len) {}
  explicit ValueGuard(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), len_(owned_->size()) {}

  Bytes value() const noexcept {
    if (owned_) return Bytes(owned_->data(), owned_->size());
    return page_.bytes().subspan(offset_, len_);
  }

 private:
  page_store::PageRef page_;
  std::optional<std::vector<std::uint8_t>> owned_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

}  // namespace mosk::tree_store
