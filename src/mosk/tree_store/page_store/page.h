#pragma once
// Handles of pages: `PageRef` to read a page, `PageMut` to write one that the open write transaction
// took into the write buffer, and the `PageHint` a reader gives about where a page may be found.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "mosk/tree_store/page_store/lru_cache.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

using PageBuffer = std::vector<std::uint8_t>;
// Shared, reference-counted page bytes. Immutable while more than one reference exists.
using SharedBuffer = std::shared_ptr<PageBuffer>;

// `None`: the page may be in the write buffer of the open write transaction; `Clean`: the page belongs
// to a committed tree, so the write buffer need not be searched.
enum class PageHint : std::uint8_t { None = 0, Clean = 1 };

// A read-only page. The bytes stay valid and unchanged while the handle lives, also after the page was
// freed or replaced by a new copy.
class PageRef {
 public:
  PageRef() = default;
  PageRef(SharedBuffer buffer, PageNumber number) : buffer_(std::move(buffer)), number_(number) {}

  std::span<const std::uint8_t> bytes() const noexcept { return {buffer_->data(), buffer_->size()}; }
  const PageNumber& page_number() const noexcept { return number_; }
  const SharedBuffer& buffer() const noexcept { return buffer_; }

 private:
  SharedBuffer buffer_;
  PageNumber number_;
};

// The write buffer: pages taken for writing since the last flush, keyed by file offset. An entry's
// buffer is null while a `PageMut` holds it. Shared between the cached file and live `PageMut`s.
struct WriteBuffer {
  std::mutex mutex;
  LruMap<SharedBuffer> cache;
};

// A page taken for writing; nobody else holds its buffer. Dropping it gives the buffer back to the
// write buffer, and the bytes reach the file at the next flush. Owned by the writer's thread.
class PageMut {
 public:
  PageMut(std::shared_ptr<WriteBuffer> owner, std::uint64_t offset, SharedBuffer buffer)
      : owner_(std::move(owner)), offset_(offset), buffer_(std::move(buffer)) {}
  PageMut(PageMut&& other) noexcept = default;
  PageMut& operator=(PageMut&& other) noexcept {
    if (this != &other) {
      give_back();
      owner_ = std::move(other.owner_);
      offset_ = other.offset_;
      buffer_ = std::move(other.buffer_);
      number_ = other.number_;
    }
    return *this;
  }
  PageMut(const PageMut&) = delete;
  PageMut& operator=(const PageMut&) = delete;
  ~PageMut() { give_back(); }

  std::span<const std::uint8_t> bytes() const noexcept { return {buffer_->data(), buffer_->size()}; }
  // Writable bytes; the buffer must not be shared with anyone.
  std::span<std::uint8_t> bytes_mut() {
    KESTRUNE_ASSERT(buffer_.use_count() == 1, "a page is written only while nobody else holds its buffer");
    return {buffer_->data(), buffer_->size()};
  }
  std::uint64_t offset() const noexcept { return offset_; }
  const PageNumber& page_number() const noexcept { return number_; }
  void set_page_number(PageNumber n) noexcept { number_ = n; }

 private:
  void give_back() noexcept {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex);
    SharedBuffer* slot = owner_->cache.get_mut(offset_);
    KESTRUNE_ASSERT(slot != nullptr && *slot == nullptr, "a returned page's write-buffer entry awaits it");
    *slot = std::move(buffer_);
    owner_.reset();
  }

  std::shared_ptr<WriteBuffer> owner_;
  std::uint64_t offset_ = 0;
  SharedBuffer buffer_;
  PageNumber number_;
};

}  // namespace mosk::tree_store::page_store
