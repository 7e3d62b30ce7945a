/*
 * Runs one provider request from reading to its final statistics. The request is read, checked
 * against the served roots and announced; a push is then handled on the receive half, while the
 * other kinds move the send half and tracker into a SendSide that their handler writes through.
 * The order matters: the root check precedes the announcement, and the tracker obtained from the
 * announcement is needed for the closing completed or aborted update.
 */
#include "corvane_blobs/provider/provider_stream.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/provider/handle_get.h"
#include "corvane_blobs/provider/handle_observe.h"
#include "corvane_blobs/provider/handle_push.h"
#include "corvane_blobs/provider/send_blob_ranges.h"
#include "corvane_blobs/util/stream.h"
#include "platform/log/log.h"

namespace corvane_blobs::provider {

namespace {

constexpr const char* kProviderStreamTarget = "corvane_blobs::provider";
// The most bytes taken from the stream per read while a request is read.
constexpr std::size_t kReadPiece = 16 * 1024;

// Moves the concrete error into a shared pointer to the base type, so callers can still recover
// its dynamic type.
template <class E>
StreamResult failed(E error) {
  return platform::error::unexpected(std::shared_ptr<const platform::error::Error>(std::make_shared<const E>(std::move(error))));
}

asio::awaitable<platform::error::Result<protocol::ReadRequest, platform::error::IoError>> read_request(
    platform::quic::driver::RecvStream& recv) {
  util::RecvStreamSource source(recv);
  protocol::RequestReader reader;
  std::vector<std::uint8_t> buffer;
  while (!reader.done()) {
    // The cap keeps the buffer at 16 KiB or less however much the reader wants; a larger body
    // takes several rounds.
    const std::size_t n = std::min(reader.want(), kReadPiece);
    buffer.resize(n);
    auto op = source.read_some(buffer);
    auto got = co_await std::move(op);
    if (!got) co_return platform::error::unexpected(std::move(got.error()));
    // Zero bytes means the peer ended its side. The reader must be told, because the end of the
    // stream is what ends a Get, GetMany or Observe body.
    if (*got == 0) {
      reader.finish();
    } else {
      reader.feed(std::span<const std::uint8_t>(buffer.data(), *got));
    }
  }
  co_return reader.take();
}

// One hash outside the set refuses a whole GetMany, while an empty hash list passes because all_of
// is true for no elements.
bool served_request(const ServedRoots& served, const protocol::BlobRequest& request) {
  if (auto* get = std::get_if<protocol::GetRequest>(&request)) return served.allows(get->hash);
  if (auto* observe = std::get_if<protocol::ObserveRequest>(&request)) return served.allows(observe->hash);
  if (auto* many = std::get_if<protocol::GetManyRequest>(&request)) {
    return std::all_of(many->hashes.begin(), many->hashes.end(), [&](const format::Hash& h) { return served.allows(h); });
  }
  return true;  // a push serves nothing
}

// Resets the send stream with the refusal's code and hands the refusal back.
StreamResult refuse(ProviderStream& stream, ProgressError refusal) {
  (void)stream.send_stream.reset(refusal.code());
  // The refusal is moved from here, so its code has to be read for the reset first.
  return failed(std::move(refusal));
}

}  // namespace

asio::awaitable<StreamResult> handle_provider_stream(ProviderStream stream, api::StoreClient store,
                                                     std::shared_ptr<const ServedRoots> served) {
  // The low two bits of a QUIC stream id encode its initiator and direction; dividing by 4 leaves
  // the sequence number, so id 8 gives request 2.
  const std::uint64_t request_id = stream.send_stream.id() / 4;
  auto read = read_request(stream.recv_stream);
  auto got = co_await std::move(read);
  if (!got) co_return failed(std::move(got.error()));
  stream.request_bytes_read += got->body_bytes;
  protocol::BlobRequest request = std::move(got->request);

  // Checked before the announcement, so the event consumer does not hear of a request refused
  // here. A null set skips the check.
  if (served && !served_request(*served, request)) {
    KESTRUNE_DEBUG(kProviderStreamTarget, "request for a hash that is not served");
    co_return refuse(stream, ProgressError::permission());
  }
  auto announce = stream.events.request_received(request, stream.connection_id, request_id);
  auto tracker = co_await std::move(announce);
  if (!tracker) co_return refuse(stream, std::move(tracker.error()));
  const std::uint64_t request_bytes = stream.request_bytes_read;
  const auto accepted_at = stream.accepted_at;

  if (auto* push = std::get_if<protocol::PushRequest>(&request)) {
    util::RecvStreamSource source(stream.recv_stream);
    auto op = handle_push(*push, source, store);
    auto done = co_await std::move(op);
    if (!done) {
      (void)stream.recv_stream.stop(stream_error_code(done.error()));
      // The push error is still needed after this update, so it is moved out only in the return
      // below.
      auto aborted = tracker->transfer_aborted(make_transfer_stats(request_bytes, accepted_at));
      co_await std::move(aborted);
      co_return failed(std::move(done.error()));
    }
    auto completed = tracker->transfer_completed(make_transfer_stats(request_bytes, accepted_at));
    co_await std::move(completed);
    co_return StreamResult{};  // both halves released: the send half finishes with nothing written
  }

  // Both stream halves and the tracker are moved away here; from this point on only `side` may be
  // used for them. If waiting for the end fails, there is no SendSide and this function sends no
  // aborted update.
  auto ended = util::await_request_stream_end(std::move(stream.recv_stream), std::move(stream.send_stream),
                                              std::move(*tracker));
  auto halves = co_await std::move(ended);
  if (!halves) co_return failed(std::move(halves.error()));
  SendSide side{std::move(halves->first), std::move(halves->second)};
  // Captures `side` by reference, so the byte counters are read when the lambda is called, after
  // the handler has added to them, and not at this point.
  auto stats = [&] {
    return request_transfer_stats(side.payload_bytes_written, side.other_bytes_written, request_bytes, accepted_at);
  };

  std::shared_ptr<const platform::error::Error> failure;
  // The Get and GetMany branches overwrite this code on failure; Observe leaves it at 3.
  std::uint64_t code = 3;
  if (auto* get = std::get_if<protocol::GetRequest>(&request)) {
    auto op = handle_get(*get, side, store, served.get());
    auto done = co_await std::move(op);
    if (!done) {
      // The code is derived before the next line moves the error into `failure`.
      code = stream_error_code(done.error());
      failure = std::make_shared<const HandleGetError>(std::move(done.error()));
    }
  } else if (auto* many = std::get_if<protocol::GetManyRequest>(&request)) {
    auto op = handle_get_many(*many, side, store);
    auto done = co_await std::move(op);
    if (!done) {
      code = stream_error_code(done.error());
      failure = std::make_shared<const HandleGetManyError>(std::move(done.error()));
    }
  } else if (auto* observe = std::get_if<protocol::ObserveRequest>(&request)) {
    auto op = handle_observe(*observe, side, store);
    auto done = co_await std::move(op);
    if (!done) failure = std::make_shared<const HandleObserveError>(std::move(done.error()));  // always 3
  }
  // The reset comes before the awaited update, so the requester learns of the failure without
  // waiting for the event consumer.
  if (failure) {
    (void)side.stream.reset(code);
    auto aborted = side.tracker.transfer_aborted(stats());
    co_await std::move(aborted);
    co_return platform::error::unexpected(std::move(failure));
  }
  auto completed = side.tracker.transfer_completed(stats());
  co_await std::move(completed);
  co_return StreamResult{};
}

}  // namespace corvane_blobs::provider
