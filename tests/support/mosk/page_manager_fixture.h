#pragma once
// Builds a page manager over a fresh file of the given geometry (header and first layout written to the
// backend), the way an engine's open would for a new file.

#include <cstdint>
#include <memory>

#include "mosk/tree_store/page_store/page_manager.h"

namespace support::mosk {

struct NewFileOptions {
  std::uint32_t page_size = 4096;
  std::uint32_t region_pages = 1U << 20;  // data pages of a full region
  std::uint64_t usable_bytes = 1U << 20;  // the first layout's data space
  std::uint64_t cache_size = 1ULL << 30;
};

std::unique_ptr<::mosk::tree_store::page_store::PageManager> new_page_manager(
    std::unique_ptr<::mosk::StorageBackend> backend, const NewFileOptions& options = {});

}  // namespace support::mosk
