/*
 * Moves a collection between memory and a store as two blobs, a metadata blob and a root hash
 * sequence whose entry 0 is the metadata's hash. That link fixes the order both ways: storing
 * imports the metadata first because the root bytes need its hash, and loading reads the root
 * first to learn which metadata blob to fetch. Each step awaits the one before and stops at the
 * first error.
 */
#include "corvane_blobs/api/collection_store.h"

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"

namespace corvane_blobs::api {

namespace asio = platform::async::asio;
using platform::error::Error;
using platform::error::unexpected;

namespace {

using format::Collection;
using format::ContentFormat;
using format::Hash;
using format::HashSeq;

asio::awaitable<platform::error::Result<util::TempTag, BlobApiError>> import_global(
    StoreClient store, std::vector<std::uint8_t> bytes, ContentFormat format) {
  auto progress = store.import_bytes(api::blobs::ImportBytes{util::Bytes(std::move(bytes)), format,
                                                             util::Scope::global()});
  auto done = api::blobs::await_import_done(std::move(progress));
  co_return co_await std::move(done);
}

// The blob's bytes, or the read's error as the plain error value (message and causes kept).
asio::awaitable<platform::error::Result<std::vector<std::uint8_t>>> blob_bytes(StoreClient store, Hash hash) {
  auto reading = api::blobs::read_blob_bytes(store, hash);
  auto read = co_await std::move(reading);
  if (!read) {
    // Message and location are copied out first, because the next line moves the read error into
    // the box as its cause.
    Error boxed(read.error().message(), read.error().where());
    boxed.set_cause(std::move(read.error()));
    boxed.set_transparent();
    co_return unexpected(std::move(boxed));
  }
  const auto span = read->span();
  co_return std::vector<std::uint8_t>(span.begin(), span.end());
}

}  // namespace

asio::awaitable<platform::error::Result<util::TempTag, BlobApiError>> store_collection(
    StoreClient store, const format::Collection& collection) {
  auto meta = import_global(store, collection.meta_bytes(), ContentFormat::Raw);
  // This tag lives in the coroutine frame until the root import has finished, so the metadata
  // stays tagged while no stored root names it yet.
  auto meta_tag = co_await std::move(meta);
  if (!meta_tag) co_return unexpected(std::move(meta_tag.error()));
  auto root = import_global(store, collection.root_bytes(meta_tag->hash()), ContentFormat::HashSeq);
  co_return co_await std::move(root);
}

asio::awaitable<platform::error::Result<format::Collection>> load_collection(StoreClient store, format::Hash root) {
  auto root_read = blob_bytes(store, root);
  auto root_bytes = co_await std::move(root_read);
  if (!root_bytes) co_return unexpected(std::move(root_bytes.error()));
  auto seq = HashSeq::try_from_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(*root_bytes)));
  if (!seq) co_return unexpected(std::move(seq.error()));
  // The entry lookup below is dereferenced without a check, so an empty sequence has to stop here.
  if (seq->empty()) co_return unexpected(Error("empty hash seq"));
  auto meta_read = blob_bytes(store, *seq->get(0));
  auto meta = co_await std::move(meta_read);
  if (!meta) co_return unexpected(std::move(meta.error()));
  co_return Collection::from_blobs(*seq, *meta);
}

}  // namespace corvane_blobs::api
