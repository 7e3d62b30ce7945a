#pragma once
// The per-blob commands as entity operations: observe, export of verified ranges, export of byte
// ranges, import of verified data, export to a path and the finishing step of an import. Each is one
// row of the table in entity_commands.cpp: its span name, its body and its reply when the entity is
// unavailable; `EntityMessage` lists them, and a message without a row does not compile.
//
// `make_entity_task` wraps a message into the one-shot operation that the main loop routes to the
// entity of its hash; called with its access it only moves message and access into the command future
// (`run_entity_command`), which then, inside the caller's span (the message's owned span, entered
// around every resumption on whichever thread):
//   - Ready: makes the command span (INFO, the command's name, field `hash` = the first 5 bytes of the
//     hash in hex) when INFO is enabled for "corvane_blobs::store::fs", and runs the body inside it
//     (entered around every resumption too); the body gets the entity's context and the message;
//   - Busy / Dead: runs the command's unavailable reply (entity_unavailable.h), which sends at most one
//     item and ignores a requester that went away (`observe` has none: its update stream ends without
//     an item).
// Spans are carried with the command, never left set on a thread across a wait.

#include <type_traits>
#include <utility>
#include <variant>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/entity_manager.h"
#include "corvane_blobs/store/fs/entity_unavailable.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "platform/async/span_executor.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::store::fs {

inline constexpr const char* kStoreTarget = "corvane_blobs::store::fs";

// The INFO command span `name`{hash=<first 5 bytes in hex>}, made inside the calling thread's spans, or
// empty when INFO is off for the store's target. `name` must outlive the span (a literal).
platform::log::OwnedSpan entity_command_span(const char* name, const Hash& hash);

namespace detail {
template <class Msg, class Body, class Unavailable>
asio::awaitable<void> entity_command_steps(const char* name, Msg message, EntityAccess access, Body body,
                                           Unavailable unavailable) {
  if (!access.is_ready()) {
    auto reply = unavailable(std::move(message), access.kind());
    co_await std::move(reply);
    co_return;
  }
  EntityContext context = std::move(access.context());
  platform::log::OwnedSpan span = entity_command_span(name, context.hash);
  auto run = platform::async::in_span(std::move(span), body(std::move(context), std::move(message)));
  co_await std::move(run);
}
}  // namespace detail

// The command future: `body(EntityContext, Msg)` for Ready, `unavailable(Msg, EntityAccess::Kind)` for
// Busy and Dead, both giving `asio::awaitable<void>`. `Msg` has an owned `span` (the caller's).
template <class Msg, class Body, class Unavailable>
asio::awaitable<void> run_entity_command(const char* name, Msg message, EntityAccess access, Body body,
                                         Unavailable unavailable) {
  platform::log::OwnedSpan caller = message.span;
  auto steps = platform::async::in_span(
      std::move(caller), detail::entity_command_steps(name, std::move(message), std::move(access), std::move(body),
                                                      std::move(unavailable)));
  co_await std::move(steps);
}

// The one-shot operation of one command: holds the message until called.
template <class Msg, class Body, class Unavailable>
EntityOperation make_entity_task(const char* name, Msg message, Body body, Unavailable unavailable) {
  return EntityOperation([name, message = std::move(message), body = std::move(body),
                          unavailable = std::move(unavailable)](EntityAccess access) mutable {
    return run_entity_command(name, std::move(message), std::move(access), std::move(body), std::move(unavailable));
  });
}

// Busy -> `EntityUnavailable::Busy`, Dead -> `EntityUnavailable::Dead`. Precondition: not Ready.
EntityUnavailable entity_unavailable_of(EntityAccess::Kind kind) noexcept;

// The six commands, each running its body on the entity's handle: observe (observe_blob.h), export of
// verified ranges (export_trellane.h), export of byte ranges (export_ranges.h), import of verified data
// (import_trellane.h), export to a path (export_path.h) and the finishing of an import (finish_import.h).
using EntityMessage =
    std::variant<api::Message<api::blobs::ObserveRequest>, api::Message<api::blobs::ExportTrellaneRequest>,
                 api::Message<api::blobs::ExportRangesRequest>, api::Message<api::blobs::ImportTrellaneRequest>,
                 api::Message<api::blobs::ExportPathRequest>, FinishImport>;

namespace detail {
template <class M, class V>
struct IsAlternative;
template <class M, class... A>
struct IsAlternative<M, std::variant<A...>> : std::bool_constant<(std::is_same_v<M, A> || ...)> {};
}  // namespace detail

// Whether `M` is one of the entity's commands.
template <class M>
concept ServedByEntity = detail::IsAlternative<M, EntityMessage>::value;

// The one-shot operation of `message`'s row.
EntityOperation entity_operation(EntityMessage message);

}  // namespace corvane_blobs::store::fs
