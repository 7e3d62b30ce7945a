// Storing and loading collections through the blob API.

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/collection.h"

namespace corvane_blobs::format {

namespace asio = platform::async::asio;
using platform::error::Error;
using platform::error::unexpected;

namespace {

asio::awaitable<platform::error::Result<util::TempTag, api::BlobApiError>> import_global(
    api::StoreClient store, std::vector<std::uint8_t> bytes, ContentFormat format) {
  auto progress = store.import_bytes(api::blobs::ImportBytes{api::blobs::Bytes(std::move(bytes)), format,
                                                             util::Scope::global()});
  auto done = api::blobs::await_import_done(std::move(progress));
  co_return co_await std::move(done);
}

// The blob's bytes, or the read's error as the plain error value (message and causes kept).
asio::awaitable<platform::error::Result<std::vector<std::uint8_t>>> blob_bytes(api::StoreClient store,
                                                                              Hash hash) {
  auto reading = api::blobs::read_blob_bytes(store, hash);
  auto read = co_await std::move(reading);
  if (!read) {
    Error boxed(read.error().message(), read.error().where());
    boxed.set_cause(std::move(read.error()));
    boxed.set_transparent();
    co_return unexpected(std::move(boxed));
  }
  const auto span = read->span();
  co_return std::vector<std::uint8_t>(span.begin(), span.end());
}

}  // namespace

asio::awaitable<platform::error::Result<util::TempTag, api::BlobApiError>> Collection::store(
    api::StoreClient store) const {
  auto meta = import_global(store, meta_bytes(), ContentFormat::Raw);
  auto meta_tag = co_await std::move(meta);
  if (!meta_tag) co_return unexpected(std::move(meta_tag.error()));
  auto root = import_global(store, root_bytes(meta_tag->hash()), ContentFormat::HashSeq);
  co_return co_await std::move(root);
}

asio::awaitable<platform::error::Result<Collection>> Collection::load(api::StoreClient store, Hash root) {
  auto root_read = blob_bytes(store, root);
  auto root_bytes = co_await std::move(root_read);
  if (!root_bytes) co_return unexpected(std::move(root_bytes.error()));
  auto seq = HashSeq::try_from_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(*root_bytes)));
  if (!seq) co_return unexpected(std::move(seq.error()));
  if (seq->empty()) co_return unexpected(Error("empty hash seq"));
  auto meta_read = blob_bytes(store, *seq->get(0));
  auto meta = co_await std::move(meta_read);
  if (!meta) co_return unexpected(std::move(meta.error()));
  co_return from_blobs(*seq, *meta);
}

}  // namespace corvane_blobs::format
