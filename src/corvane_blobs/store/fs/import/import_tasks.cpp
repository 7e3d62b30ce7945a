#include "corvane_blobs/store/fs/import/import_tasks.h"

#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs::import {

namespace {

using api::blobs::ImportProgressItem;

asio::awaitable<void> not_available(platform::async::Sender<ImportProgressItem> progress) {
  ImportProgressItem failed{ImportProgressItem::Failed{
      platform::error::IoError(platform::error::IoKind::Other, "not available in this build yet")}};
  auto op = progress.send(std::move(failed));
  (void)co_await std::move(op);  // a requester that has gone is ignored
}

}  // namespace

asio::awaitable<void> import_task(api::Message<api::blobs::ImportBytes> request, std::shared_ptr<StoreContext>) {
  return not_available(std::move(request.tx));
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportByteStreamRequest> request, std::shared_ptr<StoreContext>) {
  return not_available(std::move(request.tx));
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportPathRequest> request, std::shared_ptr<StoreContext>) {
  return not_available(std::move(request.tx));
}

}  // namespace corvane_blobs::store::fs::import
