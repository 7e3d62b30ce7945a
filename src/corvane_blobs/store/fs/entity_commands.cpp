#include "corvane_blobs/store/fs/entity_commands.h"

#include <tuple>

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

using api::Message;

template <class M>
asio::awaitable<void> reply_unavailable(M message, EntityAccess::Kind kind) {
  auto reply = reply_entity_unavailable(std::move(message), entity_unavailable_of(kind));
  co_await std::move(reply);
}

// The finishing step's reply goes on the import's progress stream; the temp tag is released as the
// message goes.
asio::awaitable<void> finish_import_unavailable(FinishImport message, EntityAccess::Kind kind) {
  auto reply = reply_entity_unavailable(std::move(message.progress), entity_unavailable_of(kind));
  co_await std::move(reply);
}

asio::awaitable<void> observe_unavailable([[maybe_unused]] Message<blobs::ObserveRequest> message,
                                          EntityAccess::Kind) {
  co_return;  // dropping the message ends the update stream without an item
}

// The bodies keep `ctx` in their frame for their whole run: the storage context they pass on refers
// into the store context that `ctx` holds.
asio::awaitable<void> observe_body(EntityContext ctx, Message<blobs::ObserveRequest> message) {
  auto body = observe_blob(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> export_trellane_body(EntityContext ctx, Message<blobs::ExportTrellaneRequest> message) {
  auto body = encode_verified_ranges(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request),
                                     std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> export_ranges_body(EntityContext ctx, Message<blobs::ExportRangesRequest> message) {
  auto body = export_ranges(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> import_trellane_body(EntityContext ctx, Message<blobs::ImportTrellaneRequest> message) {
  auto body = import_trellane(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request),
                              std::move(message.rx), std::move(message.tx));
  co_await std::move(body);
}

asio::awaitable<void> export_path_body(EntityContext ctx, Message<blobs::ExportPathRequest> message) {
  auto body = export_path(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.request), std::move(message.tx));
  co_await std::move(body);
}

// A step without its tag has not come through the main loop: dropped, so the requester sees its
// progress stream end.
asio::awaitable<void> finish_import_body(EntityContext ctx, FinishImport message) {
  if (!message.tag) co_return;
  auto body = finish_import(ctx.handle, ctx.storage(), ctx.store->db, std::move(message.entry), std::move(*message.tag),
                            std::move(message.progress));
  co_await std::move(body);
}

// One row of the table: the command span's name, the body for a ready entity and the reply for a busy
// or dead one.
template <class M>
struct CommandRow {
  const char* name;
  asio::awaitable<void> (*body)(EntityContext, M);
  asio::awaitable<void> (*unavailable)(M, EntityAccess::Kind);
};

constexpr std::tuple kCommands{
    CommandRow<Message<blobs::ObserveRequest>>{"observe", &observe_body, &observe_unavailable},
    CommandRow<Message<blobs::ExportTrellaneRequest>>{"export_trellane", &export_trellane_body,
                                                      &reply_unavailable<Message<blobs::ExportTrellaneRequest>>},
    CommandRow<Message<blobs::ExportRangesRequest>>{"export_ranges", &export_ranges_body,
                                                    &reply_unavailable<Message<blobs::ExportRangesRequest>>},
    CommandRow<Message<blobs::ImportTrellaneRequest>>{"import_trellane", &import_trellane_body,
                                                      &reply_unavailable<Message<blobs::ImportTrellaneRequest>>},
    CommandRow<Message<blobs::ExportPathRequest>>{"export_path", &export_path_body,
                                                  &reply_unavailable<Message<blobs::ExportPathRequest>>},
    CommandRow<FinishImport>{"finish_import", &finish_import_body, &finish_import_unavailable},
};

}  // namespace

EntityOperation entity_operation(EntityMessage message) {
  return std::visit(
      []<class M>(M m) {
        constexpr CommandRow<M> row = std::get<CommandRow<M>>(kCommands);
        return make_entity_task(row.name, std::move(m), row.body, row.unavailable);
      },
      std::move(message));
}

}  // namespace corvane_blobs::store::fs
