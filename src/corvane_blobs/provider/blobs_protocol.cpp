/*
 * Serves the connections of the blob protocol. accept() opens a log span for the connection and
 * runs handle_provider_connection in it: the connection is announced first, then a loop gives each
 * accepted bidirectional stream a task of its own, and last the end is announced. A side task
 * meanwhile drains unidirectional streams. Store, event sender and served roots sit in one shared
 * const object and are handed on from there to the stream tasks.
 */
#include "corvane_blobs/provider/blobs_protocol.h"

#include <chrono>

#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/provider/provider_stream.h"
#include "platform/async/join_handle.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::provider {

namespace {

constexpr const char* kProvider = "corvane_blobs::provider";
constexpr const char* kNetProtocol = "corvane_blobs::net_protocol";

const char* refusal_reason(const ProgressError& e) {
  switch (e.kind()) {
    case ProgressErrorKind::Limit: return "limit";
    case ProgressErrorKind::Permission: return "permission";
    case ProgressErrorKind::Internal: return "internal";
  }
  return "internal";
}

// Accepts every unidirectional stream the peer opens and drops it at once, until the connection ends.
asio::awaitable<void> drop_uni_streams(corvane::Connection connection) {
  for (;;) {
    auto op = connection.accept_uni();
    auto stream = co_await std::move(op);
    if (!stream) co_return;
  }
}

// Takes its arguments by value so that the coroutine owns them: the task is detached and may
// outlive the connection loop that made it. The handler's result is dropped here.
asio::awaitable<void> run_stream(ProviderStream stream, api::StoreClient store, std::shared_ptr<const ServedRoots> served) {
  auto op = handle_provider_stream(std::move(stream), std::move(store), std::move(served));
  (void)co_await std::move(op);
}

}  // namespace

BlobsProtocol::BlobsProtocol(api::StoreClient store, std::optional<EventSender> events,
                             std::shared_ptr<const ServedRoots> served)
    : inner_(std::make_shared<const BlobsInner>(
          BlobsInner{std::move(store), events ? *events : EventSender(), std::move(served)})) {}

asio::awaitable<platform::error::Result<void, corvane::AcceptError>> BlobsProtocol::accept(
    corvane::Connection connection) const {
  // Holds the shared state for as long as the connection runs, so nothing after the first
  // suspension depends on this handler still existing.
  std::shared_ptr<const BlobsInner> inner = inner_;
  const std::uint64_t connection_id = connection.stable_id();
  platform::log::OwnedSpan span;
  {
    // The span is entered only inside this block, to be captured; in_span carries it across the
    // suspensions.
    platform::log::Span s("connection", {{"connection_id", connection_id}});
    span = platform::log::OwnedSpan::current();
  }
  auto body = handle_provider_connection(std::move(connection), inner->store, inner->events, connection_id,
                                         inner->served);
  auto op = platform::async::in_span(std::move(span), std::move(body));
  co_await std::move(op);
  co_return platform::error::Result<void, corvane::AcceptError>{};
}

asio::awaitable<void> BlobsProtocol::shutdown() const {
  auto op = inner_->store.shutdown();
  auto done = co_await std::move(op);
  if (!done) KESTRUNE_ERROR(kNetProtocol, "error shutting down store: " + done.error().chain());
}

std::string BlobsProtocol::debug() const {
  return "BlobsProtocol { inner: BlobsInner { store: StoreClient, events: " + inner_->events.debug() + " } }";
}

asio::awaitable<void> handle_provider_connection(corvane::Connection connection, api::StoreClient store,
                                                 EventSender events, std::uint64_t connection_id,
                                                 std::shared_ptr<const ServedRoots> served) {
  auto announce = events.connection_opened(connection_id, connection.remote_id());
  auto opened = co_await std::move(announce);
  if (!opened) {
    // Returns before the loop and the final event, so a refused connection is not reported as
    // ended.
    connection.close(opened.error().code(), refusal_reason(opened.error()));
    KESTRUNE_DEBUG(kProvider, "closing connection: " + opened.error().display());
    co_return;
  }
  // Ends with this loop, so it never keeps the connection alive on its own.
  platform::async::JoinHandle<void> uni = platform::async::spawn(drop_uni_streams(connection));
  // Aborts on every way out, also when an exception unwinds the coroutine. Declared after `uni`,
  // it is destroyed first, while the handle it refers to still exists.
  struct AbortOnExit {
    platform::async::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_uni{uni};
  for (;;) {
    auto op = connection.accept_bi();
    auto accepted = co_await std::move(op);
    if (!accepted) break;
    ProviderStream stream{std::move(accepted->first), std::move(accepted->second), connection_id,
                          std::chrono::steady_clock::now(), events, 0};
    platform::log::OwnedSpan span;
    {
      // The low two bits of a QUIC stream id give its initiator and direction, so client-opened
      // streams 0, 4, 8 become 0, 1, 2. The id is read before the stream is moved into its task.
      platform::log::Span s("stream", {{"stream_id", stream.send_stream.id() / 4}});
      span = platform::log::OwnedSpan::current();
    }
    auto task = platform::async::in_span(std::move(span), run_stream(std::move(stream), store, served));
    platform::async::spawn(std::move(task));  // detached
  }
  // Stream tasks started above may still be running at this point; the loop does not wait for
  // them.
  auto ended = events.connection_ended(connection_id);
  (void)co_await std::move(ended);
}

}  // namespace corvane_blobs::provider
