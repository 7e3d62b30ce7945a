/*
 * Lays out a new database file by computing the geometry, sizing the backend, writing the encoded
 * header at offset 0 and syncing, then builds a page manager over it.
 */
#include "support/mosk/page_manager_fixture.h"

#include <algorithm>

namespace support::mosk {

using namespace ::mosk::tree_store::page_store;

std::unique_ptr<PageManager> new_page_manager(std::unique_ptr<::mosk::StorageBackend> backend,
                                              const NewFileOptions& o) {
  const DatabaseLayout layout = DatabaseLayout::calculate(o.usable_bytes, o.region_pages, 0, o.page_size);
  DatabaseHeader header = DatabaseHeader::create(layout, ::mosk::TransactionId{0});
  (void)backend->set_len(layout.len());
  const auto bytes = encode_file_header(header, true);
  (void)backend->write(0, bytes);
  (void)backend->sync_data();
  // The backend is moved away here, so all direct writes to it must come earlier.
  return std::make_unique<PageManager>(std::move(backend), header, o.cache_size, false);
}

}  // namespace support::mosk
