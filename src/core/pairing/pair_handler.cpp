/*
 * Serves one pairing exchange as a coroutine: accept a stream, read the request, check its nonce
 * against the shown code, store the device, report it, reply, then wait for the close. A refusal
 * is an ordinary reply and ends in success; an error return before the write means the requester
 * gets no reply. The contact is stored before the reply is written, so a positive reply always
 * stands for a stored contact. The router's entry point wraps the same exchange and only converts
 * the error.
 */
#include "core/pairing/pair_handler.h"

#include <sodium.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/pairing/pair_messages.h"
#include "core/signal/address_code.h"
#include "core/text_util.h"
#include "platform/async/spawn_blocking.h"
#include "platform/async/timeout.h"

namespace core::pairing {
namespace {

namespace async = platform::async;
using platform::error::unexpected;

constexpr const char* kNoCodeShown = "no pairing code is being shown on that device";
constexpr const char* kCodeExpired = "that pairing code has expired \xe2\x80\x94 show a fresh QR";

// The nonce is the code's only secret: compared without an early exit.
bool same_nonce(std::string_view a, std::string_view b) {
  // sodium_memcmp compares equally long buffers, so the sizes must be compared first; that reveals
  // at most the length.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Name and address stay empty, so a refused requester learns nothing about the shown code.
PairReply refusal(const char* text) { return PairReply{false, "", "", std::string(text)}; }

// Stores the paired device; runs on the blocking pool.
CoreResult<ContactRecord> store_device(const std::string& name, const std::string& device_id) {
  // The path lookup and the contact write both block, which is why the coroutine doesn't call this
  // directly.
  auto db = history_db_path();
  if (!db) return unexpected(db.error());
  return upsert_contact(*db, name, device_id, "device");
}

}  // namespace

asio::awaitable<PairingResult<void>> handle_pair_request(corvane::Connection connection, PairHandlerOptions options) {
  async::Clock& clock = *options.clock;
  // Comes from the connection, not from the request, so the address the request claims can be
  // checked against it.
  const std::string peer_id = connection.remote_id().display();

  // Steps before the reply that wait on the requester share one bound from the handshake on.
  const auto request_deadline = async::deadline_after(clock.now(), kPairRequestTimeout);
  // Shared by both waits below: closes the connection at once, so the requester doesn't wait for a
  // reply that won't come.
  auto timed_out = [&connection] {
    connection.close(0, "pairing request not received in time");
    return PairingError(PairingErrorKind::RequestTimeout, "pairing request not received in time");
  };
  auto accept_op = connection.accept_bi();
  auto accepted = co_await async::timeout_at(clock, request_deadline, std::move(accept_op));
  // Two layers of result: the outer one is empty when the deadline passed, the inner one holds the
  // stream's own error.
  if (!accepted) co_return unexpected(timed_out());
  if (!*accepted) co_return unexpected(PairingError::passed(accepted->error()));
  auto [send, recv] = std::move(**accepted);

  // The deadline is a fixed point in time: if accepting the stream took 15 s, 5 s are left for
  // this read.
  auto read_op = recv.read_to_end(kPairMessageLimit);
  auto read = co_await async::timeout_at(clock, request_deadline, std::move(read_op));
  if (!read) co_return unexpected(timed_out());
  if (!*read) co_return unexpected(PairingError::passed(read->error()));

  auto request = parse_pair_request(**read);
  if (!request)
    co_return unexpected(platform::error::with_cause(PairingError(PairingErrorKind::BadRequest, "bad pairing request"),
                                                     request.error()));

  PairReply reply;
  // Validity is checked once, here; a code that expires while the contact is being stored still
  // pairs.
  auto shown = options.slot->copy_if_valid(options.wall_clock());
  if (!shown) {
    reply = refusal(kNoCodeShown);
  } else if (!same_nonce(request->nonce, shown->nonce)) {
    reply = refusal(kCodeExpired);
  } else {
    std::string device_id = signal::check_peer_address(request->addr, peer_id);
    // Reported as received; the contact table trims what it stores.
    std::string name = trim_white_space(request->name).empty() ? std::string("Device") : request->name;
    // The lambda copies both strings because it runs on another thread and they are needed again
    // for the report below.
    auto store_op = async::spawn_blocking([name, device_id] { return store_device(name, device_id); });
    auto stored = co_await std::move(store_op);
    // Return without a reply, so the requester is never told it paired when the contact wasn't
    // stored.
    if (!stored) co_return unexpected(PairingError::passed(stored.error()));
    {
      // The showing command may have gone: the pairing stands all the same.
      auto tx = std::move(shown->paired_tx);
      auto send_op = tx.send(PairedDevice{std::move(name), std::move(device_id)});
      auto sent = co_await std::move(send_op);
      (void)sent;
    }
    reply = PairReply{true, shown->name, shown->addr, std::nullopt};
  }

  // Must stay alive until the write completes: the span only points into it.
  const std::string json = pair_reply_json(reply);
  auto write_op = send.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  auto written = co_await std::move(write_op);
  // The contact stored above stays stored even when the reply can't be written.
  if (!written) co_return unexpected(PairingError::passed(written.error()));
  (void)send.finish();

  // Holding the connection until the requester closes it gives the reply time to arrive; dropping
  // it now could cut the reply off. The outcome is ignored, as the exchange is already done.
  auto closed_op = connection.wait_closed();
  auto closed = co_await async::timeout(clock, kPairCloseWait, std::move(closed_op));
  (void)closed;
  co_return PairingResult<void>{};
}

asio::awaitable<platform::error::Result<void, corvane::AcceptError>> pair_handler_accept(corvane::Connection connection,
                                                                                         PairHandlerOptions options) {
  auto op = handle_pair_request(std::move(connection), std::move(options));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(corvane::AcceptError::user(platform::error::Error(r.error().display())));
  co_return platform::error::Result<void, corvane::AcceptError>{};
}

}  // namespace core::pairing
