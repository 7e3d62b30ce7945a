#pragma once
// `SharedBytes`: an immutable byte buffer shared by reference counting, and views into it that keep it
// alive. A received message is taken over once (no copy) and handed on in slices: every slice holds the
// whole buffer, so the bytes stay valid for as long as any slice of them exists.
//
// Thread-safety: copies may be used and dropped on different threads at once (the bytes never change).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::codec {

class SharedBytes {
 public:
  // The empty buffer; it owns nothing.
  SharedBytes() noexcept = default;
  // Takes over `bytes` without copying them.
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  // A buffer of its own holding a copy of `bytes`.
  static SharedBytes copy_from(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // The `len` bytes from `offset` on, sharing this buffer. Precondition: offset + len <= size().
  SharedBytes slice(std::size_t offset, std::size_t len) const;
  // The bytes from `offset` to the end. Precondition: offset <= size().
  SharedBytes slice_from(std::size_t offset) const { return slice(offset, size_ - offset); }

  // Equal when the bytes are equal, wherever they live.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::codec
