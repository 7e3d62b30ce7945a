#include "corvane_blobs/store/fs/import/import_tasks.h"

#include "corvane_blobs/store/fs/import/import_byte_stream.h"
#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/span.h"

namespace corvane_blobs::store::fs::import {

namespace {

// The task's INFO span, nested in the request span that is current at the task's first poll; empty
// when the filter leaves it out.
platform::log::OwnedSpan import_span(const char* name, std::initializer_list<platform::log::Field> fields) {
  if (!platform::log::detail::level_may_be_enabled(platform::log::Level::Info) ||
      !platform::log::enabled(platform::log::Level::Info, kLogTarget)) {
    return {};
  }
  platform::log::Span span(name, fields);
  return platform::log::OwnedSpan::current();
}

ImportContext import_context(const std::shared_ptr<StoreContext>& context) {
  // The options are shared with the store context; the aliasing reference keeps the context alive.
  return ImportContext{std::shared_ptr<const StoreOptions>(context, &context->options), context->fs};
}

// The common ending of every import: the entry goes to the main loop with the progress sender, a
// failure goes to the requester as its last item.
asio::awaitable<void> finish(IoResult<ImportEntry> outcome, ProgressSender progress, platform::log::OwnedSpan span,
                             std::shared_ptr<StoreContext> context) {
  if (!outcome) {
    ImportProgressItem failed{ImportProgressItem::Failed{std::move(outcome.error())}};
    auto op = progress.send(std::move(failed));
    (void)co_await std::move(op);  // a requester that has gone is ignored
    co_return;
  }
  StoreInternalCommand command{FinishImport{std::move(*outcome), std::move(progress), std::move(span)}};
  platform::async::Sender<StoreInternalCommand> internal = context->internal;
  context.reset();
  // A closed channel hands the command back, and it is dropped with its open files: the requester's
  // stream ends without a final item and nothing is deleted.
  auto op = internal.send(std::move(command));
  (void)co_await std::move(op);
}

asio::awaitable<void> run_bytes(api::Message<api::blobs::ImportBytes> m, std::shared_ptr<StoreContext> context) {
  ProgressSender progress = std::move(m.tx);
  auto body = import_bytes(std::move(m.request), import_context(context), progress);
  auto outcome = co_await std::move(body);
  auto end = finish(std::move(outcome), std::move(progress), std::move(m.span), std::move(context));
  co_await std::move(end);
}

asio::awaitable<void> run_stream(api::Message<api::blobs::ImportByteStreamRequest> m,
                                 std::shared_ptr<StoreContext> context) {
  ProgressSender progress = std::move(m.tx);
  auto body = import_byte_stream(std::move(m.request), std::move(m.rx), import_context(context), progress);
  auto outcome = co_await std::move(body);
  auto end = finish(std::move(outcome), std::move(progress), std::move(m.span), std::move(context));
  co_await std::move(end);
}

asio::awaitable<void> run_path(api::Message<api::blobs::ImportPathRequest> m, std::shared_ptr<StoreContext> context) {
  ProgressSender progress = std::move(m.tx);
  auto body = import_path(std::move(m.request), import_context(context), progress);
  auto outcome = co_await std::move(body);
  auto end = finish(std::move(outcome), std::move(progress), std::move(m.span), std::move(context));
  co_await std::move(end);
}

}  // namespace

asio::awaitable<void> import_task(api::Message<api::blobs::ImportBytes> request, std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_bytes", {{"data", static_cast<std::uint64_t>(request.request.data.size())}});
  auto body = run_bytes(std::move(request), std::move(context));
  co_await platform::async::in_span(std::move(span), std::move(body));
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportByteStreamRequest> request,
                                  std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_byte_stream", {});
  auto body = run_stream(std::move(request), std::move(context));
  co_await platform::async::in_span(std::move(span), std::move(body));
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportPathRequest> request, std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_path", {{"path", request.request.path.string()}});
  auto body = run_path(std::move(request), std::move(context));
  co_await platform::async::in_span(std::move(span), std::move(body));
}

}  // namespace corvane_blobs::store::fs::import
