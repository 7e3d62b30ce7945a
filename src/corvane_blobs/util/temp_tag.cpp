#include "corvane_blobs/util/temp_tag.h"

namespace corvane_blobs::util {

std::string TempTag::debug() const {
  return "TempTag { hash: " + value_.hash.debug() + ", format: " + format::content_format_name(value_.format) + " }";
}

void TempTag::release() noexcept {
  // Taking the weak reference leaves the tag empty, so the release happens once.
  auto weak = std::move(on_drop_);
  on_drop_.reset();
  if (auto handler = weak.lock()) handler->on_drop(value_);
}

}  // namespace corvane_blobs::util
