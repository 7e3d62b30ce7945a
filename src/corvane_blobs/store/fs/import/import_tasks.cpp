#include "corvane_blobs/store/fs/import/import_tasks.h"

#include "corvane_blobs/store/fs/import/import_byte_stream.h"
#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "platform/async/span_executor.h"
#include "platform/async/task_set.h"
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

// The import tasks start on the worker of the store's main loop, next to the metadata actor, so a
// small import makes no hop between threads. An import that will copy or hash more than the inline
// road's bytes runs its body on a worker of its own instead (the store imports several large files
// in parallel, and the main loop stays free); aborting the task aborts that body at its next wait.
template <class Body>
asio::awaitable<IoResult<ImportEntry>> run_body(bool on_own_worker, Body body) {
  if (!on_own_worker) {
    auto here = body();
    co_return co_await std::move(here);
  }
  platform::async::TaskSet<IoResult<ImportEntry>> own;
  own.spawn(platform::async::in_span(platform::log::OwnedSpan::current(), body()),
            platform::async::Placement::spread());
  auto joined = own.join_next();
  auto outcome = co_await std::move(joined);
  if (!outcome || !*outcome) {
    co_return platform::error::unexpected(platform::error::IoError(
        platform::error::IoKind::Other,
        "import task failed: " + (outcome ? outcome->error().message() : std::string("no outcome"))));
  }
  co_return std::move(**outcome);
}

// Whether `followed` (a path's metadata, links followed) names a file too large for the inline road
// (the body opens the file and decides).
bool is_large_file(const ImportContext& ctx, const IoResult<FileMetadata>& followed) {
  return followed && followed->type == FileType::Regular && followed->size > ctx.options->inline_limits.inline_data_limit;
}

asio::awaitable<void> run_bytes(api::Message<api::blobs::ImportBytes> m, std::shared_ptr<StoreContext> context) {
  ProgressSender progress = std::move(m.tx);
  const ImportContext ctx = import_context(context);
  const bool large = m.request.data.size() > ctx.options->inline_limits.inline_data_limit;
  auto body = run_body(large, [&m, ctx, progress] { return import_bytes(std::move(m.request), ctx, progress); });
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
  const ImportContext ctx = import_context(context);
  IoResult<ImportEntry> outcome;
  if (auto opened = open_if_regular(ctx, m.request.path)) {
    // The usual case: the opened file alone tells its size and that it is a file.
    const bool large = opened->metadata.size > ctx.options->inline_limits.inline_data_limit;
    auto body = run_body(large, [&m, ctx, progress, &opened] {
      return import_opened(std::move(m.request), std::move(*opened), ctx, progress);
    });
    outcome = co_await std::move(body);
  } else {
    auto followed = ctx.fs->metadata(m.request.path, true);
    const bool large = is_large_file(ctx, followed);
    auto body = run_body(large, [&m, ctx, progress, &followed] {
      return import_path(std::move(m.request), ctx, progress, std::move(followed));
    });
    outcome = co_await std::move(body);
  }
  auto end = finish(std::move(outcome), std::move(progress), std::move(m.span), std::move(context));
  co_await std::move(end);
}

}  // namespace

asio::awaitable<void> import_task(api::Message<api::blobs::ImportBytes> request, std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_bytes", {{"data", static_cast<std::uint64_t>(request.request.data.size())}});
  auto body = run_bytes(std::move(request), std::move(context));
  auto run = platform::async::in_span(std::move(span), std::move(body));
  co_await std::move(run);
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportByteStreamRequest> request,
                                  std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_byte_stream", {});
  auto body = run_stream(std::move(request), std::move(context));
  auto run = platform::async::in_span(std::move(span), std::move(body));
  co_await std::move(run);
}

asio::awaitable<void> import_task(api::Message<api::blobs::ImportPathRequest> request, std::shared_ptr<StoreContext> context) {
  auto span = import_span("import_path", {{"path", request.request.path.string()}});
  auto body = run_path(std::move(request), std::move(context));
  auto run = platform::async::in_span(std::move(span), std::move(body));
  co_await std::move(run);
}

}  // namespace corvane_blobs::store::fs::import
