/*
 * Turns a ticket's text into files at the output path and keeps a history row of how that went.
 * `receive_ticket` parses the text and inserts the row, then hands over to `receive_after_row`,
 * which owns the endpoint, and that in turn to `receive_with_endpoint`, which holds the store
 * client and the connection for the fetch, the optional check and the export. Errors travel back
 * up the same way as results, so closing a bound endpoint and finishing the row each stand in one
 * place and run after failures too.
 */
#include "core/receive.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/connection_path.h"
#include "core/data_dir.h"
#include "core/receive_export.h"
#include "core/transfer_history.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/join_handle.h"
#include "platform/async/timeout.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace core {

using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kAttemptBound{15};
constexpr std::chrono::milliseconds kAttemptPause{750};
constexpr std::chrono::seconds kCloseBound{2};

// The result is a view into `s`, good only while the caller's text lives; text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

asio::awaitable<Result<corvane::Connection>> connect_to_sender(const corvane::Endpoint& endpoint,
                                                                corvane::EndpointAddr addr,
                                                                platform::async::Clock& clock) {
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto connect = endpoint.connect(addr, std::string(corvane_blobs::protocol::kBlobsAlpn));
    auto bounded = platform::async::timeout(clock, kAttemptBound, std::move(connect));
    auto outcome = co_await std::move(bounded);
    // Two layers: the outer one is empty when the time ran out, the inner one is the connect's own
    // result.
    if (outcome && *outcome) co_return std::move(**outcome);
    // Forgets an earlier attempt's error, so the message speaks of the last attempt alone:
    // refused, refused, timed out gives the text without a cause.
    last_error.reset();
    if (outcome) last_error = outcome->error().display();  // else the 15 s ran out
    if (attempt < kAttempts) {
      auto pause = platform::async::sleep_for(clock, attempt * kAttemptPause);
      co_await std::move(pause);
    }
  }
  std::string message = "could not reach the sender (are they still online?)";
  if (last_error) message += ": " + *last_error;
  co_return unexpected(Error(std::move(message)));
}

// Cancels `stalled` once `bound` has passed on `clock` since `*last_news` (moved on by every
// progress item).
asio::awaitable<void> watch_for_stall(platform::async::Clock& clock, std::chrono::seconds bound,
                                      std::shared_ptr<std::atomic<platform::async::Clock::TimePoint>> last_news,
                                      platform::async::CancellationToken stalled) {
  for (;;) {
    // Read afresh on each round: with a 60 s bound and news at 0 s and 50 s, the watcher wakes at
    // 60 s, finds the due time moved to 110 s and sleeps again.
    const auto due = last_news->load() + bound;
    if (clock.now() >= due) {
      stalled.cancel();
      co_return;
    }
    auto pause = platform::async::sleep_until(clock, due);
    co_await std::move(pause);
  }
}

// The store, the connection, the fetch and the export, over the bound endpoint: all of them are
// released before the caller closes it.
asio::awaitable<Result<std::uint64_t>> receive_with_endpoint(ReceiveServices& services,
                                                            const corvane_blobs::format::Ticket& ticket,
                                                            const std::filesystem::path& absolute,
                                                            std::optional<ReceiveProgress>& progress,
                                                            const corvane::Endpoint& endpoint) {
  auto open = services.open_store();
  auto store = co_await std::move(open);
  if (!store) co_return unexpected(std::move(store.error()));

  auto reach = connect_to_sender(endpoint, ticket.addr, *services.clock);
  auto connection = co_await std::move(reach);
  if (!connection) co_return unexpected(std::move(connection.error()));

  const corvane_blobs::format::HashAndFormat content{ticket.hash, ticket.format};
  platform::async::Clock& clock = *services.clock;
  // Held by both the progress callback and the spawned watcher, so the value lives until the last
  // of them lets go. It starts at the present time, so the bound also covers the wait for the
  // first item.
  auto last_news = std::make_shared<std::atomic<platform::async::Clock::TimePoint>>(clock.now());
  std::function<void(std::uint64_t)> on_progress = [&progress, &clock, last_news](std::uint64_t n) {
    last_news->store(clock.now());
    if (progress && *progress) (*progress)(n, std::nullopt);
  };
  platform::async::CancellationToken stalled;
  auto watch = platform::async::spawn(watch_for_stall(clock, services.stall_bound, last_news, stalled));
  // The outcome is empty when the watcher cancelled the token, otherwise it holds the fetch's own
  // result. Store and connection go in as copies, which keeps the handles here usable for the
  // steps below.
  auto fetch = platform::async::run_until_cancelled(
      stalled, services.fetch(*store, *connection, content, std::move(on_progress), services.size_bound));
  auto fetched = co_await std::move(fetch);
  // The fetch is over either way; without this the watcher would sleep on until its bound ran out.
  watch.abort();
  if (!fetched) {
    // What was verified stays in the store: a later receive of the ticket fetches only the rest.
    co_return unexpected(Error(fmt::format("the sender stopped sending (no data for {} s)", services.stall_bound.count())));
  }
  if (!*fetched) co_return unexpected(std::move(fetched->error()));

  if (services.speed_hud && services.speed_hud()) remember_connection_path(describe_connection_path(*connection));

  if (services.check_stored) {
    auto check = services.check_stored(*store, content);
    auto checked = co_await std::move(check);
    if (!checked) co_return unexpected(std::move(checked.error()));
  }

  auto write = export_received(*store, content, absolute);
  auto written = co_await std::move(write);
  if (!written) co_return unexpected(std::move(written.error()));
  co_return **fetched;
}

// Steps 4 on: everything that ends in the row being finished.
asio::awaitable<Result<std::uint64_t>> receive_after_row(ReceiveServices& services,
                                                         corvane_blobs::format::Ticket ticket,
                                                         std::filesystem::path output,
                                                         std::optional<ReceiveProgress>& progress) {
  std::filesystem::path absolute = output;
  // Fixed before the transfer starts, so a later change of the current directory cannot move the
  // output: `out/a` under `/data` becomes `/data/out/a`.
  if (output.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) co_return unexpected(platform::error::IoError::from_errno(ec.value(), "reading the current directory"));
    absolute = cwd / output;
  }
  auto bind = services.bind_endpoint();
  auto endpoint = co_await std::move(bind);
  if (!endpoint) co_return unexpected(std::move(endpoint.error()));
  auto work = receive_with_endpoint(services, ticket, absolute, progress, *endpoint);
  auto outcome = co_await std::move(work);
  // The sender learns at once that its connection is done (code 0), so its slot is free for the next
  // receiver; the receive does not wait out the connection's draining. A close that cannot go out in
  // time falls back to dropping the endpoint.
  auto close = platform::async::timeout(platform::async::Clock::real(), kCloseBound, endpoint->close_once_sent());
  (void)co_await std::move(close);
  co_return outcome;
}

}  // namespace

// Keeps the last part that is a real name: `a/b/` ends in an empty part and gives `b`, `a/.` gives
// `a`, while `/` and `a/..` give `download`.
std::string received_file_name(const std::filesystem::path& output) {
  std::string last;
  for (const auto& part : output) {
    std::string p = part.string();
    if (p.empty() || p == "." || p == "/") continue;
    last = p;
  }
  if (last.empty() || last == "..") return "download";
  return platform::text::utf8_lossy(last);
}

asio::awaitable<Result<std::uint64_t>> receive_ticket(ReceiveServices services, std::string ticket_text,
                                                      std::filesystem::path output,
                                                      std::optional<ReceiveProgress> progress) {
  auto ticket = corvane_blobs::format::parse_ticket(trim(ticket_text));
  if (!ticket) {
    co_return unexpected(platform::error::context("that doesn't look like a Kestrune ticket", std::move(ticket.error())));
  }
  auto db = history_db_path();
  if (!db) co_return unexpected(std::move(db.error()));
  auto row = insert_transfer(*db, "receive", received_file_name(output),
                             platform::text::utf8_lossy(output.string()), ticket->hash.to_hex(), 0);

  // `output` goes in as a copy, because `start_warp` gets it below in the caller's form; the
  // ticket can be moved now that the row has its hash.
  auto work = receive_after_row(services, std::move(*ticket), output, progress);
  auto outcome = co_await std::move(work);

  if (row) {
    if (outcome) {
      (void)finish_transfer(*db, *row, "done", *outcome, std::nullopt);
    } else {
      (void)finish_transfer(*db, *row, "failed", std::nullopt, outcome.error().display());
    }
  }
  // Lets go of the caller's callback, and of what it holds, before warp starts; no step after the
  // fetch calls it.
  progress.reset();
  if (outcome && services.start_warp) services.start_warp(output);
  co_return outcome;
}

}  // namespace core
