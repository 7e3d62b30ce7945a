/*
 * Serves one open batch from handing out its scope to requesting its removal. The scope goes to
 * the requester first, then release notices are applied to the shared counters until the update
 * channel closes. Both the normal end and a failed first send run on to the final ClearScope.
 */
#include "corvane_blobs/store/fs/batch_scope_task.h"

#include <optional>

#include "platform/error/io_error.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {
constexpr const char* kBatchScopeTaskTarget = "corvane_blobs::store::fs";
}

asio::awaitable<void> batch_scope_task(api::Message<api::blobs::BatchRequest> request, ::corvane_blobs::util::Scope scope,
                                       std::shared_ptr<::corvane_blobs::util::TempTagScope> counters,
                                       platform::async::Sender<StoreInternalCommand> internal) {
  KESTRUNE_TRACE(kBatchScopeTaskTarget, "created scope " + std::to_string(scope.id));
  std::optional<platform::error::IoError> failure;
  if (!std::move(request.tx).send(scope)) {
    // Recorded, not returned, so that the ClearScope below is still sent for a scope nobody
    // received.
    failure.emplace(platform::error::IoKind::BrokenPipe, "the requester has gone");
  } else {
    for (;;) {
      auto op = request.rx.recv();
      auto update = co_await std::move(op);
      if (!update) break;  // the requester ended the batch
      if (const auto* release = std::get_if<api::blobs::BatchUpdate::ReleaseTag>(&update->value)) {
        ::corvane_blobs::util::temp_tag_drop(*counters, release->value);
      }
    }
  }
  if (failure) KESTRUNE_ERROR(kBatchScopeTaskTarget, "batch failed: " + failure->message());
  // Sent after the update loop, so each release received has already been applied to the counters.
  auto op = internal.send(ClearScope{scope});
  (void)co_await std::move(op);
}

}  // namespace corvane_blobs::store::fs
