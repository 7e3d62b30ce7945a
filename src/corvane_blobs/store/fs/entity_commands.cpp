#include "corvane_blobs/store/fs/entity_commands.h"

#include "corvane_blobs/store/fs/blob_state.h"
#include "corvane_blobs/store/fs/export_path.h"
#include "corvane_blobs/store/fs/export_ranges.h"
#include "corvane_blobs/store/fs/export_trellane.h"
#include "corvane_blobs/store/fs/finish_import.h"
#include "corvane_blobs/store/fs/import_trellane.h"
#include "corvane_blobs/store/fs/observe_blob.h"
#include "platform/log/log.h"
#include "platform/log/span.h"

namespace corvane_blobs::store::fs {

namespace blobs = api::blobs;

platform::log::OwnedSpan entity_command_span(const char* name, const Hash& hash) {
  if (!platform::log::detail::level_may_be_enabled(platform::log::Level::Info) ||
      !platform::log::enabled(platform::log::Level::Info, kStoreTarget)) {
    return {};
  }
  platform::log::Span span(name, {{"hash", hash.short_text()}});
  return platform::log::OwnedSpan::current();
}

EntityUnavailable entity_unavailable_of(EntityAccess::Kind kind) noexcept {
  return kind == EntityAccess::Kind::Busy ? EntityUnavailable::Busy : EntityUnavailable::Dead;
}

namespace {

template <class M>
asio::awaitable<void> reply_unavailable(M message, EntityAccess::Kind kind) {
  auto reply = reply_entity_unavailable(std::move(message), entity_unavailable_of(kind));
  co_await std::move(reply);
}

// The finishing step's reply goes on the import's progress stream; the temp tag is released as the
// message goes.
asio::awaitable<void> finish_import_unavailable(FinishImportMessage message, EntityAccess::Kind kind) {
  auto reply = reply_entity_unavailable(std::move(message.tx), entity_unavailable_of(kind));
  co_await std::move(reply);
}

// The bodies keep `ctx` in their frame for their whole run: the storage context they pass on refers
// into the store context that `ctx` holds.
asio::awaitable<void> observe_body(EntityContext ctx, api::Message<blobs::ObserveRequest> message) {
  auto body = observe_blob(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> observe_unavailable([[maybe_unused]] api::Message<blobs::ObserveRequest> message,
                                          EntityAccess::Kind) {
  co_return;  // dropping the message ends the update stream without an item
}

asio::awaitable<void> export_trellane_body(EntityContext ctx, api::Message<blobs::ExportTrellaneRequest> message) {
  auto body = encode_verified_ranges(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request),
                                     std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> import_trellane_body(EntityContext ctx, api::Message<blobs::ImportTrellaneRequest> message) {
  auto body = import_trellane(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request),
                              std::move(message.rx), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> export_ranges_body(EntityContext ctx, api::Message<blobs::ExportRangesRequest> message) {
  auto body = export_ranges(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> export_path_body(EntityContext ctx, api::Message<blobs::ExportPathRequest> message) {
  auto body = export_path(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> finish_import_body(EntityContext ctx, FinishImportMessage message) {
  auto body = finish_import(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.entry), std::move(message.tag),
                            std::move(message.tx));
  co_await std::move(body);
}

}  // namespace

EntityOperation observe_operation(api::Message<blobs::ObserveRequest> message) {
  return make_entity_task("observe", std::move(message), &observe_body, &observe_unavailable);
}

EntityOperation export_trellane_operation(api::Message<blobs::ExportTrellaneRequest> message) {
  return make_entity_task("export_trellane", std::move(message), &export_trellane_body,
                          &reply_unavailable<api::Message<blobs::ExportTrellaneRequest>>);
}

EntityOperation export_ranges_operation(api::Message<blobs::ExportRangesRequest> message) {
  return make_entity_task("export_ranges", std::move(message), &export_ranges_body,
                          &reply_unavailable<api::Message<blobs::ExportRangesRequest>>);
}

EntityOperation import_trellane_operation(api::Message<blobs::ImportTrellaneRequest> message) {
  return make_entity_task("import_trellane", std::move(message), &import_trellane_body,
                          &reply_unavailable<api::Message<blobs::ImportTrellaneRequest>>);
}

EntityOperation export_path_operation(api::Message<blobs::ExportPathRequest> message) {
  return make_entity_task("export_path", std::move(message), &export_path_body,
                          &reply_unavailable<api::Message<blobs::ExportPathRequest>>);
}

EntityOperation finish_import_operation(FinishImportMessage message) {
  return make_entity_task("finish_import", std::move(message), &finish_import_body, &finish_import_unavailable);
}

}  // namespace corvane_blobs::store::fs
