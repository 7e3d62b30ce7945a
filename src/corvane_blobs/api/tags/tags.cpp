/*
 * Chains an import and the creation of a tag for its content, stopping at the first error.
 */
#include "corvane_blobs/api/tags/tags.h"

#include "corvane_blobs/api/store_client.h"

namespace corvane_blobs::api::tags {

using platform::error::unexpected;

asio::awaitable<platform::error::Result<blobs::TagInfo, BlobApiError>> await_import_with_tag(
    blobs::ImportProgress progress) {
  // The inbox must be taken before the next statement moves `progress` away.
  StoreClient client(progress.inbox());
  auto done = blobs::await_import_done(std::move(progress));
  auto imported = co_await std::move(done);
  if (!imported) co_return unexpected(std::move(imported.error()));
  util::TempTag temp = std::move(*imported);
  // The tag request needs the hash and format from the finished import, so the two steps cannot
  // overlap.
  auto create = client.create_tag(temp.value());
  auto created = co_await std::move(create);
  if (!created) co_return unexpected(std::move(created.error()));
  // `temp` goes with this frame, after the store's answer.
  co_return blobs::TagInfo{std::move(*created), temp.hash(), temp.format()};
}

}  // namespace corvane_blobs::api::tags
