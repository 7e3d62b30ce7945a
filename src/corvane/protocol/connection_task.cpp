/*
 * Takes one incoming attempt from the QUIC accept to the end of its handler, as coroutines awaited
 * one after another. `connection_task` puts `handle_incoming` under the cancellation token;
 * `handle_incoming` moves the attempt through `accept_attempt`, `run_on_accepting` and
 * `run_accept`, each owning what the step before yielded. A step that fails logs the reason
 * itself, and an empty result makes `handle_incoming` return early, so the caller sees the same
 * end for failure and success.
 */
#include "corvane/protocol/connection_task.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/error/stack_error.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/text/utf8.h"

namespace corvane::protocol::detail {

namespace {

namespace async = platform::async;
namespace asio = platform::async::asio;
using platform::log::OwnedSpan;

constexpr const char* kConnectionTaskTarget = "corvane::protocol";

// The span `router.accept` under `parent` with the fields known so far. Spans do not change once
// made, so the task makes a new one each time it learns a field and runs the following steps in it.
OwnedSpan accept_span(const OwnedSpan& parent, std::string_view me, std::string_view alpn, std::string_view remote) {
  // The order matters: `parent` is entered first so that the new span nests under it, and
  // `current()` is read while both are in force. The returned handle is what outlives these two
  // scope objects.
  platform::log::OwnedSpanScope in(parent);
  platform::log::Span span("router.accept", {{"me", me}, {"alpn", alpn}, {"remote", remote}});
  return OwnedSpan::current();
}

// `alpn` holds the raw negotiated bytes, which need not be valid UTF-8.
struct Handshaking {
  Accepting accepting;
  std::string alpn;
};

// Steps 1 and 2: the QUIC accept and the ALPN.
asio::awaitable<std::optional<Handshaking>> accept_attempt(Incoming incoming) {
  auto accepting = std::move(incoming).accept();
  if (!accepting) {
    KESTRUNE_WARN(kConnectionTaskTarget, "Ignoring connection: accepting failed: " + platform::error::alternate_display(accepting.error()));
    co_return std::nullopt;
  }
  auto read = accepting->alpn();
  // The read was started from `accepting`, so that object stays in place in this frame until the
  // read completes and is moved out only in the `co_return`.
  auto alpn = co_await std::move(read);
  if (!alpn) {
    KESTRUNE_WARN(kConnectionTaskTarget, "Ignoring connection: invalid handshake: " + platform::error::alternate_display(alpn.error()));
    co_return std::nullopt;
  }
  co_return Handshaking{std::move(*accepting), std::move(*alpn)};
}

// Step 5. The table share keeps the handler alive for the frame's whole life.
asio::awaitable<std::optional<Connection>> run_on_accepting([[maybe_unused]] std::shared_ptr<const ProtocolTable> table,
                                                            const ProtocolHandler* handler, Accepting accepting) {
  // Declared outside the block so the result survives the handler's coroutine, which is destroyed
  // at the closing brace.
  std::optional<platform::error::Result<Connection, AcceptError>> out;
  {
    auto op = handler->on_accepting(std::move(accepting));
    auto done = co_await std::move(op);
    out.emplace(std::move(done));
  }  // the handler's future is gone before the result is logged
  if (!*out) {
    KESTRUNE_WARN(kConnectionTaskTarget, "Accepting incoming connection ended with error: " + out->error().message());
    co_return std::nullopt;
  }
  co_return std::move(**out);
}

// Step 7.
asio::awaitable<void> run_accept([[maybe_unused]] std::shared_ptr<const ProtocolTable> table, const ProtocolHandler* handler,
                                 Connection connection) {
  // As in `run_on_accepting`, the block destroys the handler's coroutine, with whatever its frame
  // holds, before a failure is logged.
  std::optional<platform::error::Result<void, AcceptError>> out;
  {
    auto op = handler->accept(std::move(connection));
    auto done = co_await std::move(op);
    out.emplace(std::move(done));
  }
  if (!*out) KESTRUNE_WARN(kConnectionTaskTarget, "Handling incoming connection ended with error: " + out->error().message());
}

asio::awaitable<void> handle_incoming(Incoming incoming, std::shared_ptr<const ProtocolTable> table, OwnedSpan parent,
                                      std::string me) {
  OwnedSpan span = accept_span(parent, me, "", "");
  auto first = async::in_span(span, accept_attempt(std::move(incoming)));
  std::optional<Handshaking> attempt = co_await std::move(first);
  if (!attempt) co_return;

  // The lossy text is for the span only. The lookup below uses the raw bytes, because two
  // different invalid ALPNs can turn into the same text.
  const std::string alpn = platform::text::utf8_lossy(attempt->alpn);
  span = accept_span(parent, me, alpn, "");
  auto found = table->find(attempt->alpn);
  if (found == table->end()) {
    platform::log::OwnedSpanScope in(span);
    KESTRUNE_WARN(kConnectionTaskTarget, "Ignoring connection: unsupported ALPN protocol");
    co_return;  // the Accepting goes with the frame
  }
  // A plain pointer is enough: the map is const and this frame's `table` share keeps it alive,
  // while each handler step gets a share of its own.
  const ProtocolHandler* handler = found->second.get();

  auto second = async::in_span(span, run_on_accepting(table, handler, std::move(attempt->accepting)));
  std::optional<Connection> connection = co_await std::move(second);
  if (!connection) co_return;

  // The remote id is known only now that the handshake is done, and it must be read before the
  // connection is moved into `run_accept`.
  span = accept_span(parent, me, alpn, connection->remote_id().short_text());
  auto third = async::in_span(span, run_accept(table, handler, std::move(*connection)));
  co_await std::move(third);
}

}  // namespace

asio::awaitable<ConnectionTaskEnd> connection_task(Incoming incoming, std::shared_ptr<const ProtocolTable> table,
                                                   async::CancellationToken token, OwnedSpan parent, std::string me) {
  // The token can be cancelled after the task was spawned but before it first runs; returning here
  // leaves `incoming` unaccepted, to be destroyed with the frame.
  if (token.is_cancelled()) co_return ConnectionTaskEnd::Cancelled;
  auto work = handle_incoming(std::move(incoming), std::move(table), std::move(parent), std::move(me));
  auto guarded = async::run_until_cancelled(token, std::move(work));
  auto done = co_await std::move(guarded);
  // `done` is empty when the token won, and set once the work returned by any path.
  co_return done ? ConnectionTaskEnd::Finished : ConnectionTaskEnd::Cancelled;
}

}  // namespace corvane::protocol::detail
